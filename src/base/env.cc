/*
 * Backs environment lookups with the process environment or an installed test map, and reports
 * each value as text, as absent, or as raw bytes that are not valid UTF-8.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/utf8.h"

namespace qrvl {
namespace {

const Env* g_env = nullptr;

EnvLookup classify(std::string value) {
  if (!is_valid_utf8(value)) return EnvNotUnicode{std::move(value)};
  return value;
}

}  // namespace

std::optional<std::string> Env::get_text(const std::string& name) const {
  EnvLookup v = get(name);
  // Absent values and non-UTF-8 values both come out empty here.
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return std::nullopt;
}

EnvLookup ProcessEnv::get(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return EnvNotPresent{};
  return classify(v);
}

EnvLookup MapEnv::get(const std::string& name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return EnvNotPresent{};
  return classify(it->second);
}

const Env& env() {
  static const ProcessEnv process_env;
  // Passing null to set_env_for_testing goes back to the process environment.
  return g_env != nullptr ? *g_env : process_env;
}

void set_env_for_testing(const Env* e) { g_env = e; }

}  // namespace qrvl
