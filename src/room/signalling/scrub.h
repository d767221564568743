#pragma once
// Every error text the room client hands out passes through here: access tokens are secrets, and
// what a server or peer wrote must not reach the terminal raw.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qrvl::room::signalling {

// `text` with every occurrence of each non-empty secret, and the value of every
// "access_token=" query parameter, replaced by "[redacted]".
std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets);

// The same for an error's message and every cause, each then escaped (escape_text): control
// characters from a server or a peer neither drive the terminal nor start lines of their own.
Error scrub_error(const Error& error, const std::vector<std::string>& secrets);

}  // namespace qrvl::room::signalling
