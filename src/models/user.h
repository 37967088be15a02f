#pragma once
// User accounts (table "user"), the salted password check with its per-host throttle, and
// the table "session" of the web framework.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vireon::models {

struct User {
  int64_t Id = 0;
  std::string Name;
  std::string Nickname;
  std::string Role;
  std::string Tel;
  std::string Email;
  std::string Password;  // hash, see PasswordHash
  bool Enabled = false;
  std::string WxworkId;
  std::string TelegramId;
  std::string DingtalkId;
  std::string GithubId;
  std::string Dept;
  std::string Logo;
  std::string Remark;
  std::string CreateAt;
  std::string UpdateAt;
};

struct UserPage {
  std::vector<User> users;
  int64_t total = 0;
};

// The built-in administrator that start-up creates: the one account that administers accounts.
inline constexpr std::string_view kAdministratorName = "vireon";

inline constexpr std::string_view kTooManyFailuresHour =
    "too many failures, please try again after an hour";
inline constexpr std::string_view kTooManyFailuresMonth =
    "too many failures, please try again after 30 days";
inline constexpr std::string_view kInvalidUserOrPassword = "invalid user or password not right";

inline constexpr std::string_view kInvalidUserName =
    "invalid username: it must not be empty nor digits only nor contain \"#\", \"/\", \"..\", "
    "white space or control characters";

// The one rule for account administration: the built-in administrator's name, and no other.
bool IsAdministrator(std::string_view name);
// Names become folder names, queue-element parts and key parts: no "#", "/", "..", white
// space (Unicode's included) or control characters, and not empty; nor digits only, which
// the numeric accounts' folders ("space/<id>") are named by.
bool ValidUserName(std::string_view name);

// Declares "user" and "session" with the model registry.
Status RegisterUserModels();

// The stored form of a password: MD5 hex of the Salt setting followed by the password.
std::string PasswordHash(std::string_view password);

// Creates the built-in administrator at first start; answers its id, or 0 when it existed.
int64_t InitAdministratorPwd();

// address: host and port as the HTTP server reports them; the throttle counts per host.
Status CheckPassword(const std::string& name, const std::string& password,
                     const std::string& address);
Status CheckUserPasswordValid(const std::string& name, const std::string& password);
// Refuses a name that ValidUserName refuses.
Status CreateUser(const std::string& name, const std::string& password,
                  const std::string& telegram_id);
// Without a Telegram id only the password changes; no user of that name is no error.
Status UpdatePassword(const std::string& name, const std::string& password,
                      const std::optional<std::string>& telegram_id);
// The new id, or 0 when an existing user of that name was updated. A new account's name must
// pass ValidUserName, and the administrator's account is never taken over.
Result<int64_t> AddOrUpdateUser(const User& user);
Result<User> GetUser(const std::string& name);
// Whether the account of that name is enabled (NotFound without one): the one column the
// gate reads at every request.
Result<bool> UserEnabled(const std::string& name);
Result<User> GetUserById(int64_t id);
Result<User> GetUserByTelegramId(const std::string& telegram_id);
Result<UserPage> GetUserList(const std::string& keyword, int64_t limit, int64_t offset);
Status EnableUser(const User& user);
// The built-in administrator is never deleted.
Status DeleteUser(const std::vector<int64_t>& ids);
std::vector<std::string> GetTelegramIdsByNames(const std::vector<std::string>& names);

// The caller's host: the address without its port ("[::1]:80" gives "::1").
std::string HostOfAddress(const std::string& address);

}  // namespace vireon::models
