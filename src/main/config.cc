/*
 * Reads the share configuration from the environment. LK_URL and LK_TOKEN go through require_env,
 * and the first failure stops loading; the numeric variables go through parse_number and take
 * their default when absent or malformed. QRVL_AUDIO is on only for the exact text "1".
 */
#include "main/config.h"

#include "base/utf8.h"

namespace qrvl::session {
namespace {

// The Russian word for "bytes" after the count `n`: 1 байт, 2 байта, 5 байт, 12 байт, 22 байта.
const char* bytes_word(size_t n) {
  // Traced: 12 has tens 12, giving "байт"; 22 has ones 2, giving "байта"; 111 has tens 11, giving
  // "байт".
  const size_t tens = n % 100, ones = n % 10;
  if (tens >= 11 && tens <= 14) return "байт";
  if (ones >= 2 && ones <= 4) return "байта";
  return "байт";
}

// Absent, non-text and non-numeric values all give `fallback`, so "30x" yields the default.
uint32_t number_or(const Env& e, const char* name, uint32_t fallback) {
  auto text = e.get_text(name);
  if (!text) return fallback;
  return parse_number(*text).value_or(fallback);
}

}  // namespace

std::optional<uint32_t> parse_number(std::string_view text) {
  // A lone "+" becomes empty and is rejected; leading zeros pass, so "007" gives 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value never overflows; "4294967296" fails on its
    // last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

Result<std::string> require_env(std::string_view name, const EnvLookup& lookup) {
  // A found value is returned as it is, even when empty.
  if (const auto* text = std::get_if<std::string>(&lookup)) return *text;
  std::string cause;
  if (const auto* bad = std::get_if<EnvNotUnicode>(&lookup)) {
    // The access token is a secret: only its length is shown.
    const size_t n = bad->raw.size();
    std::string shown = name == "LK_TOKEN" ? "<скрыто, " + std::to_string(n) + " " + bytes_word(n) + ">"
                                           : quote_text(bad->raw);
    cause = "environment variable was not valid unicode: " + shown;
  } else {
    cause = "environment variable not found";
  }
  return Error(std::string(name) + " не задан", {std::move(cause)});
}

Result<ShareConfig> load_config(const Env& e) {
  ShareConfig c;
  auto url = require_env("LK_URL", e.get("LK_URL"));
  if (!url.ok()) return std::move(url).error();
  c.url = std::move(url.value());
  auto token = require_env("LK_TOKEN", e.get("LK_TOKEN"));
  if (!token.ok()) return std::move(token).error();
  c.token = std::move(token.value());
  // Without QRVL_KIND the kind stays "screen".
  if (auto kind = e.get_text("QRVL_KIND")) c.kind = std::move(*kind);
  c.id = number_or(e, "QRVL_ID", 0);
  c.height = number_or(e, "QRVL_HEIGHT", 0);
  c.max_height = number_or(e, "QRVL_MAX_HEIGHT", DEFAULT_MAX_HEIGHT);
  c.fps = number_or(e, "QRVL_FPS", DEFAULT_FPS);
  c.audio = e.get_text("QRVL_AUDIO") == std::optional<std::string>("1");
  return c;
}

}  // namespace qrvl::session
