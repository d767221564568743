#pragma once
// A network namespace of the test program's own: loopback up, and a veth pair with a private address
// because libnice gathers no candidates on loopback. What the tests start inside (livekit-server, the
// room client's ICE) then reaches neither the machine's own interfaces nor the network beyond.

#include <sched.h>

#include <cstdlib>

namespace qrvl::room::testing {

// Moves the calling thread into a new namespace; call it before any other thread exists, so that
// every later thread and child process starts inside. False when that is not possible (not root).
inline bool enter_private_network() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return std::system("ip link set lo up && ip link add qrvl-a type veth peer name qrvl-b && "
                     "ip addr add 10.77.6.1/24 dev qrvl-a && ip link set qrvl-a up && ip link set qrvl-b up") == 0;
}

}  // namespace qrvl::room::testing
