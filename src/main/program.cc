#include "main/program.h"

#include <exception>

#include "base/error.h"
#include "base/status_line.h"
#include "base/thread.h"
#include "main/session.h"
#include "main/session_defaults.h"
#include "platform/runtime/process.h"
#include "platform/runtime/runtime.h"
#include "room/room.h"

namespace qrvl::session {

void program_main() {
  runtime::ignore_broken_pipe();
  room::keep_library_logs_off_stderr();
  auto built = runtime::Runtime::build();
  if (!built.ok()) fatal_exit("Failed building the Runtime: " + built.error().message());
  runtime::Runtime& rt = *built.value();

  std::unique_ptr<room::RoomClient> client = room::make_livekit_client(rt.executor());
  Status outcome;
  try {
    outcome = rt.block_on(run_session(default_session_deps(rt, *client)));
  } catch (const std::exception& e) {
    fatal_exit(std::string("internal failure: ") + e.what());
  }
  // Spawned tasks are dropped; a console read still pending is not waited for.
  rt.shutdown();
  if (outcome.ok()) exit_process(0);
  write_stderr_whole(format_error_report(outcome.error()));
  // Detached threads may still run: no static destructors.
  exit_process(1);
}

}  // namespace qrvl::session
