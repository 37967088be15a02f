/*
 * Runs tables of argument lists through the flag parser and compares the error text, the value of
 * each flag and the arguments left over. A Set binds four values to one FlagSet, and a case builds
 * a new one, so nothing carries over from the case before. The later tests look at what a failed
 * parse leaves behind, which declarations throw, how the error modes differ and how Quote escapes
 * text for messages.
 */
#include "pkg/botflag/botflag.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vireon::botflag {
namespace {

using Words = std::vector<std::string>;

// A set with the flags n (integer), v (boolean), s (text) and f (float), all at zero values.
struct Set {
  // The values stand before the set because it works through their addresses: members are
  // destroyed in reverse order, so the set goes first.
  Int64Value n;
  BoolValue v;
  StringValue s;
  Float64Value f;
  FlagSet set{"/cmd"};
  Set() {
    set.Var(&n, "n", "a number");
    set.Var(&v, "v", "a switch");
    set.Var(&s, "s", "a text");
    set.Var(&f, "f", "a float");
  }
};

TEST(BotflagTest, ParsesTheClassicSyntax) {
  struct Case {
    Words args;
    std::string error;  // "" for success
    std::string n, v, s, f;
    // What Args() should return. It is compared only on success and for "bad flag" errors, so the
    // empty list in the other failing rows states nothing.
    Words rest;
  };
  // Some rows worth tracing: "017" is octal, 1*8+7 = 15, while "08" has no octal reading and
  // fails. "0x1.8p1" is 1.5*2 = 3. A number out of range reports an error yet leaves the nearest
  // limit in the flag, such as 9223372036854775807 or +Inf. A boolean flag takes its value only
  // after "=", so "-v false" sets true and leaves "false" over, and parsing stops at the first
  // argument that is not a flag.
  const std::vector<Case> cases{
      {{"-n", "5"}, "", "5", "false", "", "0", {}},
      {{"-n=0x1F"}, "", "31", "false", "", "0", {}},
      {{"-n", "1_000"}, "", "1000", "false", "", "0", {}},
      {{"-n", "-0b101"}, "", "-5", "false", "", "0", {}},
      {{"-n", "0o17"}, "", "15", "false", "", "0", {}},
      {{"-n", "017"}, "", "15", "false", "", "0", {}},
      {{"-n", "08"}, "invalid value \"08\" for flag -n: parse error", "0", "false", "", "0", {}},
      {{"-n", "_1"}, "invalid value \"_1\" for flag -n: parse error", "0", "false", "", "0", {}},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error", "0", "false", "", "0", {}},
      {{"-n", "10_"}, "invalid value \"10_\" for flag -n: parse error", "0", "false", "", "0", {}},
      {{"-n", "0x_1f"}, "", "31", "false", "", "0", {}},
      {{"-n", "12345678901234567890"},
       "invalid value \"12345678901234567890\" for flag -n: value out of range", "9223372036854775807", "false", "",
       "0", {}},
      {{"-n", "-9223372036854775808"}, "", "-9223372036854775808", "false", "", "0", {}},
      {{"-n"}, "flag needs an argument: -n", "0", "false", "", "0", {}},
      {{"-v"}, "", "0", "true", "", "0", {}},
      {{"-v=false"}, "", "0", "false", "", "0", {}},
      {{"-v", "false"}, "", "0", "true", "", "0", {"false"}},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error", "0", "false", "", "0", {}},
      {{"--v"}, "", "0", "true", "", "0", {}},
      {{"---v"}, "bad flag syntax: ---v", "0", "false", "", "0", {"---v"}},
      {{"-=x"}, "bad flag syntax: -=x", "0", "false", "", "0", {"-=x"}},
      {{"-", "-v"}, "", "0", "false", "", "0", {"-", "-v"}},
      {{"--", "-v"}, "", "0", "false", "", "0", {"-v"}},
      {{"plain", "-v"}, "", "0", "false", "", "0", {"plain", "-v"}},
      {{"-x"}, "flag provided but not defined: -x", "0", "false", "", "0", {}},
      {{"-h"}, kErrHelp, "0", "false", "", "0", {}},
      {{"-help"}, kErrHelp, "0", "false", "", "0", {}},
      {{"-s", "-t"}, "", "0", "false", "-t", "0", {}},
      {{"-s=a=b"}, "", "0", "false", "a=b", "0", {}},
      {{"-n=5", "-n=6"}, "", "6", "false", "", "0", {}},
      {{"-f", "1e6"}, "", "0", "false", "", "1e+06", {}},
      {{"-f", "100000"}, "", "0", "false", "", "100000", {}},
      {{"-f", "0.0001"}, "", "0", "false", "", "0.0001", {}},
      {{"-f", "1.5e-7"}, "", "0", "false", "", "1.5e-07", {}},
      {{"-f", "-2.50"}, "", "0", "false", "", "-2.5", {}},
      {{"-f", "0x1.8p1"}, "", "0", "false", "", "3", {}},
      {{"-f", "1_0.5"}, "", "0", "false", "", "10.5", {}},
      {{"-f", "INF"}, "", "0", "false", "", "+Inf", {}},
      {{"-f", "-Infinity"}, "", "0", "false", "", "-Inf", {}},
      {{"-f", "nan"}, "", "0", "false", "", "NaN", {}},
      {{"-f", "0x1.8"}, "invalid value \"0x1.8\" for flag -f: parse error", "0", "false", "", "0", {}},
      {{"-f", "1e400"}, "invalid value \"1e400\" for flag -f: value out of range", "0", "false", "", "+Inf", {}},
      {{"-f", " 1"}, "invalid value \" 1\" for flag -f: parse error", "0", "false", "", "0", {}},
      {{"-f", "abc\x01\xff\"\\é"},
       "invalid value \"abc\\x01\\xff\\\"\\\\é\" for flag -f: parse error", "0", "false", "", "0", {}},
  };
  for (const auto& c : cases) {
    Set s;
    Status st = s.set.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error) << label;
    EXPECT_EQ(s.n.String(), c.n) << label;
    EXPECT_EQ(s.v.String(), c.v) << label;
    EXPECT_EQ(s.s.String(), c.s) << label;
    EXPECT_EQ(s.f.String(), c.f) << label;
    if (c.error.empty() || c.error.starts_with("bad flag")) {
      EXPECT_EQ(s.set.Args(), c.rest) << label;
    }
    // Holds for the failing rows too: Parsed tells that Parse was called, not that it succeeded.
    EXPECT_TRUE(s.set.Parsed());
  }
}

