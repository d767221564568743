/*
 * Checks how `munge_offer` rewrites an offer one m-section at a time from a list of MediaMunge
 * rules, taken in section order. The rules cover msid lines, the order of rids and the simulcast
 * line, the H.264 profile in fmtp, codec name case, and the port of bundle-only sections. It also
 * checks that `sdp_mids` lists mids and that ICE candidate JSON round-trips through
 * `candidate_init_json` and `parse_candidate_init`, including server-style input and malformed
 * text. `has_line` and `count` do plain text searches over the result.
 */
#include "room/transport/sdp_munge.h"

#include <gtest/gtest.h>

namespace qrvl::room::transport {
namespace {

bool has_line(const std::string& sdp, const std::string& line) {
  // The match must end at a CRLF, so a longer line that merely starts with `line` does not count.
  // It can still match the tail of a longer line.
  return sdp.find(line + "\r\n") != std::string::npos;
}

size_t count(const std::string& sdp, const std::string& needle) {
  size_t n = 0;
  // Each search resumes one character past the last hit, so overlapping hits are counted too; for
  // example, "a=rid:" occurs twice in kOffer.
  for (size_t p = sdp.find(needle); p != std::string::npos; p = sdp.find(needle, p + 1)) ++n;
  return n;
}

// The first section is VP8 with RTX on 97, a placeholder ssrc msid, and rids f then q (high to
// low). The second is bundle-only on port 0, carrying H.264 profile 42c01e.
const char* kOffer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 video1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:video0\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=ssrc:1111 msid:user123 webrtctransceiver0\r\n"
    "a=ssrc:1111 cname:x\r\n"
    "a=rid:f send\r\n"
    "a=rid:q send\r\n"
    "a=simulcast:send f;q\r\n"
    "m=video 0 UDP/TLS/RTP/SAVPF 102\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=bundle-only\r\n"
    "a=mid:video1\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 packetization-mode=1;profile-level-id=42c01e\r\n";

TEST(SdpMunge, MsidSimulcastProfileAndBundleOnly) {
  // Rules apply by position: `vp8` to section video0 and `h264` to video1. The first two fields
  // become the msid pair, the rid list sets the order, and the last field is the H.264 profile.
  MediaMunge vp8{"stream-a", "TR_one", {"q", "f"}, ""};
  MediaMunge h264{"stream-b", "TR_two", {}, "42e01f"};
  const std::string out = munge_offer(kOffer, {vp8, h264});

  EXPECT_TRUE(has_line(out, "a=msid:stream-a TR_one"));
  EXPECT_TRUE(has_line(out, "a=ssrc:1111 msid:stream-a TR_one"));
  EXPECT_TRUE(has_line(out, "a=msid:stream-b TR_two"));
  // Exactly one a=msid line per section. The ssrc line is rewritten in place, not duplicated:
  // "a=ssrc:1111 msid:" does not contain "a=msid:".
  EXPECT_EQ(count(out, "a=msid:"), 2u);
  // rids listed once each, low to high, and the simulcast line in the same order.
  const auto q = out.find("a=rid:q send\r\n"), f = out.find("a=rid:f send\r\n");
  ASSERT_NE(q, std::string::npos);
  ASSERT_NE(f, std::string::npos);
  EXPECT_LT(q, f);
  // The rids are reordered, not appended, so there are still exactly two.
  EXPECT_EQ(count(out, "a=rid:"), 2u);
  EXPECT_TRUE(has_line(out, "a=simulcast:send q;f"));
  // H.264: the registered profile, the other parameters kept or added.
  EXPECT_TRUE(has_line(out, "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1"));
  // The bundle-only section gets a real port and no bundle-only.
  EXPECT_TRUE(has_line(out, "m=video 9 UDP/TLS/RTP/SAVPF 102"));
  // Every bundle-only attribute is gone, not just the one in the H.264 section.
  EXPECT_EQ(out.find("bundle-only"), std::string::npos);
  // The msid line follows the section's mid.
  EXPECT_LT(out.find("a=mid:video1"), out.find("a=msid:stream-b"));
  // The msid line sits inside the H.264 section, after its m-line.
  EXPECT_GT(out.find("a=msid:stream-b"), out.find("m=video 9 UDP/TLS/RTP/SAVPF 102"));
}

TEST(SdpMunge, SectionsWithoutRulesStayAsTheyAre) {
  // With no rules, msid, rids, simulcast and fmtp are all left as in the input.
  const std::string out = munge_offer(kOffer, {});
  EXPECT_EQ(count(out, "a=msid:"), 0u);
  EXPECT_TRUE(has_line(out, "a=simulcast:send f;q"));
  EXPECT_TRUE(has_line(out, "a=fmtp:102 packetization-mode=1;profile-level-id=42c01e"));
  // Only bundle-only sections change ports, and only for a section that has rules.
  EXPECT_TRUE(has_line(out, "m=video 0 UDP/TLS/RTP/SAVPF 102"));
}

// A section with no fmtp gets a new line whose parameters come out in alphabetical order. An
// existing fmtp, as in the first test, keeps its own order and has new parameters appended.
TEST(SdpMunge, H264WithoutFmtpGetsOne) {
  const std::string sdp =
      "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 100\r\na=mid:0\r\na=rtpmap:100 H264/90000\r\n";
  MediaMunge m;
  m.h264_profile_level_id = "640032";
  const std::string out = munge_offer(sdp, {m});
  EXPECT_TRUE(has_line(out, "a=fmtp:100 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032"));
}

TEST(SdpMunge, OpusByItsRegisteredName) {
  // Only the encoding name is lower-cased; the rate and channel count are kept.
  const std::string sdp = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 OPUS/48000/2\r\n";
  MediaMunge m{"s", "t", {}, ""};
  EXPECT_TRUE(has_line(munge_offer(sdp, {m}), "a=rtpmap:111 opus/48000/2"));
}

TEST(SdpMunge, Mids) {
  // Mids are listed in order of appearance; a description with no m-sections gives none.
  EXPECT_EQ(sdp_mids(kOffer), (std::vector<std::string>{"video0", "video1"}));
  EXPECT_TRUE(sdp_mids("v=0\r\n").empty());
}

TEST(CandidateInit, RoundTripAndBadInput) {
  const std::string cand = "candidate:1 1 UDP 2015363327 10.77.0.2 41234 typ host";
  // The leading "a=" is stripped from the candidate, and the line index is written as a number,
  // not a string.
  const std::string json = candidate_init_json("a=" + cand, "0", 0);
  EXPECT_EQ(json, "{\"candidate\":\"" + cand + "\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}");
  auto parsed = parse_candidate_init(json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->candidate, cand);
  EXPECT_EQ(parsed->sdp_mid, "0");
  EXPECT_EQ(parsed->sdp_mline_index, 0u);

  // As the server sends it: other members, spaces, escapes, null index.
  auto server = parse_candidate_init(
      R"({ "candidate" : "candidate:9 1 udp 1 10.77.0.1 7882 typ host \u0067en", "sdpMid":"1",)"
      R"( "sdpMLineIndex":null, "usernameFragment":"ab\"c" })");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->candidate, "candidate:9 1 udp 1 10.77.0.1 7882 typ host gen");
  EXPECT_EQ(server->sdp_mid, "1");
  EXPECT_FALSE(server->sdp_mline_index);

  // These cover an empty input, a truncated object, an array, a missing or non-string candidate,
  // trailing text, a negative index and an unterminated string.
  for (const char* bad : {"", "{", "[]", "{\"sdpMid\":\"0\"}", "{\"candidate\":1}", "{\"candidate\":\"x\"} tail",
                          "{\"candidate\":\"x\",\"sdpMLineIndex\":-1}", "{\"candidate\":\"unterminated}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_candidate_init(bad));
  }
}

}  // namespace
}  // namespace qrvl::room::transport
