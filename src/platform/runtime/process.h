#pragma once
// Process-wide settings made once at start.

namespace qrvl::runtime {

// A write to a closed pipe fails with an error instead of ending the process.
void ignore_broken_pipe();

}  // namespace qrvl::runtime
