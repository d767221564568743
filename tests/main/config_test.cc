/*
 * Checks load_config against an in-memory map of variables: defaults, the rule for numeric fields,
 * kind and audio parsing, case-sensitive names, and the reports for missing or non-UTF-8 required
 * variables. with() lays extra variables over the required pair, so each case changes just one
 * variable.
 */
#include <gtest/gtest.h>

#include "main/config.h"

namespace qrvl::session {
namespace {

// The two variables load_config needs in order to succeed.
const std::map<std::string, std::string> kRequired = {{"LK_URL", "ws://127.0.0.1:7880"}, {"LK_TOKEN", "tok"}};

// An extra entry replaces a required one with the same name, because all[k] assigns.
MapEnv with(std::map<std::string, std::string> extra) {
  auto all = kRequired;
  for (auto& [k, v] : extra) all[k] = v;
  return MapEnv(all);
}

TEST(LoadConfig, DefaultsWhenOnlyTheRequiredVariablesAreSet) {
  auto c = load_config(MapEnv(kRequired));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->url, "ws://127.0.0.1:7880");
  EXPECT_EQ(c->token, "tok");
  EXPECT_EQ(c->kind, "screen");
  EXPECT_EQ(c->id, 0u);
  EXPECT_EQ(c->height, 0u);
  EXPECT_EQ(c->max_height, 1080u);
  EXPECT_EQ(c->fps, 30u);
  EXPECT_FALSE(c->audio);
}

// field is a pointer to member, so one table covers several ShareConfig fields.
struct FieldCase {
  const char* variable;
  std::string value;
  uint32_t ShareConfig::*field;
  uint32_t expected;
};

// Only ASCII decimal digits with at most one leading plus are taken, and leading zeros of any
// length are allowed. Any other value, and any value above 4294967295, leaves the field at its
// default: 30 for fps, 1080 for max height, and 0 for height and id.
TEST(LoadConfig, NumberRule) {
  const FieldCase cases[] = {
      {"QRVL_FPS", "0", &ShareConfig::fps, 0},
      {"QRVL_FPS", "+15", &ShareConfig::fps, 15},
      {"QRVL_FPS", " 15", &ShareConfig::fps, 30},
      {"QRVL_FPS", "15 ", &ShareConfig::fps, 30},
      {"QRVL_FPS", "", &ShareConfig::fps, 30},
      {"QRVL_FPS", "+", &ShareConfig::fps, 30},
      {"QRVL_FPS", "++5", &ShareConfig::fps, 30},
      {"QRVL_FPS", "-0", &ShareConfig::fps, 30},
      {"QRVL_FPS", "1e3", &ShareConfig::fps, 30},
      {"QRVL_FPS", "\xff", &ShareConfig::fps, 30},
      {"QRVL_FPS", "\xd9\xa3", &ShareConfig::fps, 30},  // ARABIC-INDIC DIGIT THREE is not a digit here
      {"QRVL_MAX_HEIGHT", "720p", &ShareConfig::max_height, 1080},
      {"QRVL_MAX_HEIGHT", "007", &ShareConfig::max_height, 7},
      {"QRVL_MAX_HEIGHT", "0", &ShareConfig::max_height, 0},
      {"QRVL_HEIGHT", "4294967295", &ShareConfig::height, 4294967295u},
      {"QRVL_HEIGHT", "4294967296", &ShareConfig::height, 0},
      {"QRVL_HEIGHT", "99999999999999999999", &ShareConfig::height, 0},
      {"QRVL_HEIGHT", "00000000000000000000720", &ShareConfig::height, 720},
      {"QRVL_ID", "123456", &ShareConfig::id, 123456},
      {"QRVL_ID", "0x10", &ShareConfig::id, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=\"" + c.value + "\"");
    auto cfg = load_config(with({{c.variable, c.value}}));
    ASSERT_TRUE(cfg.ok());
    EXPECT_EQ(cfg.value().*c.field, c.expected);
  }
}

// QRVL_KIND accepts any text, even an empty one, but a value that is not valid text falls back to
// "screen". Audio is on only for exactly "1".
TEST(LoadConfig, KindAndAudio) {
  EXPECT_EQ(load_config(with({{"QRVL_KIND", ""}}))->kind, "");
  EXPECT_EQ(load_config(with({{"QRVL_KIND", "window"}}))->kind, "window");
  EXPECT_EQ(load_config(with({{"QRVL_KIND", "\xc3"}}))->kind, "screen");
  EXPECT_TRUE(load_config(with({{"QRVL_AUDIO", "1"}}))->audio);
  for (const char* off : {"yes", "true", "01", " 1", "1 ", "", "0"}) {
    SCOPED_TRACE(off);
    EXPECT_FALSE(load_config(with({{"QRVL_AUDIO", off}}))->audio);
  }
}

TEST(LoadConfig, NamesAreCaseSensitive) {
  // The lower-case names are ignored, so lk_url does not replace the LK_URL from kRequired and fps
  // stays at 30.
  auto c = load_config(with({{"qrvl_fps", "5"}, {"lk_url", "x"}}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->fps, 30u);
  auto missing = load_config(MapEnv({{"lk_url", "x"}, {"LK_TOKEN", "t"}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "LK_URL не задан");
}

struct RequiredCase {
  const char* name;
  std::map<std::string, std::string> vars;
  std::string message;
  std::string cause;
};

// Only the first missing variable is reported, LK_URL before LK_TOKEN, and each error carries
// exactly one cause. A bad URL is echoed quoted and escaped, while a bad token shows only its byte
// count.
TEST(LoadConfig, RequiredVariables) {
  const RequiredCase cases[] = {
      {"both missing names LK_URL only", {}, "LK_URL не задан", "environment variable not found"},
      {"token missing", {{"LK_URL", "ws://x"}}, "LK_TOKEN не задан", "environment variable not found"},
      {"url not UTF-8 is echoed escaped",
       {{"LK_URL", "ws://a\xff\"b\\c\n"}, {"LK_TOKEN", "t"}},
       "LK_URL не задан",
       "environment variable was not valid unicode: \"ws://a\\xFF\\\"b\\\\c\\n\""},
      {"url keeps valid non-ASCII text", {{"LK_URL", "ж\xe2\x82"}, {"LK_TOKEN", "t"}}, "LK_URL не задан",
       "environment variable was not valid unicode: \"ж\\xE2\\x82\""},
      {"url control characters, C1 ones included, never reach the terminal",
       {{"LK_URL", "\x1b]0;T\x07\xc2\x9b" "2J\x7f\xff"}, {"LK_TOKEN", "t"}},
       "LK_URL не задан",
       "environment variable was not valid unicode: \"\\u{1b}]0;T\\u{7}\\u{9b}2J\\u{7f}\\xFF\""},
      {"token not UTF-8 is never shown",
       {{"LK_URL", "ws://x"}, {"LK_TOKEN", "secret\xff"}},
       "LK_TOKEN не задан",
       "environment variable was not valid unicode: <скрыто, 7 байт>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = load_config(MapEnv(c.vars));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_EQ(r.error().causes()[0], c.cause);
  }
}

// Counts ending in 2 to 4, except 12 to 14, take "байта", as in 22 and 123. All other counts take
// "байт", as in 1, 11, 21 and 111.
TEST(LoadConfig, HiddenTokenLengthTakesTheRussianPlural) {
  const std::pair<size_t, const char*> cases[] = {
      {1, "1 байт"},   {2, "2 байта"},   {4, "4 байта"},   {5, "5 байт"},     {11, "11 байт"},
      {12, "12 байт"}, {14, "14 байт"},  {21, "21 байт"},  {22, "22 байта"},  {100, "100 байт"},
      {111, "111 байт"}, {112, "112 байт"}, {123, "123 байта"}, {1001, "1001 байт"},
  };
  for (const auto& [n, shown] : cases) {
    SCOPED_TRACE(n);
    // require_env is called directly with n bytes of 0xff, so the count shown is the raw byte
    // length.
    auto r = require_env("LK_TOKEN", EnvNotUnicode{std::string(n, '\xff')});
    ASSERT_FALSE(r.ok());
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_EQ(r.error().causes()[0], std::string("environment variable was not valid unicode: <скрыто, ") + shown + ">");
  }
}

// Only presence is checked: empty values for both required variables still load.
TEST(LoadConfig, EmptyUrlCountsAsPresent) {
  auto c = load_config(MapEnv({{"LK_URL", ""}, {"LK_TOKEN", ""}}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->url, "");
}

}  // namespace
}  // namespace qrvl::session
