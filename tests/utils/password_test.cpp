#include "utils/password.h"

#include <gtest/gtest.h>

namespace vireon::utils {
namespace {

TEST(CheckPasswordLeverTest, RulesInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"aB1!x", ""},                     // exactly 5 bytes with every class
      {"aB1!xaB1!xaB1!xaB1!x", ""},      // 20 bytes
      {"aB1!", "password length need at least 5"},
      {"", "password length need at least 5"},
      {"aB1!xaB1!xaB1!xaB1!xa", ""},     // passphrases are longer than 20
      {"correct Horse battery staple #1 " + std::string(96, 'x'), ""},  // 128 bytes
      {"correct Horse battery staple #1 " + std::string(97, 'x'), "password length need at most 128"},
      {"abcDE!", "password need number"},
      {"ABC1!", "password need a-z"},
      {"abc1!", "password need A-Z"},
      {"abcD1", "password need special symbol"},
      {"abcD1-=", "password need special symbol"},  // not among the 14 symbols
      {"abD1|", ""},
      {"abD1_", ""},
      {"abD1~", ""},
  };
  for (const auto& [password, message] : cases) {
    EXPECT_EQ(CheckPasswordLever(password).message(), message) << password;
    EXPECT_EQ(CheckPasswordLever(password).ok(), message.empty()) << password;
  }
  // Lengths count bytes: three two-byte letters make 6.
  EXPECT_EQ(CheckPasswordLever("\xc3\xa9\xc3\xa9\xc3\xa9").message(), "password need number");
}

}  // namespace
}  // namespace vireon::utils
