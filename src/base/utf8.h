#pragma once

#include <string>
#include <string_view>

namespace qrvl {

bool is_valid_utf8(std::string_view bytes);

// Escapes bytes that are not part of valid UTF-8 as \xNN; valid sequences are kept.
std::string escape_invalid_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends (input must be valid UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace qrvl
