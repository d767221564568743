#pragma once
// The configuration read once at start from the environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace qrvl::session {

inline constexpr uint32_t DEFAULT_MAX_HEIGHT = 1080;
inline constexpr uint32_t DEFAULT_FPS = 30;

struct ShareConfig {
  std::string url;
  std::string token;
  std::string kind = "screen";
  uint32_t id = 0;
  uint32_t height = 0;
  uint32_t max_height = DEFAULT_MAX_HEIGHT;
  uint32_t fps = DEFAULT_FPS;
  bool audio = false;
};

// An unsigned 32-bit decimal: an optional single "+", then digits only, nothing trimmed.
std::optional<uint32_t> parse_number(std::string_view text);

// The variable's text, or "{name} не задан" over the lookup failure. The value of LK_TOKEN is never
// echoed, not even when it is not valid UTF-8.
Result<std::string> require_env(std::string_view name, const EnvLookup& lookup);

// Reads LK_URL, LK_TOKEN (both required), QRVL_KIND, QRVL_ID, QRVL_HEIGHT, QRVL_MAX_HEIGHT,
// QRVL_FPS and QRVL_AUDIO; any other missing or invalid value takes its default silently.
Result<ShareConfig> load_config(const Env& environment = env());

}  // namespace qrvl::session
