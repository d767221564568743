#!/bin/sh
# Each program holds Asio's signal state at most once. A second copy comes from a file built
# header-only beside the separately compiled Asio: the SIGINT handler then writes to the copy whose
# pipe was never opened, and Ctrl+C does nothing (in a Release build). Usage: asio_state_once.sh PROGRAM...
set -eu
status=0
for program in "$@"; do
  copies=$(nm -C "$program" | grep -c 'boost::asio::detail::get_signal_state()::state' || true)
  if [ "$copies" -gt 1 ]; then
    echo "$program: $copies copies of Asio's signal state" >&2
    status=1
  fi
done
exit $status
