#pragma once
// Environment lookups go through one accessor so tests can pass a map.

#include <map>
#include <optional>
#include <string>
#include <variant>

namespace qrvl {

struct EnvNotPresent {};
struct EnvNotUnicode {
  std::string raw;  // the value's bytes, not valid UTF-8
};
using EnvLookup = std::variant<std::string, EnvNotPresent, EnvNotUnicode>;

class Env {
 public:
  virtual ~Env() = default;
  virtual EnvLookup get(const std::string& name) const = 0;

  // The value when present and valid UTF-8.
  std::optional<std::string> get_text(const std::string& name) const;
};

// The process environment (names are case-sensitive).
class ProcessEnv final : public Env {
 public:
  EnvLookup get(const std::string& name) const override;
};

// A fixed map of values (bytes as given; invalid UTF-8 is reported as such).
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  EnvLookup get(const std::string& name) const override;

 private:
  std::map<std::string, std::string> values_;
};

// The environment used by the program; tests may install their own (not owned; must outlive use).
const Env& env();
void set_env_for_testing(const Env* env);

}  // namespace qrvl
