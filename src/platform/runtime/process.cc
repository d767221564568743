/*
 * Sets SIGPIPE to be ignored through the C signal function.
 */
#include "platform/runtime/process.h"

#include <csignal>

namespace qrvl::runtime {

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace qrvl::runtime
