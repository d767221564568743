// Text from outside shown safely: what each kind of byte becomes.

#include "base/utf8.h"

#include <gtest/gtest.h>

namespace qrvl {
namespace {

// Each input goes through both escape_text and quote_text. The escaped form must be valid UTF-8
// with no raw byte below 0x20 and no DEL.
TEST(EscapeText, ControlsBackslashesAndBrokenBytesAreEscapedTextStays) {
  struct Case {
    const char* name;
    std::string in;
    std::string escaped;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain ASCII", "invalid token", "invalid token", "\"invalid token\""},
      {"Cyrillic and other valid UTF-8", "ключ ✓ 😀", "ключ ✓ 😀", "\"ключ ✓ 😀\""},
      {"terminal title and clear", "\x1b]0;TITLE\x07\x1b[2J", "\\u{1b}]0;TITLE\\u{7}\\u{1b}[2J",
       "\"\\u{1b}]0;TITLE\\u{7}\\u{1b}[2J\""},
      {"line breaks and tab", "a\r\nb\tc", "a\\r\\nb\\tc", "\"a\\r\\nb\\tc\""},
      {"NUL", std::string("a\0b", 3), "a\\0b", "\"a\\0b\""},
      {"DEL", "a\x7f", "a\\u{7f}", "\"a\\u{7f}\""},
      {"C1 controls as UTF-8 (CSI, NEL)", "\xc2\x9b" "2J\xc2\x85", "\\u{9b}2J\\u{85}", "\"\\u{9b}2J\\u{85}\""},
      {"U+00A0, just past C1, stays", "\xc2\xa0x", "\xc2\xa0x", "\"\xc2\xa0x\""},
      {"bytes that are not UTF-8", "\xff\x9b\xe2\x82", "\\xFF\\x9B\\xE2\\x82", "\"\\xFF\\x9B\\xE2\\x82\""},
      {"surrogate and overlong forms", "\xed\xa0\x80\xc0\xaf", "\\xED\\xA0\\x80\\xC0\\xAF",
       "\"\\xED\\xA0\\x80\\xC0\\xAF\""},
      {"backslash and quote", "C:\\dir \"x\"", "C:\\\\dir \"x\"", "\"C:\\\\dir \\\"x\\\"\""},
      {"an escape written out stays told apart", "\\u{1b}", "\\\\u{1b}", "\"\\\\u{1b}\""},
      {"empty", "", "", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_text(c.in), c.escaped);
    EXPECT_EQ(quote_text(c.in), c.quoted);
    EXPECT_TRUE(is_valid_utf8(c.escaped));
    for (char ch : c.escaped) {
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_FALSE(u < 0x20 || u == 0x7f) << "raw control byte " << int(u);
    }
  }
}

}  // namespace
}  // namespace qrvl
