#pragma once

#include <string>
#include <string_view>

namespace qrvl {

bool is_valid_utf8(std::string_view bytes);

// Text from outside (a server, a peer, the environment) made safe for a terminal and for our own line
// format: control characters (C0, DEL, C1) as \n, \r, \t, \0 or \u{XX}, backslashes doubled and bytes
// that are not UTF-8 as \xNN; printable text, Cyrillic included, stays as it is.
std::string escape_text(std::string_view bytes);

// The same inside double quotes, with the quotes in the text escaped too.
std::string quote_text(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends (input must be valid UTF-8).
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace qrvl
