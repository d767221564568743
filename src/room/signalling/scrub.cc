/*
 * Redacts secrets from error texts. scrub_secrets first replaces each given secret literally, then
 * the value of every access_token query parameter. scrub_error applies that to an error's message
 * and each cause, and only then escapes them.
 */
#include "room/signalling/scrub.h"

#include <cctype>

#include "base/utf8.h"

namespace qrvl::room::signalling {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

void replace_all(std::string& text, std::string_view needle) {
  if (needle.empty()) return;
  // Searching resumes after the inserted marker. A secret "red" turns into "[redacted]", which
  // itself holds "red"; resuming at pos + 10 keeps the loop from matching its own output.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + kRedacted.size())) {
    text.replace(pos, needle.size(), kRedacted);
  }
}

bool ends_query_value(char c) {
  return c == '&' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         std::isspace(static_cast<unsigned char>(c));
}

// "access_token=VALUE" in any letter case.
void redact_query_tokens(std::string& text) {
  constexpr std::string_view kKey = "access_token=";
  size_t pos = 0;
  while (pos + kKey.size() <= text.size()) {
    bool match = true;
    for (size_t i = 0; i < kKey.size(); ++i) {
      // Only the text is lowered; kKey is already lower case, so "Access_Token=" matches too.
      if (std::tolower(static_cast<unsigned char>(text[pos + i])) != kKey[i]) {
        match = false;
        break;
      }
    }
    if (!match) {
      ++pos;
      continue;
    }
    const size_t start = pos + kKey.size();
    size_t end = start;
    while (end < text.size() && !ends_query_value(text[end])) ++end;
    // An empty value ("access_token=&x=1") is left as it is.
    if (end > start) text.replace(start, end - start, kRedacted);
    // Steps past the marker, or just past the key when nothing was replaced.
    pos = start + (end > start ? kRedacted.size() : 0);
  }
}

}  // namespace

std::string scrub_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) replace_all(text, s);
  redact_query_tokens(text);
  return text;
}

Error scrub_error(const Error& error, const std::vector<std::string>& secrets) {
  std::vector<std::string> causes;
  causes.reserve(error.causes().size());
  // Secrets first: escaping could change how one is written.
  for (const auto& c : error.causes()) causes.push_back(escape_text(scrub_secrets(c, secrets)));
  return Error(escape_text(scrub_secrets(error.message(), secrets)), std::move(causes));
}

}  // namespace qrvl::room::signalling
