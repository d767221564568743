// The pure parts of the signalling layer: secrets kept out of error texts, the server address and
// its request targets, and the wire form of the messages.

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "room/signalling/livekit_signal.pb.h"
#include "room/signalling/scrub.h"
#include "room/signalling/url.h"

namespace qrvl::room::signalling {
namespace {

TEST(ScrubSecrets, RemovesTokensAndQueryValues) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"request error: 401 - invalid token " + token, "request error: 401 - invalid token [redacted]"},
      {token + token, "[redacted][redacted]"},
      {"GET /rtc?access_token=abc.def&protocol=17 failed", "GET /rtc?access_token=[redacted]&protocol=17 failed"},
      {"url ws://h/rtc?ACCESS_TOKEN=xyz", "url ws://h/rtc?ACCESS_TOKEN=[redacted]"},
      {"\"access_token=q\" end", "\"access_token=[redacted]\" end"},
      {"access_token= nothing", "access_token= nothing"},
      {"no secret here", "no secret here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scrub_secrets(c.text, {token, ""}), c.expected);
  }
}

TEST(ScrubSecrets, CoversEveryCauseOfAnError) {
  Error e = Error("inner uses tok-123").wrap("engine: tok-123 and access_token=tok-456");
  Error s = scrub_error(e, {"tok-123"});
  EXPECT_EQ(s.message(), "engine: [redacted] and access_token=[redacted]");
  ASSERT_EQ(s.causes().size(), 1u);
  EXPECT_EQ(s.causes()[0], "inner uses [redacted]");
}

TEST(ServerUrl, ParsesSchemesHostsAndPorts) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host, port, path, host_header;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:7880", true, false, "127.0.0.1", "7880", "/", "127.0.0.1:7880"},
      {"wss://lk.example.com", true, true, "lk.example.com", "443", "/", "lk.example.com"},
      {"https://lk.example.com/base?access_token=x", true, true, "lk.example.com", "443", "/base/", "lk.example.com"},
      {"HTTP://host:80/", true, false, "host", "80", "/", "host"},
      {"ws://[::1]:7880/lk/", true, false, "::1", "7880", "/lk/", "[::1]:7880"},
      {"ftp://host", false, false, "", "", "", ""},
      {"127.0.0.1:7880", false, false, "", "", "", ""},
      {"ws://:7880", false, false, "", "", "", ""},
      {"ws://host:0", false, false, "", "", "", ""},
      {"ws://host:99999", false, false, "", "", "", ""},
      {"ws://host:80x", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_server_url(c.url);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->tls, c.tls);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->path, c.path);
    EXPECT_EQ(host_header(*r), c.host_header);
  }
}