TEST(BotflagTest, FlagsParsedBeforeAFailureKeepTheirValues) {
  Set s;
  EXPECT_FALSE(s.set.Parse({"-v", "-n", "3", "-x"}).ok());
  EXPECT_TRUE(s.v.Get());
  EXPECT_EQ(s.n.Get(), 3);
  // Actual holds the flags that were set, here v and n; s and f keep their defaults and are not
  // counted.
  EXPECT_EQ(s.set.Actual().size(), 2u);
  // The default text was taken at declaration, so it stays "0" although n is now 3.
  EXPECT_EQ(s.set.Lookup("n")->DefValue, "0");
}

TEST(BotflagTest, MisusedDeclarationsThrow) {
  Int64Value n;
  FlagSet named("/report");
  named.Var(&n, "n", "");
  try {
    named.Var(&n, "n", "");
    // Reached only if Var did not throw; without it a missing exception would pass unnoticed.
    FAIL();
  } catch (const FlagPanic& e) {
    EXPECT_STREQ(e.what(), "/report flag redefined: n");
  }
  FlagSet anonymous("");
  anonymous.Var(&n, "n", "");
  EXPECT_THROW(anonymous.Var(&n, "n", ""), FlagPanic);
  try {
    anonymous.Var(&n, "-d", "");
    FAIL();
  } catch (const FlagPanic& e) {
    EXPECT_STREQ(e.what(), "flag \"-d\" begins with -");
  }
  try {
    anonymous.Var(&n, "a=b", "");
    FAIL();
  } catch (const FlagPanic& e) {
    EXPECT_STREQ(e.what(), "flag \"a=b\" contains =");
  }
  // Mode 2 raises the parse error instead of returning it.
  FlagSet panicky("p", kPanicOnError);
  panicky.Var(&n, "n", "");
  EXPECT_THROW((void)panicky.Parse({"-x"}), FlagPanic);
  FlagSet exiting("e", kExitOnError);
  exiting.Var(&n, "n", "");
  // The call returns to the test with the error, so in this mode Parse itself does not end the
  // process.
  EXPECT_EQ(exiting.Parse({"-x"}).message(), "flag provided but not defined: -x");
}

TEST(BotflagTest, QuoteEscapesWhatCannotBePrinted) {
  EXPECT_EQ(Quote("a\tb\n"), "\"a\\tb\\n\"");
  EXPECT_EQ(Quote("\x7f"), "\"\\x7f\"");
  // Both characters are valid UTF-8 but not printable, so they get four hex digits; a code point
  // above FFFF, as in the last check, gets eight.
  EXPECT_EQ(Quote("\u00ad\u2028"), "\"\\u00ad\\u2028\"");
  EXPECT_EQ(Quote("日本"), "\"日本\"");
  EXPECT_EQ(Quote("\xf3\xb0\x80\x80"), "\"\\U000f0000\"");
}

}  // namespace
}  // namespace vireon::botflag
