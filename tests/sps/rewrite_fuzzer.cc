// libFuzzer target for the SPS rewrite: never crashes, changes nothing in units without an
// SPS, and a second pass changes nothing. Built and run by run_fuzzer.sh.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "sps/sps_rewrite.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qrvl::sps;
  const std::span<const uint8_t> in(data, size);

  const std::vector<uint8_t> out = rewrite_sps_vui(in);
  const bool has_sps = contains_sps(in);
  if (!has_sps) check(std::equal(out.begin(), out.end(), in.begin(), in.end()));
  check(contains_sps(out) == has_sps);
  check(rewrite_sps_vui(out) == out);

  // The same bytes as one SPS payload.
  const std::vector<uint8_t> rbsp = unescape_rbsp(in);
  check(unescape_rbsp(escape_rbsp(rbsp)) == rbsp);
  if (const auto rebuilt = rewrite_sps_rbsp(rbsp)) {
    check(!rebuilt->empty() && rebuilt->back() != 0);
    check(rewrite_sps_rbsp(*rebuilt) == rebuilt);
  }
  return 0;
}
