/*
 * Checks two text predicates, one for variable names and one for number texts, against lists of
 * accepted and refused inputs.
 */
#include "controllers/variable_controller.h"

#include <gtest/gtest.h>

namespace vireon::controllers {
namespace {

TEST(VariableNameTest, ALetterOrUnderscoreThenWordCharacters) {
  for (const char* ok : {"_1", "a1b", "ab", "__", "Var_2"})
    EXPECT_TRUE(ValidVariableName(ok)) << ok;
  // A lone "a" fails because a name needs two characters; the last entry holds non-ASCII letters
  // in UTF-8.
  for (const char* bad : {"a", "1a", "a-b", "", "ab ", " ab", "a.b", "\xc3\xa9t\xc3\xa9"}) {
    EXPECT_FALSE(ValidVariableName(bad)) << bad;
  }
}

TEST(NumberTextTest, DecimalHexadecimalAndTheSpecialValues) {
  // Underflow passes (1e-400) but overflow does not (1e400), and hexadecimal needs a "p" exponent.
  for (const char* ok : {"1e3", "-0.5", "+2", ".5", "5.", "1E-7", "0x1p-2", "0X1.8P3", "NaN", "nan",
                         "Inf", "-inf", "+Infinity", "INFINITY", "1e-400"}) {
    EXPECT_TRUE(IsNumberText(ok)) << ok;
  }
  for (const char* bad : {"abc", "", "1e", " 1", "1 ", "0x1", "nan(1)", "+nan", "1e400", "-1e400",
                          "1,5", "1_000", "--1", "0x", "."}) {
    EXPECT_FALSE(IsNumberText(bad)) << bad;
  }
}

}  // namespace
}  // namespace vireon::controllers
