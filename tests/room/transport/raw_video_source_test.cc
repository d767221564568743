// The raw-frame source inside a connection's pipeline: attaching builds its VP8 elements, and an
// attach that fails at any step leaves the pipeline as it found it; each layer's encoder gets its
// picture of every capture with the same time, and a paused layer's encoder gets none.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tsan.h"
#include "platform/frames/frames.h"
#include "room/transport/source_internal.h"

namespace qrvl::room::transport {
namespace {

// Takes an element factory out of GStreamer's registry while it lives, as if its plugin were not
// installed.
class HiddenFactory {
 public:
  explicit HiddenFactory(const char* name)
      : registry_(gst_registry_get()), feature_(name ? gst_registry_lookup_feature(registry_, name) : nullptr) {
    if (feature_) gst_registry_remove_feature(registry_, feature_);
  }
  ~HiddenFactory() {
    if (!feature_) return;
    gst_registry_add_feature(registry_, feature_);
    gst_object_unref(feature_);
  }
  bool found() const { return feature_ != nullptr; }

 private:
  GstRegistry* registry_;
  GstPluginFeature* feature_;
};

// A pipeline holding the element that stands for webrtcbin.
struct Pipe {
  explicit Pipe(const char* peer_factory) {
    gst_init(nullptr, nullptr);
    pipeline = gst_pipeline_new(nullptr);
    peer = gst_element_factory_make(peer_factory, nullptr);
    gst_bin_add(GST_BIN(pipeline), peer);
  }
  ~Pipe() {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  PeerLink link() {
    PeerLink l;
    l.pipeline = pipeline;
    l.webrtcbin = peer;
    l.new_ssrc = [this] { return ++ssrc; };
    return l;
  }
  // The factories of the pipeline's elements, sorted.
  std::vector<std::string> elements() const {
    std::vector<std::string> out;
    for (GList* c = GST_BIN_CHILDREN(pipeline); c; c = c->next)
      out.push_back(GST_OBJECT_NAME(gst_element_get_factory(GST_ELEMENT(c->data))));
    std::sort(out.begin(), out.end());
    return out;
  }
  int peer_pads() const { return static_cast<int>(peer->numpads); }

  GstElement* pipeline = nullptr;
  GstElement* peer = nullptr;
  uint32_t ssrc = 0;
};

TrackPublishOptions vp8(bool simulcast) {
  TrackPublishOptions o;
  o.video_codec = VideoCodec::kVp8;
  o.simulcast = simulcast;
  o.video_encoding = VideoEncoding{1'000'000, 30};
  return o;
}

TEST(RawVideoAttach, BuildsOneBranchPerLayerOnOneNewPad) {
  const struct {
    bool simulcast;
    std::vector<std::string> added;
  } cases[] = {
      {true, {"appsrc", "appsrc", "capsfilter", "rtpfunnel", "rtpvp8pay", "rtpvp8pay", "vp8enc", "vp8enc"}},
      {false, {"appsrc", "rtpvp8pay", "vp8enc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.simulcast ? "simulcast" : "one layer");
    Pipe p("webrtcbin");
    auto src = make_raw_video_source(320, 240, true);
    auto r = as_attachable(TrackSourceRef(src))->attach(p.link(), vp8(c.simulcast));
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> want = c.added;
    want.push_back("webrtcbin");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(p.elements(), want);
    EXPECT_EQ(p.peer_pads(), 1);
    gst_object_unref(r->sink_pad);
    as_attachable(TrackSourceRef(src))->detach();
  }
}

TEST(RawVideoAttach, AFailureAtAnyStepLeavesThePipelineAsItWas) {
  const struct {
    const char* what;
    const char* missing;  // a factory taken out of the registry
    const char* peer;     // what stands for webrtcbin
    bool simulcast;
  } cases[] = {
      {"no appsrc", "appsrc", "webrtcbin", true},
      {"no vp8enc", "vp8enc", "webrtcbin", true},
      {"no VP8 payloader", "rtpvp8pay", "webrtcbin", true},
      {"no RTP funnel", "rtpfunnel", "webrtcbin", true},
      {"no caps filter", "capsfilter", "webrtcbin", true},
      {"no vp8enc, one layer", "vp8enc", "webrtcbin", false},
      {"a peer without sink pads to ask for", nullptr, "fakesink", true},
      {"a peer whose pads take no RTP", nullptr, "audiomixer", true},
      {"a peer whose pads take no RTP, one layer", nullptr, "audiomixer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pipe p(c.peer);
    ASSERT_TRUE(p.peer);
    const auto elements = p.elements();
    const int pads = p.peer_pads();
    auto src = make_raw_video_source(320, 240, true);
    AttachableSource* sending = as_attachable(TrackSourceRef(src));
    {
      HiddenFactory hidden(c.missing);
      ASSERT_EQ(hidden.found(), c.missing != nullptr);
      auto r = sending->attach(p.link(), vp8(c.simulcast));
      EXPECT_FALSE(r.ok());
    }
    EXPECT_EQ(p.elements(), elements);
    EXPECT_EQ(p.peer_pads(), pads) << "the requested pad was not given back";
    // Nothing of the failed attach sends or answers.
    EXPECT_EQ(sending->max_bitrate(), 0u);
    EXPECT_FALSE(sending->has_caps());
    EXPECT_FALSE(sending->request_key_frame(0));
    sending->set_target_bitrate(500'000);
    src->capture_frame(frames::I420Buffer::Create(320, 240, 320, 160, 160), 1'000);
  }
  // The factories are back.
  Pipe p("webrtcbin");
  auto src = make_raw_video_source(320, 240, true);
  auto r = as_attachable(TrackSourceRef(src))->attach(p.link(), vp8(true));
  ASSERT_TRUE(r.ok()) << r.error().message();
  gst_object_unref(r->sink_pad);
}

// What one layer's encoder was handed: the centre luma of each picture by its time, and its size.
struct Seen {
  std::mutex mu;
  std::map<GstClockTime, int> luma;
  int width = 0, height = 0;
};

GstPadProbeReturn record(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* seen = static_cast<Seen*>(user);
  GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
  tsan_taken_over(b);
  GstVideoMeta* meta = gst_buffer_get_video_meta(b);
  GstMapInfo map;
  if (!meta || !gst_buffer_map(b, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  std::lock_guard lock(seen->mu);
  seen->width = static_cast<int>(meta->width);
  seen->height = static_cast<int>(meta->height);
  seen->luma[GST_BUFFER_PTS(b)] = map.data[meta->offset[0] + meta->stride[0] * (meta->height / 2) + meta->width / 2];
  gst_buffer_unmap(b, &map);
  tsan_handed_over(b);  // GStreamer frees it on this thread, and GLib may give the struct out again
  return GST_PAD_PROBE_OK;
}

std::shared_ptr<frames::I420Buffer> flat(int w, int h, uint8_t y) {
  auto b = frames::I420Buffer::Create(w, h, w, w / 2, w / 2);
  std::fill(b->y().begin(), b->y().end(), y);
  std::fill(b->u().begin(), b->u().end(), 128);
  std::fill(b->v().begin(), b->v().end(), 128);
  return b;
}

TEST(RawVideoSource, BothLayersGetEachPictureWithTheSameTimeAndAPausedOneGetsNone) {
  // A peer that takes any stream: a funnel into a sink, so the pipeline runs without a connection.
  Pipe p("funnel");
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add(GST_BIN(p.pipeline), sink);
  ASSERT_TRUE(gst_element_link(p.peer, sink));
  ASSERT_NE(gst_element_set_state(p.pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  auto src = make_raw_video_source(320, 240, true);
  AttachableSource* sending = as_attachable(TrackSourceRef(src));
  auto r = sending->attach(p.link(), vp8(true));  // layers of 250 kbit/s and 1 Mbit/s
  ASSERT_TRUE(r.ok()) << r.error().message();
  gst_object_unref(r->sink_pad);

  // Each encoder's input, told apart by its size.
  Seen low, full;
  // Made before the probes run on the streaming threads, as the locks show ThreadSanitizer.
  { std::scoped_lock made(low.mu, full.mu); }
  for (GList* c = GST_BIN_CHILDREN(p.pipeline); c; c = c->next) {
    GstElement* e = GST_ELEMENT(c->data);
    if (std::string(GST_OBJECT_NAME(gst_element_get_factory(e))) != "vp8enc") continue;
    GstPad* pad = gst_element_get_static_pad(e, "sink");
    GstPad* from = gst_pad_get_peer(pad);
    GstElement* appsrc = gst_pad_get_parent_element(from);
    GstCaps* caps = nullptr;
    g_object_get(appsrc, "caps", &caps, nullptr);
    int w = 0;
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &w);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, record, w == 320 ? &full : &low, nullptr);
    gst_caps_unref(caps);
    gst_object_unref(appsrc);
    gst_object_unref(from);
    gst_object_unref(pad);
  }

  // Pictures of their own luma each, a frame interval apart in both capture time and real time.
  using namespace std::chrono_literals;
  uint64_t ts = 1'000;
  auto feed = [&](uint8_t first, int n) {
    for (int i = 0; i < n; ++i, ts += 33'333) {
      src->capture_frame(flat(320, 240, static_cast<uint8_t>(first + 10 * i)), ts);
      std::this_thread::sleep_for(33ms);
    }
  };
  feed(20, 8);
  std::this_thread::sleep_for(300ms);
  {
    std::scoped_lock lock(low.mu, full.mu);
    EXPECT_EQ(full.width, 320);
    EXPECT_EQ(full.height, 240);
    EXPECT_EQ(low.width, 160);
    EXPECT_EQ(low.height, 120);
    // Under load a layer may let an old picture go; every picture both got has one time in both.
    int both = 0;
    for (const auto& [pts, y] : full.luma) {
      auto it = low.luma.find(pts);
      if (it == low.luma.end()) continue;
      ++both;
      EXPECT_EQ(it->second, y) << "the layers' pictures of one time differ";
    }
    EXPECT_GE(both, 3);
  }

  // An estimate too small for the full layer pauses it: its encoder gets none of the next pictures.
  sending->set_target_bitrate(300'000);
  size_t low_before = 0;
  {
    std::lock_guard lock(low.mu);
    low_before = low.luma.size();
  }
  feed(150, 6);
  std::this_thread::sleep_for(300ms);
  {
    std::scoped_lock lock(low.mu, full.mu);
    for (const auto& [pts, y] : full.luma) EXPECT_LT(y, 150) << "a paused layer was fed";
    EXPECT_GT(low.luma.size(), low_before) << "the low layer stopped too";
  }
  sending->detach();
  gst_element_set_state(p.pipeline, GST_STATE_NULL);
}

}  // namespace
}  // namespace qrvl::room::transport
