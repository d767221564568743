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

// Any query or fragment of the address is dropped (a token in it is never used or sent).
Result<ServerUrl> parse_server_url(std::string_view url);

// The request target of `leaf` ("rtc" or "rtc/validate") with the query every join carries.
std::string join_target(const ServerUrl& server, std::string_view leaf);

// The Host header: host, plus ":port" when it is not the scheme's default.
std::string host_header(const ServerUrl& server);

}  // namespace qrvl::room::signalling
