#pragma once

namespace qrvl::session {

// The process entry: builds the runtime, runs the session, reports, and ends the process with
// 0 (stopped), 1 (the session failed) or 101 (the runtime could not be built). Never returns.
[[noreturn]] void program_main();

}  // namespace qrvl::session
