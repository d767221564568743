// Attaching a raw-frame source builds its VP8 elements inside a connection's pipeline; an attach
// that fails at any step leaves the pipeline as it found it.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/frames/frames.h"
#include "room/transport/source_internal.h"

namespace qrvl::room::transport {
namespace {

// Takes an element factory out of GStreamer's registry while it lives, as if its plugin were not
// installed.
class HiddenFactory {
 public:
  // A null name looks up nothing, so `found()` is false and the destructor does nothing; the
  // peer-only cases in the second test rely on this. The lookup's reference is kept in `feature_`
  // for the object's whole life.
  explicit HiddenFactory(const char* name)
      : registry_(gst_registry_get()), feature_(name ? gst_registry_lookup_feature(registry_, name) : nullptr) {
    // Only a factory that was really found is taken out, so a name absent from the registry leaves
    // the registry untouched.
    if (feature_) gst_registry_remove_feature(registry_, feature_);
  }
  // The destructor puts the feature back so later cases, and the final attach of the second test,
  // can make the element again.
  ~HiddenFactory() {
    if (!feature_) return;
    gst_registry_add_feature(registry_, feature_);
    // The lookup's reference kept the feature alive while it was out of the registry, so it is
    // dropped only after the registry holds it again.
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
    // Each Pipe calls this so every test can start by building one; calls after the first return
    // at once.
    gst_init(nullptr, nullptr);
    pipeline = gst_pipeline_new(nullptr);
    peer = gst_element_factory_make(peer_factory, nullptr);
    gst_bin_add(GST_BIN(pipeline), peer);
  }
  ~Pipe() {
    // Going to NULL first stops any streaming threads before the pipeline and its children are
    // freed.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
  PeerLink link() {
    PeerLink l;
    l.pipeline = pipeline;
    l.webrtcbin = peer;
    // Each call hands out the next number, starting at 1. The lambda captures `this`, so the
    // returned PeerLink must not outlive this Pipe.
    l.new_ssrc = [this] { return ++ssrc; };
    return l;
  }
  // The factories of the pipeline's elements, sorted.
  std::vector<std::string> elements() const {
    std::vector<std::string> out;
    // Factory names rather than element names let duplicates show: two simulcast branches list
    // "vp8enc" twice.
    for (GList* c = GST_BIN_CHILDREN(pipeline); c; c = c->next)
      out.push_back(GST_OBJECT_NAME(gst_element_get_factory(GST_ELEMENT(c->data))));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Counts every pad of the peer, sink and source alike. The first test expects 1 after attaching
  // to a fresh webrtcbin, which means exactly one pad was requested.
  int peer_pads() const { return static_cast<int>(peer->numpads); }

  GstElement* pipeline = nullptr;
  GstElement* peer = nullptr;
  uint32_t ssrc = 0;
};

TrackPublishOptions vp8(bool simulcast) {
  TrackPublishOptions o;
  o.video_codec = VideoCodec::kVp8;
  o.simulcast = simulcast;
  // The options are VP8 at 1 Mbit/s and 30 fps, with `simulcast` choosing two layers or one.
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
    // The peer was in the pipeline before the attach, so it joins the expected list, which is then
    // sorted like `elements()`.
    want.push_back("webrtcbin");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(p.elements(), want);
    EXPECT_EQ(p.peer_pads(), 1);
    // The test releases the pad reference carried by the result, then detaches before the Pipe is
    // torn down.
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
    // The fakesink and audiomixer cases need those factories installed; without them the case
    // would test nothing.
    ASSERT_TRUE(p.peer);
    // The pipeline is recorded before the attach and compared after the factory is restored.
    const auto elements = p.elements();
    const int pads = p.peer_pads();
    auto src = make_raw_video_source(320, 240, true);
    AttachableSource* sending = as_attachable(TrackSourceRef(src));
    {
      // The scope brings the factory back before the comparisons and before the next case hides
      // another one.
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
  // This attach succeeding shows that every HiddenFactory put its factory back.
  auto src = make_raw_video_source(320, 240, true);
  auto r = as_attachable(TrackSourceRef(src))->attach(p.link(), vp8(true));
  ASSERT_TRUE(r.ok()) << r.error().message();
  gst_object_unref(r->sink_pad);
}

}  // namespace
}  // namespace qrvl::room::transport