// Outside text never shapes a request: what would end the request line or a header early is
// refused before anything is sent.
TEST(ServerUrl, RefusesWhatWouldEndTheRequestLineOrAHeader) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"ws://h:1/a\r\nX-Injected: 1", "invalid server url: it contains a line break"},
      {"ws://h:1/a\nb", "invalid server url: it contains a line break"},
      {"ws://h:1\r\n", "invalid server url: it contains a line break"},
      {"ws://h\r\nX: 1:1/", "invalid server url: it contains a line break"},
      {"ws://h:1/?q=\r\nX: 1", "invalid server url: it contains a line break"},
      {"ws://h:1/#\n", "invalid server url: it contains a line break"},
      {std::string("ws://h:1/a\0b", 12), "invalid server url: it contains a control character"},
      {"ws://h:1/a\tb", "invalid server url: it contains a control character"},
      {"ws://h:1/a\x7f", "invalid server url: it contains a control character"},
      {"ws://h:1/a HTTP/1.0", "invalid server url: it contains a space"},
      {"ws://h x:1/", "invalid server url: it contains a space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escape_text(c.url));
    auto r = parse_server_url(c.url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A space in the query is dropped with the query; Cyrillic in the path is no control character.
  EXPECT_TRUE(parse_server_url("ws://h:1/lk?note=a b").ok());
  EXPECT_TRUE(parse_server_url("ws://h:1/комната").ok());
}

TEST(AccessToken, RefusesWhatTheAuthorizationHeaderCannotCarry) {
  const std::string secret = "header.payload.sig";
  const struct {
    std::string token;
    std::string error;  // "" when accepted
  } cases[] = {
      {secret, ""},
      {std::string(kMaxAccessTokenBytes, 'a'), ""},
      {std::string(kMaxAccessTokenBytes + 1, 'a'), "invalid access token: too long (65527 bytes, at most 65526)"},
      {secret + "\r\nX-Injected-By-Token: 1", "invalid access token: it contains a line break"},
      {secret + "\n", "invalid access token: it contains a line break"},
      {"\r" + secret, "invalid access token: it contains a line break"},
      {secret + "\x1b[2J", "invalid access token: it contains a control character"},
      {secret + std::string(1, '\0'), "invalid access token: it contains a control character"},
      {std::string(70000, 'a') + "\n", "invalid access token: it contains a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(escape_text(c.token.substr(0, 40)));
    Status st = check_access_token(c.token);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
    if (!st.ok()) {
      EXPECT_EQ(st.error().message().find(secret), std::string::npos);
    }
  }
}

TEST(ServerUrl, JoinTargetCarriesTheQueryButNeverAToken) {
  auto r = parse_server_url("ws://h:1/base?access_token=secret");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(join_target(*r, "rtc"), "/base/rtc?protocol=17&sdk=cpp&version=0.1.0&auto_subscribe=0&adaptive_stream=0");
  EXPECT_EQ(join_target(*r, "rtc/validate"),
            "/base/rtc/validate?protocol=17&sdk=cpp&version=0.1.0&auto_subscribe=0&adaptive_stream=0");
}

std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(SignalMessages, KnownBytes) {
  livekit::SignalRequest leave;
  leave.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
  leave.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
  EXPECT_EQ(hex(leave.SerializeAsString()), "42021001");  // field 8 { field 2 = 1 }

  livekit::SignalRequest ping;
  ping.mutable_ping_req()->set_timestamp(1);
  EXPECT_EQ(hex(ping.SerializeAsString()), "8201020801");  // field 16 { field 1 = 1 }
}

TEST(SignalMessages, RoundTrip) {
  livekit::SignalRequest add;
  auto* a = add.mutable_add_track();
  a->set_cid("webrtctransceiver0");
  a->set_name("screen");
  a->set_type(livekit::VIDEO);
  a->set_source(livekit::SCREEN_SHARE);
  a->set_width(1920);
  a->set_height(1080);
  for (auto [rid, q, w, h] : {std::tuple{"q", livekit::LOW, 960u, 540u}, {"f", livekit::HIGH, 1920u, 1080u}}) {
    auto* l = a->add_layers();
    l->set_rid(rid);
    l->set_quality(q);
    l->set_width(w);
    l->set_height(h);
  }
  livekit::SignalRequest back;
  ASSERT_TRUE(back.ParseFromString(add.SerializeAsString()));
  ASSERT_TRUE(back.has_add_track());
  EXPECT_EQ(back.add_track().name(), "screen");
  EXPECT_EQ(back.add_track().source(), livekit::SCREEN_SHARE);
  ASSERT_EQ(back.add_track().layers_size(), 2);
  EXPECT_EQ(back.add_track().layers(1).rid(), "f");
  EXPECT_EQ(back.add_track().layers(0).width(), 960u);

  // A server message with fields this subset does not know still parses.
  livekit::SignalResponse trickle;
  trickle.mutable_trickle()->set_candidateinit(R"({"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host"})");
  trickle.mutable_trickle()->set_target(livekit::SUBSCRIBER);
  std::string bytes = trickle.SerializeAsString();
  bytes += std::string("\xd0\x02\x07", 3);  // field 42, varint 7: unknown
  livekit::SignalResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.trickle().target(), livekit::SUBSCRIBER);
  EXPECT_EQ(parsed.trickle().candidateinit(), trickle.trickle().candidateinit());
}

}  // namespace
}  // namespace qrvl::room::signalling
