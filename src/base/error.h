#pragma once
// One error type for the whole program: a message plus an ordered chain of causes
// (outermost first). Wrapping pushes the old message onto the chain.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qrvl {

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // A failed platform call: "description (0xXXXXXXXX)", or the code alone when there is no description.
  static Error from_code(uint32_t code, std::string_view description);

  const std::string& message() const { return message_; }
  // Outermost first; each entry is the text of one cause (may span several lines).
  const std::vector<std::string>& causes() const { return causes_; }
  std::optional<uint32_t> code() const { return code_; }

  // A new error whose message is `context` and whose first cause is this error.
  Error wrap(std::string context) const&;
  Error wrap(std::string context) &&;

  // The "{}" of status lines: the message alone.
  const std::string& to_string() const { return message_; }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<uint32_t> code_;
};

// The "Error: " report: message, then "\n\nCaused by:" and the causes, ending with a line feed.
std::string format_error_report(const Error& error);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

// Explicitly drops a result whose failure does not matter to the caller.
template <class T>
inline void ignore_result(const Result<T>&) {}

}  // namespace qrvl
