#pragma once
// User accounts (table "user"), the password check with its per-host throttle, what a
// session holds of its account, and the table "session" of the web framework.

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
  std::string Password;        // the old unsalted form (LegacyPasswordHash), "" once replaced
  std::string PasswordDigest;  // the salted slow form (NewPasswordDigest), "" before it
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
  // Drawn anew when the password changes: a session signed in under another stamp has ended.
  std::string SessionStamp;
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

// The old stored form: MD5 hex of the Salt setting followed by the password. Still verified
// (once, at the sign-in that replaces it), never written.
std::string LegacyPasswordHash(std::string_view password);
// The stored form: "pbkdf2_sha256$<iterations>$<salt>$<key>", salt and key in base64, the salt
// 16 random bytes of its own.
inline constexpr int kPasswordIterations = 310000;
std::string NewPasswordDigest(std::string_view password);
// The same with a given salt and count (the stored form is read back by them).
std::string PasswordDigestWith(std::string_view password, std::string_view salt, int iterations);
// Whether the password is the account's, in either stored form.
bool PasswordMatches(const User& user, std::string_view password);
// Whether the account still has the initial password of the setting InitPassword; the answer
// for one stored form is kept, so asking at every page costs one derivation per form.
bool HasInitialPassword(const User& user);

// What a session holds of its account, under these keys: the name, the id and the account's
// session stamp at the sign-in. A session whose id or stamp is not the account's has ended
// (the account was deleted, a new one took its name, or the password changed).
inline constexpr std::string_view kSessionUser = "user";
inline constexpr std::string_view kSessionUserId = "uid";
inline constexpr std::string_view kSessionStamp = "stamp";
// The stamp of the account, drawn and stored first when it has none (an account from before).
Result<std::string> SessionStampOf(const User& user);
// What the gate reads at every request: id, enabled flag and stamp of the account of that
// name (NotFound without one).
struct SessionAccount {
  int64_t id = 0;
  bool enabled = false;
  std::string stamp;
};
Result<SessionAccount> GetSessionAccount(const std::string& name);

// A deleted account leaves its workflows, runs, credentials, variables and files under its
// name; no new account may take that name while any remain. The text a refusal answers:
inline constexpr std::string_view kNameHoldsData =
    "this username still owns the data of a deleted account, please use another";
// Whether any table with a "user" column has a row of that name, or the name's file space
// holds anything.
Result<bool> NameHoldsData(const std::string& name);

// Creates the built-in administrator at first start; answers its id, or 0 when it existed.
int64_t InitAdministratorPwd();

// address: host and port as the HTTP server reports them; the throttle counts per host.
Status CheckPassword(const std::string& name, const std::string& password,
                     const std::string& address);
Status CheckUserPasswordValid(const std::string& name, const std::string& password);
// Refuses a name that ValidUserName refuses, and one that NameHoldsData.
Status CreateUser(const std::string& name, const std::string& password,
                  const std::string& telegram_id);
// Without a Telegram id only the password changes; no user of that name is no error. Every
// session of the account ends (a new session stamp).
Status UpdatePassword(const std::string& name, const std::string& password,
                      const std::optional<std::string>& telegram_id);
// The new id, or 0 when an existing user of that name was updated. A new account's name must
// pass ValidUserName and hold no data (NameHoldsData), and the administrator's account is
// never taken over.
Result<int64_t> AddOrUpdateUser(const User& user);
Result<User> GetUser(const std::string& name);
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
