#!/bin/sh
# Builds the SPS rewrite fuzzer with clang (libFuzzer, ASan, UBSan) and runs it a fixed number
# of times from a small seed corpus. Usage: run_fuzzer.sh SOURCE_DIR WORK_DIR [RUNS]
set -eu
src=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
runs=${3:-200000}
cxx=${QRVL_FUZZ_CXX:-clang++}

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "run_fuzzer.sh: $cxx not found (scripts/setup installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi

"$cxx" -std=c++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$src/src" "$src"/src/sps/*.cc "$src/tests/sps/rewrite_fuzzer.cc" -o "$work/sps_fuzzer"

# Seeds: SPS and PPS as x264 writes them (Baseline, High, High 4:4:4, High interlaced), a
# Main SPS with a timing-only VUI, and a slice.
corpus="$work/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
seed() { printf "$2" >"$corpus/$1"; }
seed main '\000\000\000\001\147\115\100\037\332\001\100\026\350\100\000\000\003\000\100\000\000\017\001\000\000\000\001\150\316\074\200'
seed baseline '\000\000\000\001\147\102\300\036\331\000\240\057\371\160\021\000\000\003\000\001\000\000\003\000\074\017\026\056\110\000\000\000\001\150\313\203\313\040'
seed high '\000\000\000\001\147\144\000\050\254\331\100\170\002\047\345\300\104\000\000\003\000\004\000\000\003\000\360\074\140\306\130\000\000\000\001\150\353\343\313\042\300'
seed high444 '\000\000\000\001\147\364\000\015\221\233\050\054\022\330\010\200\000\000\003\000\200\000\000\036\007\212\024\313\000\000\000\001\150\353\343\304\110\104'
seed interlaced '\000\000\000\001\147\144\000\037\254\331\100\264\044\330\010\200\000\000\003\000\200\000\000\036\017\213\026\313\000\000\000\001\150\373\243\313\042\300'
seed slice '\000\000\001\145\210\204\000\063\377'

cat >"$work/h264.dict" <<'DICT'
"\x00\x00\x01"
"\x00\x00\x00\x01"
"\x00\x00\x03"
"\x67"
"\x27"
"\x68"
"\x64\x00\x28"
"\xf4\x00\x33"
DICT

cd "$work"
exec ./sps_fuzzer -runs="$runs" -max_len=512 -dict=h264.dict -print_final_stats=1 "$corpus"
