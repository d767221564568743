/*
 * Checks how format_error_report lays out an Error: a message with no cause is one line, a single
 * cause is indented four spaces with each of its lines indented the same, and several causes are
 * numbered from 0 with continuation lines lined up under the text. A wrapped error puts the new
 * message on top and pushes the old message ahead of its causes.
 */
#include <gtest/gtest.h>

#include "base/error.h"

namespace qrvl {
namespace {

TEST(ErrorReport, Formats) {
  struct Case {
    const char* name;
    Error error;
    std::string report;
  };
  const Case cases[] = {
      {"no cause", Error("boom"), "Error: boom\n"},
      {"missing variable", Error("LK_URL не задан", {"environment variable not found"}),
       "Error: LK_URL не задан\n\nCaused by:\n    environment variable not found\n"},
      {"one multi-line cause", Error("top", {"first\nsecond"}),
       "Error: top\n\nCaused by:\n    first\n    second\n"},
      {"two causes", Error("top", {"a", "b"}), "Error: top\n\nCaused by:\n    0: a\n    1: b\n"},
      {"two multi-line causes", Error("top", {"a\nb", "c\nd"}),
       "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n       d\n"},
      {"wrapped room error",
       Error("engine: signal failed", {"connection refused"}).wrap("подключение к LiveKit не удалось"),
       "Error: подключение к LiveKit не удалось\n\nCaused by:\n    0: engine: signal failed\n"
       "    1: connection refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_error_report(c.error), c.report);
  }
}

TEST(ErrorReport, CauseNumbersAreRightAlignedInFiveColumns) {
  std::vector<std::string> causes(11, "x");
  std::string r = format_error_report(Error("top", causes));
  // With 11 causes, index 9 takes four spaces of padding and index 10 takes three, so both end in
  // the fifth column before the colon.
  EXPECT_NE(r.find("\n    9: x\n   10: x\n"), std::string::npos);
}

}  // namespace
}  // namespace qrvl
