/*
 * Builds error messages that carry a chain of causes, and formats them as a report with the outer
 * message first and the causes below it.
 */
#include "base/error.h"

#include <cstdio>

namespace qrvl {

Error Error::from_code(uint32_t code, std::string_view description) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  // Example: code 5 with "Access denied" gives "Access denied (0x00000005)"; an empty description
  // gives just "0x00000005".
  Error e(description.empty() ? std::string(hex)
                              : std::string(description) + " (" + hex + ")");
  e.code_ = code;
  return e;
}

Error Error::wrap(std::string context) const& {
  Error copy = *this;
  return std::move(copy).wrap(std::move(context));
}

Error Error::wrap(std::string context) && {
  std::vector<std::string> causes;
  causes.reserve(causes_.size() + 1);
  // The old message becomes the first cause, ahead of its own causes, and the context becomes the
  // new message.
  causes.push_back(std::move(message_));
  for (auto& c : causes_) causes.push_back(std::move(c));
  return Error(std::move(context), std::move(causes));
}

namespace {

// Writes `text` with `first` in front of its first line and `rest` in front of every further line.
void append_indented(std::string& out, const std::string& text, const std::string& first,
                     const std::string& rest) {
  out += first;
  for (char c : text) {
    out += c;
    if (c == '\n') out += rest;
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  std::string out = "Error: " + error.message();
  const auto& causes = error.causes();
  if (!causes.empty()) {
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
      out += '\n';
      append_indented(out, causes[0], "    ", "    ");
    } else {
      for (size_t i = 0; i < causes.size(); ++i) {
        char num[32];
        // Each number is right-aligned in five columns and followed by ": ", seven characters in
        // all. That is why later lines of a cause are indented by seven spaces, to line up with
        // its text.
        std::snprintf(num, sizeof num, "%5zu: ", i);
        out += '\n';
        append_indented(out, causes[i], num, "       ");
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace qrvl
