#include "encoder/encoder.h"

#include "base/thread.h"
#include "encoder/encoder_thread.h"
#include "encoder/probe.h"
#include "encoder/run_loop.h"

namespace qrvl::encoder {

void encoder_thread_main(ReadinessSender ready, std::shared_ptr<room::EncodedVideoSource> source,
                         FrameSlotPtr slot, StopFlag stop, uint32_t fps, uint32_t bitrate) {
  Status probed = probe_encoder();
  // Session control may have stopped listening already; the report is then lost on purpose.
  (void)ready.try_send(probed.ok());
  if (probed.ok()) run_encoder(*source, *slot, fps, bitrate, stop);
}

EncoderHandle start_encoder(std::shared_ptr<room::EncodedVideoSource> source, uint32_t fps, uint32_t bitrate,
                            StopFlag stop) {
  auto slot = std::make_shared<FrameSlot>();
  auto [sender, receiver] = runtime::BoundedChannel1<bool>::make();
  // std::function needs a copyable body; the sender moves through a shared holder.
  auto held = std::make_shared<ReadinessSender>(std::move(sender));
  Status spawned = spawn_detached("mf-h264-encoder", [held, source = std::move(source), slot, stop = std::move(stop),
                                                      fps, bitrate]() mutable {
    encoder_thread_main(std::move(*held), std::move(source), std::move(slot), std::move(stop), fps, bitrate);
  });
  if (!spawned.ok()) fatal_exit("не удалось создать поток кодировщика: " + spawned.error().message());
  return EncoderHandle{std::move(slot), std::move(receiver)};
}

}  // namespace qrvl::encoder
