#pragma once
// The real collaborators of run_session. Kept apart so that tests of the session link without the
// capture, encoder and audio subsystems.

#include "main/session.h"
#include "platform/runtime/runtime.h"

namespace qrvl::session {

// `client` and `rt` must outlive the session.
SessionDeps default_session_deps(runtime::Runtime& rt, room::RoomClient& client);

}  // namespace qrvl::session
