#pragma once
// Access tokens are secrets: every error text the room client hands out passes through here.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qrvl::room::signalling {

// `text` with every occurrence of each non-empty secret, and the value of every
// "access_token=" query parameter, replaced by "[redacted]".
std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets);

// The same for an error's message and every cause.
Error scrub_error(const Error& error, const std::vector<std::string>& secrets);

}  // namespace qrvl::room::signalling
