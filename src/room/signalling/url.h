#pragma once
// The server address the user gives (ws, wss, http or https) and the request targets built on it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qrvl::room::signalling {

struct ServerUrl {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // always set: the scheme's default when the address names none
  std::string path;  // the base path, always ending in '/'
};

// Any query or fragment of the address is dropped (a token in it is never used or sent). An address
// with a control character anywhere, or a space in its host or path, is refused: either would be
// written into the request line or the Host header as it stands and could end them early.
Result<ServerUrl> parse_server_url(std::string_view url);

// The longest token the Authorization header can carry: Beast holds a header value of at most
// 65533 bytes, "Bearer " included.
inline constexpr size_t kMaxAccessTokenBytes = 65533 - 7;

// Refuses a token that the Authorization header cannot carry as it stands: one with a control
// character (a line break would end the header and start one of the token's making) or one too
// long. The error never holds the token.
Status check_access_token(std::string_view token);

// The request target of `leaf` ("rtc" or "rtc/validate") with the query every join carries.
std::string join_target(const ServerUrl& server, std::string_view leaf);

// The Host header: host, plus ":port" when it is not the scheme's default.
std::string host_header(const ServerUrl& server);

}  // namespace qrvl::room::signalling
