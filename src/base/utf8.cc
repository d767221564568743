/*
 * Validates, escapes and trims UTF-8 text on top of one decoder. The decoder reads a single
 * sequence and rejects overlong forms, surrogates, values above U+10FFFF, bad continuation bytes
 * and sequences cut off by the end of the text. Escaping turns each byte it cannot decode into
 * \xNN and moves on by one byte, so decoding resumes at the next byte.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstdio>

namespace qrvl {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid (RFC 3629).
size_t sequence_length(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  // The minimum check catches overlong forms: C0 80 decodes to 0, which is below 0x80, and ED A0
  // 80 decodes to U+D800, a surrogate.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = sequence_length(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

void append_escaped(std::string& out, std::string_view s, bool quoted) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequence_length(s, i, &cp);
    if (n == 0) {
      // Moves on one byte at a time: for "a", 0xFF, "b" the output is a\xFFb, and the byte after
      // the bad one is decoded afresh.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<uint8_t>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      case '"':
        out += quoted ? "\\\"" : "\"";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
}

}  // namespace

std::string escape_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, false);
  return out;
}

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  append_escaped(out, s, true);
  out += '"';
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  char32_t cp;
  size_t start = 0;
  while (start < s.size()) {
    size_t n = sequence_length(s, start, &cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = sequence_length(s, k, &cp);
    // A last character that does not decode, or whose sequence would end somewhere else, stops
    // trimming from the right, just as a non-space character does.
    if (n == 0 || k + n != end || !is_white_space(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

}  // namespace qrvl
