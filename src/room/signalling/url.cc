/*
 * Parses the user's server address into a ServerUrl and builds the strings sent from it: the join
 * request target with its fixed query, and the Host header. parse_server_url checks in stages:
 * control characters, scheme, the cut of query and fragment, spaces and user info, then host and
 * port, and last the path, which is made to end in '/'. check_access_token limits the token the
 * same way for the Authorization header. host_header and join_target expect a ServerUrl from
 * parse_server_url: no brackets on the host, port and path always set.
 */
#include "room/signalling/url.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace qrvl::room::signalling {

namespace {

constexpr std::string_view kProtocolVersion = "17";
constexpr std::string_view kClientVersion = "0.1.0";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// What a control character in `text` is called in an error, or nothing when it holds none.
std::optional<std::string_view> control_character_in(std::string_view text) {
  if (std::none_of(text.begin(), text.end(), [](unsigned char c) { return is_control(c); })) return std::nullopt;
  // Any CR or LF in the text wins the wording, even when other control characters appear too.
  const bool line_break = std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; });
  return line_break ? "a line break" : "a control character";
}

}  // namespace

Result<ServerUrl> parse_server_url(std::string_view url) {
  if (auto what = control_character_in(url)) return Error("invalid server url: it contains " + std::string(*what));
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return Error("invalid server url: no scheme");
  const std::string scheme = lower(url.substr(0, scheme_end));
  ServerUrl out;
  if (scheme == "ws" || scheme == "http") {
    out.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    out.tls = true;
  } else {
    return Error("invalid server url: unsupported scheme \"" + scheme + "\"");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.find(' ') != std::string_view::npos) return Error("invalid server url: it contains a space");
  const auto path_start = rest.find('/');
  std::string_view authority = rest.substr(0, path_start);
  // With no '/', the path is "/", so out.path is never empty and back() below is defined.
  std::string_view path = path_start == std::string_view::npos ? std::string_view("/") : rest.substr(path_start);
  if (authority.find('@') != std::string_view::npos) return Error("invalid server url: user info is not supported");

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid server url: unterminated IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("invalid server url: bad port");
      port = after.substr(1);
    }
  } else {
    // Splits at the last colon: "example.com:7880" gives host "example.com" and port "7880". With
    // no colon, the whole authority becomes the host.
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Error("invalid server url: no host");
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    // all_digits and the five-digit limit come first, so stoul can neither throw nor overflow;
    // "65536" and "0" are refused.
    if (!all_digits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535 ||
        std::stoul(std::string(port)) == 0) {
      return Error("invalid server url: bad port");
    }
    out.port = std::string(port);
  }
  out.path = std::string(path);
  // "/livekit" becomes "/livekit/"; "/" stays as it is.
  if (out.path.back() != '/') out.path += '/';
  return out;
}

Status check_access_token(std::string_view token) {
  if (auto what = control_character_in(token)) return Error("invalid access token: it contains " + std::string(*what));
  // That limit is 65526 bytes; the error gives only the size, never the token.
  if (token.size() > kMaxAccessTokenBytes) {
    return Error("invalid access token: too long (" + std::to_string(token.size()) + " bytes, at most " +
                 std::to_string(kMaxAccessTokenBytes) + ")");
  }
  return Status();
}

std::string join_target(const ServerUrl& server, std::string_view leaf) {
  std::string target = server.path;
  target += leaf;
  // With path "/" and leaf "rtc" the target becomes
  // "/rtc?protocol=17&sdk=cpp&version=0.1.0&auto_subscribe=0&adaptive_stream=0".
  target += "?protocol=";
  target += kProtocolVersion;
  target += "&sdk=cpp&version=";
  target += kClientVersion;
  target += "&auto_subscribe=0&adaptive_stream=0";
  return target;
}

std::string host_header(const ServerUrl& server) {
  std::string host = server.host.find(':') != std::string::npos ? "[" + server.host + "]" : server.host;
  // Host "h" on port "443" with TLS gives "h"; host "::1" on port "8443" gives "[::1]:8443". The
  // port is compared as a string.
  if (server.port != (server.tls ? "443" : "80")) host += ":" + server.port;
  return host;
}

}  // namespace qrvl::room::signalling
