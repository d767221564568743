/*
 * Builds the SessionDeps that run_session uses in the real program, binding the encoder, capture
 * loop, system audio and console stop-wait to the runtime's executor and blocking pool.
 */
#include "main/session_defaults.h"

#include "audio/setup.h"
#include "audio/system_audio.h"
#include "encoder/encoder.h"
#include "main/console.h"
#include "video/capture_loop.h"

namespace qrvl::session {

SessionDeps default_session_deps(runtime::Runtime& rt, room::RoomClient& client) {
  SessionDeps d;
  d.environment = &env();
  d.room_client = &client;
  d.blocking_pool = &rt.blocking_pool();
  d.start_encoder = encoder::start_encoder;
  d.run_capture = video::run_capture;
  // The feeder task runs on the runtime's workers, not on the main thread's context.
  d.start_system_audio = [ex = rt.executor()](room::Room& r, StopFlag s) {
    // Only the feeder executor is set here; the other parts keep their defaults.
    audio::SystemAudioParts parts;
    parts.feeder_executor = ex;
    return audio::start_system_audio_with(r, std::move(s), std::move(parts));
  };
  // The pool is captured by pointer, so each wait_for_stop call uses the same pool.
  d.wait_for_stop = [pool = &rt.blocking_pool()](TargetHeight target, uint32_t max_height) {
    return wait_for_stop(std::move(target), max_height, default_console_inputs(*pool));
  };
  return d;
}

}  // namespace qrvl::session
