/*
 * Checks the length first and then one character class after another, stopping at the first
 * failure, so a password with several faults reports just the earliest.
 */
#include "utils/password.h"

#include <algorithm>

namespace vireon::utils {

Status CheckPasswordLever(std::string_view password) {
  auto has = [&](auto pred) { return std::any_of(password.begin(), password.end(), pred); };
  // Bytes of non-ASCII characters fall outside these ranges: they count towards the length but
  // meet no class.
  auto in = [](char lo, char hi) { return [=](char c) { return c >= lo && c <= hi; }; };
  constexpr std::string_view kSymbols = "!@#~$%^&*()+|_";
  if (password.size() < 5) return Status::Error("password length need at least 5");
  // Long enough for passphrases; the bound only keeps a slow hash of huge texts away.
  if (password.size() > kMaxPasswordBytes) return Status::Error("password length need at most 128");
  if (!has(in('0', '9'))) return Status::Error("password need number");
  if (!has(in('a', 'z'))) return Status::Error("password need a-z");
  if (!has(in('A', 'Z'))) return Status::Error("password need A-Z");
  // "Abc1!" passes with exactly 5 bytes; "Abc1-" fails here, as '-' is not in kSymbols.
  if (!has([&](char c) { return kSymbols.find(c) != std::string_view::npos; })) {
    return Status::Error("password need special symbol");
  }
  return {};
}

}  // namespace vireon::utils
