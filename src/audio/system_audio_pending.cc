/*
 * Defines start_system_audio so that it always fails with a not-supported error.
 */
#include "audio/system_audio.h"

namespace qrvl::audio {

boost::asio::awaitable<Status> start_system_audio(room::Room&, StopFlag) {
  co_return Error("системный звук ещё не поддерживается");
}

}  // namespace qrvl::audio
