/*
 * Reads and writes the account rows of the `user` table and decides whether a name and password
 * may sign in. Lookups of a full account share one column list and one row mapping; an insert
 * fills the digest and session stamp, while the general update leaves both alone. A sign-in passes
 * the per-host failure counters, then the account query, then the password comparison, and only a
 * failed attempt goes back to the counters. These live in Redis when a pool exists, else in the
 * memory cache of the process. The test whether a name still owns data walks the model registry,
 * so it sees only the tables registered before it runs.
 */
#include "models/user.h"

#include "models/store_common.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "env/settings.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/cache.h"
#include "utils/crypto.h"
#include "models/user_space.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"

namespace vireon::models {
namespace {

using storage::Param;
using storage::Row;

// Shared by QueryUser and GetUserList. UserFromRow reads the result by column name, so a column it
// reads has to be in this list too.
constexpr std::string_view kUserColumns =
    "id, name, nickname, role, tel, email, password, enabled, wxwork_id, telegram_id, "
    "dingtalk_id, github_id, dept, logo, remark, create_at, update_at, password_hash, session_stamp";

User UserFromRow(const Row& r) {
  User u;
  u.Id = r.Int("id");
  u.Name = r.Text("name");
  u.Nickname = r.Text("nickname");
  u.Role = r.Text("role");
  u.Tel = r.Text("tel");
  u.Email = r.Text("email");
  u.Password = r.Text("password");
  u.Enabled = r.Int("enabled") != 0;
  u.WxworkId = r.Text("wxwork_id");
  u.TelegramId = r.Text("telegram_id");
  u.DingtalkId = r.Text("dingtalk_id");
  u.GithubId = r.Text("github_id");
  u.Dept = r.Text("dept");
  u.Logo = r.Text("logo");
  u.Remark = r.Text("remark");
  u.CreateAt = r.Text("create_at");
  u.UpdateAt = r.Text("update_at");
  u.PasswordDigest = r.Text("password_hash");
  u.SessionStamp = r.Text("session_stamp");
  return u;
}

// `where` is pasted into the SQL text, so it must be fixed text with "?" marks, and values travel
// in `params`. Callers rely on the status to tell a missing row (IsNotFound) from a failed query.
Result<User> QueryUser(std::string_view where, const std::vector<Param>& params) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(std::string("SELECT ") + std::string(kUserColumns) +
                                 " FROM `user` WHERE " + std::string(where) + " LIMIT 1",
                             params);
  if (!row.ok()) return row.status();
  return UserFromRow(*row);
}

// 32 random hex digits.
std::string NewUserSessionStamp() {
  std::string bytes(16, '\0');
  utils::RandomBytes(bytes.data(), bytes.size());
  return utils::HexEncode(bytes);
}

// The values follow the column list by position, 18 of each. One clock reading fills both time
// columns, so they are equal on a new row, and the caller's CreateAt and UpdateAt are ignored. An
// empty stamp is replaced by a fresh one, which spares a new account the late drawing in
// SessionStampOf.
Result<int64_t> InsertUser(const User& u) {
  auto db = Db();
  if (!db.ok()) return db.status();
  std::string now = NowText();
  auto r = (*db)->Exec(
      "INSERT INTO `user` (name, nickname, role, tel, email, password, enabled, wxwork_id, "
      "telegram_id, dingtalk_id, github_id, dept, logo, remark, create_at, update_at, password_hash, "
      "session_stamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {u.Name, u.Nickname, u.Role, u.Tel, u.Email, u.Password, u.Enabled, u.WxworkId,
       u.TelegramId, u.DingtalkId, u.GithubId, u.Dept, u.Logo, u.Remark, now, now, u.PasswordDigest,
       u.SessionStamp.empty() ? NewUserSessionStamp() : u.SessionStamp});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

// Writes every column but id, create_at and the password and stamp columns (which change
// only with the password).
Status WriteUser(const User& u) {
  auto db = Db();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec("UPDATE `user` SET name=?, nickname=?, role=?, tel=?, email=?, password=?, "
             "enabled=?, wxwork_id=?, telegram_id=?, dingtalk_id=?, github_id=?, dept=?, "
             "logo=?, remark=?, update_at=? WHERE id=?",
             {u.Name, u.Nickname, u.Role, u.Tel, u.Email, u.Password, u.Enabled, u.WxworkId,
              u.TelegramId, u.DingtalkId, u.GithubId, u.Dept, u.Logo, u.Remark, NowText(), u.Id})
      .status();
}

// ---- login throttle counters --------------------------------------------------------

constexpr int64_t kLevel1Seconds = 600;
// One day, against ten minutes (600 s) for the first level. Incrementing does not extend a
// counter's life, so a window runs from the failure that created the counter.
constexpr int64_t kLevel2Seconds = 86400;
constexpr int64_t kLevel1RefuseSeconds = 3600;
// 30 * 86400 s, the 30 days of kTooManyFailuresMonth, as 3600 s is the hour of
// kTooManyFailuresHour.
constexpr int64_t kLevel2RefuseSeconds = 2592000;

// Three states: a value, neither field (the key is missing, the normal start of a count), or an
// error. CheckPassword starts a missing counter at zero but answers an unreadable one with an
// error, so the two must stay apart.
struct Counter {
  std::optional<int64_t> value;  // nullopt: missing
  Status error;                  // a read error other than a missing key
};

// In process a counter is a shared integer, so incrementing keeps its expiry.
using MemoryCounter = std::shared_ptr<std::atomic<int64_t>>;

// One phase of the check: Redis over one borrowed connection, else the in-process store.
class LoginCounters {
 public:
  // The connection is held as long as the object lives, which is why CheckPassword gives its first
  // phase a block of its own: nothing stays borrowed during the slow password derivation.
  LoginCounters() {
    if (auto pool = utils::RdsPool()) redis_.emplace(pool->Borrow());
  }

  // Text in Redis that std::stoll rejects is an error, not a missing key, so it is not silently
  // restarted at zero. In the memory cache an entry of another type does count as missing.
  Counter Read(const std::string& key) {
    if (redis_) {
      auto r = redis_->Command({"GET", key});
      if (!r.ok()) return {std::nullopt, r.status()};
      if (r->IsNil()) return {};
      try {
        return {std::stoll(r->str), {}};
      } catch (...) {
        return {std::nullopt, Status::Error("strconv: invalid counter")};
      }
    }
    auto v = utils::MemoryCacheGet(key);
    if (!v) return {};
    if (auto* c = std::any_cast<MemoryCounter>(&*v)) return {(*c)->load(), {}};
    return {};
  }

  // Value and expiry go in one command, so the key cannot be left without an expiry between two
  // steps. A failed write is only logged and does not change the answer to the sign-in.
  void Set(const std::string& key, int64_t value, int64_t seconds) {
    if (redis_) {
      auto r = redis_->Command({"SET", key, std::to_string(value), "EX", std::to_string(seconds)});
      if (!r.ok()) log::Error("CheckPassword=>set counter:", r.status());
      return;
    }
    utils::MemoryCacheSet(key, std::make_shared<std::atomic<int64_t>>(value), seconds);
  }

  // Redis INCR keeps the remaining life of a key but creates a missing one without any expiry, so
  // CheckPassword sets missing counters first. In memory the shared integer is raised in place,
  // and a missing key stays missing.
  void Incr(const std::string& key) {
    if (redis_) {
      auto r = redis_->Command({"INCR", key});
      if (!r.ok()) log::Error("CheckPassword=>incr counter:", r.status());
      return;
    }
    if (auto v = utils::MemoryCacheGet(key)) {
      if (auto* c = std::any_cast<MemoryCounter>(&*v)) ++**c;
    }
  }

 private:
  // Empty means the memory cache. The choice is made once, in the constructor, so one phase never
  // mixes the two stores.
  std::optional<utils::RedisHandle> redis_;
};

}  // namespace

Status RegisterUserModels() {
  using namespace storage;
  // The empty default lets an insert leave these columns out without producing NULL.
  auto text100 = [](const char* name) { return Varchar(name, 100).Default(""); };
  Status s = RegisterModel(Model(
      "user",
      {BigInt("id").AutoIncrement(), text100("name"), text100("nickname"), text100("role"),
       text100("tel"), text100("email"), Varchar("password", 32).Default(""),
       Bool("enabled").Default("0"), text100("wxwork_id"), text100("telegram_id"),
       text100("dingtalk_id"), text100("github_id"), text100("dept"),
       Varchar("logo", 255).Default(""), Varchar("remark", 1000).Default(""),
       Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow(),
       // Added beside "password", whose 32 characters hold only the old form.
       Varchar("password_hash", 255).Default(""), Varchar("session_stamp", 64).Default("")},
      {Key({"name"}), Key({"nickname"}), Key({"role"}), Key({"tel"}), Key({"email"}),
       Key({"enabled"}), Key({"wxwork_id"}), Key({"telegram_id"}), Key({"dingtalk_id"}),
       Key({"github_id"}), Key({"dept"}), Key({"logo"})}));
  if (!s.ok()) return s;
  return RegisterModel(Model("session",
                             {BigInt("id").AutoIncrement(), Varchar("session_key", 64).Default(""),
                              Text("session_data").Null(), Timestamp("create_at").AutoNowAdd(),
                              Timestamp("update_at").AutoNow()}));
}

bool IsAdministrator(std::string_view name) { return name == kAdministratorName; }

// Rules on the whole name come first, then a walk that decodes UTF-8, because white space beyond
// ASCII can only be recognised by its code point. UserFolder relies on this check to keep a name
// one single path component.
bool ValidUserName(std::string_view name) {
  // "." would make "space/." (every user's files) this user's file space.
  if (name.empty() || name == "." || name.find("..") != std::string_view::npos) return false;
  // "2024" is refused, "2024a" passes.
  if (name.find_first_not_of("0123456789") == std::string_view::npos) return false;
  for (size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    // In ASCII, values up to 0x20 are the control characters and the space, and 0x7f is DEL.
    if (c == '#' || c == '/' || c <= 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The code point of a UTF-8 sequence; a malformed one is taken byte by byte.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
    // The mask keeps the payload bits of the lead byte. U+3000 is E3 80 80: len is 3, 0xff >> 4 is
    // 0x0f, and 0xE3 gives 3; two shifts by six bits then make 0x3000, which the list below
    // refuses.
    uint32_t cp = len == 1 ? c : c & (0xff >> (len + 1));
    bool whole = i + len <= name.size();
    for (size_t k = 1; whole && k < len; ++k) {
      auto b = static_cast<unsigned char>(name[i + k]);
      if ((b & 0xc0) != 0x80) whole = false;
      cp = (cp << 6) | (b & 0x3f);
    }
    // Only the lead byte is skipped, so the bytes after it are still judged on their own: 0xE3
    // followed by "/" is refused for the "/". A stray continuation byte has len 1 and counts as
    // the code point of its own value, so a lone 0x85 is refused and a lone 0xBF is not.
    if (!whole) {
      ++i;
      continue;
    }
    bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
                 cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    // 0x80 to 0x9f are the control characters above ASCII.
    if ((cp >= 0x80 && cp <= 0x9f) || space) return false;
    i += len;
  }
  return true;
}

// The result depends on the Salt setting: after a change of it, old hashes not yet replaced match
// no password. The newer digests carry their own salt and do not depend on it.
std::string LegacyPasswordHash(std::string_view password) {
  return utils::MD5(env::RunTimeCmdFlag.Salt + std::string(password));
}

namespace {
constexpr std::string_view kDigestScheme = "pbkdf2_sha256";
// The output size of SHA-256, so PBKDF2 needs a single block for the key.
constexpr size_t kDigestKeyBytes = 32;
constexpr size_t kDigestSaltBytes = 16;
}  // namespace

// The same input must give the same text, since DigestMatches compares whole digests. At the
// default count and salt size the text takes at most 13+1+6+1+24+1+44 = 90 characters, well within
// the 255 of password_hash.
std::string PasswordDigestWith(std::string_view password, std::string_view salt, int iterations) {
  std::string key = utils::Pbkdf2Sha256(password, salt, iterations, kDigestKeyBytes);
  return std::string(kDigestScheme) + "$" + std::to_string(iterations) + "$" + utils::Base64Encode(salt) + "$" +
         utils::Base64Encode(key);
}

std::string NewPasswordDigest(std::string_view password) {
  std::string salt(kDigestSaltBytes, '\0');
  utils::RandomBytes(salt.data(), salt.size());
  return PasswordDigestWith(password, salt, kPasswordIterations);
}

namespace {

// Whether the password gives the stored digest; a digest of another form never matches.
bool DigestMatches(std::string_view digest, std::string_view password) {
  // Neither decimals nor base64 contain "$", so a digest from PasswordDigestWith splits into
  // exactly four parts.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t end = digest.find('$', start);
    parts.push_back(digest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (parts.size() != 4 || parts[0] != kDigestScheme) return false;
  int iterations = 0;
  for (char ch : parts[1]) {
    // The bound is tested before the multiplication: from at most 100000000 the next value is at
    // most 1000000009, which still fits an int. An empty count leaves 0 and is refused below.
    if (ch < '0' || ch > '9' || iterations > 100000000) return false;
    iterations = iterations * 10 + (ch - '0');
  }
  auto salt = utils::Base64Decode(parts[2]);
  if (iterations <= 0 || !salt.ok()) return false;
  // The digest is built again from the stored salt and count and compared as a whole, so a count
  // written with a leading zero would not match either.
  return utils::ConstantTimeEqual(PasswordDigestWith(password, *salt, iterations), digest);
}

// A digest no password gives, spent on a name without an account: the answer takes as long
// as for a wrong password.
const std::string& UnmatchableDigest() {
  // Derived once, at the first use. Scheme, count and salt are well formed, so DigestMatches goes
  // through the full derivation, while the added "x" makes the text longer than what it derives
  // and the comparison fails.
  static const std::string digest = PasswordDigestWith("", "no account", kPasswordIterations) + "x";
  return digest;
}

}  // namespace

// The digest takes precedence: once it is set, the old form is not consulted. With both empty no
// password matches, as for an account AddOrUpdateUser inserted without either.
bool PasswordMatches(const User& user, std::string_view password) {
  if (!user.PasswordDigest.empty()) return DigestMatches(user.PasswordDigest, password);
  if (!user.Password.empty()) return utils::ConstantTimeEqual(user.Password, LegacyPasswordHash(password));
  return false;
}

bool HasInitialPassword(const User& user) {
  static std::mutex mu;
  static std::unordered_map<std::string, bool> known;  // stored form + the setting -> answer
  const std::string& init = env::RunTimeCmdFlag.InitPassword;
  // The key holds the stored form and a hash of the setting, so a changed password or a changed
  // setting leads to a new entry and nothing has to be invalidated. Hashing keeps the setting's
  // plain text out of the map.
  std::string key = user.PasswordDigest + "|" + user.Password + "|" + utils::Sha256Hex(init);
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(key); it != known.end()) return it->second;
  }
  // Computed without the lock, so one slow derivation does not hold up the other callers. Two
  // threads may both miss and compute; they store the same answer.
  bool initial = PasswordMatches(user, init);
  std::lock_guard lock(mu);
  // Bounds the map: it can reach 1001 entries, and the next miss empties it. A dropped entry costs
  // one more derivation, nothing else.
  if (known.size() > 1000) known.clear();
  known[key] = initial;
  return initial;
}

// A stamp already in the given User is answered without a query, so the User should be freshly
// read.
Result<std::string> SessionStampOf(const User& user) {
  if (!user.SessionStamp.empty()) return user.SessionStamp;
  auto db = Db();
  if (!db.ok()) return db.status();
  // Only when still empty: two first sign-ins at once agree on the stamp stored first.
  auto set = (*db)->Exec("UPDATE `user` SET session_stamp=? WHERE id=? AND session_stamp=''",
                         {NewUserSessionStamp(), user.Id});
  if (!set.ok()) return set.status();
  // Read back rather than answering the stamp just drawn: the update changes no row when another
  // sign-in stored its stamp first. If the account has gone meanwhile, the not-found status is
  // passed on.
  auto row = (*db)->QueryRow("SELECT session_stamp FROM `user` WHERE id=?", {user.Id});
  if (!row.ok()) return row.status();
  return (*row)[0].Text();
}

Result<SessionAccount> GetSessionAccount(const std::string& name) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // The fields below are taken by position, so this column order must be kept.
  auto row = (*db)->QueryRow("SELECT id, enabled, session_stamp FROM `user` WHERE name=? LIMIT 1", {name});
  if (!row.ok()) return row.status();
  return SessionAccount{(*row)[0].Int(), (*row)[1].Int() != 0, (*row)[2].Text()};
}

// Forms a path from the name, so the name must have passed ValidUserName, as both callers here see
// to.
Result<bool> NameHoldsData(const std::string& name) {
  auto db = Db();
  if (!db.ok()) return db.status();
  for (const storage::Model& m : storage::Models().models()) {
    // The account's own row is not data held under the name.
    if (m.table == "user") continue;
    bool owned = std::any_of(m.columns.begin(), m.columns.end(), [](const auto& c) { return c.name == "user"; });
    if (!owned) continue;
    auto row = (*db)->QueryRow("SELECT 1 FROM `" + m.table + "` WHERE `user`=? LIMIT 1", {name});
    if (row.ok()) return true;
    // Only not-found moves on to the next table. Another error ends the search, so a failing query
    // is not mistaken for a free name.
    if (!row.status().IsNotFound()) return row.status();
  }
  // With an error_code the iterator does not throw: a missing folder sets ec and counts as holding
  // nothing, as does an existing empty one.
  std::error_code ec;
  std::filesystem::directory_iterator files(UserSpaceRoot() + "/" + name, ec);
  return !ec && files != std::filesystem::directory_iterator();
}

// Inserts directly, without the name and data checks of CreateUser, so data left under the name
// does not stop start-up from creating the account. A failed insert also answers 0; the log line
// shows its error.
int64_t InitAdministratorPwd() {
  if (GetUser(std::string(kAdministratorName)).ok()) return 0;
  User u;
  u.Name = kAdministratorName;
  u.PasswordDigest = NewPasswordDigest(env::RunTimeCmdFlag.InitPassword);
  u.Enabled = true;
  auto id = InsertUser(u);
  log::Info("New Insert vireon object, Id:", id.ok() ? *id : 0, " err:", id.status());
  return id.ok() ? *id : 0;
}

std::string HostOfAddress(const std::string& address) {
  std::string host = address;
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    return end == std::string::npos ? host : host.substr(1, end - 1);
  }
  auto colon = host.rfind(':');
  // Only a single colon is taken for the one before a port: "localhost:8080" gives "localhost",
  // while a bare "::1" has two and stays whole.
  if (colon != std::string::npos && host.find(':') == colon) host.resize(colon);
  return host;
}

// Two phases around the password check: the first only reads the counters and can refuse before
// any derivation, the second counts the failure. A right password returns between them and leaves
// the counters as they are, so earlier failures still count until they expire.
Status CheckPassword(const std::string& name, const std::string& password,
                     const std::string& address) {
  std::string host = HostOfAddress(address);
  const std::string lv1 = "login_check_lv1#" + host;
  const std::string lv2 = "login_check_lv2#" + host;
  {
    LoginCounters c;
    Counter c1 = c.Read(lv1), c2 = c.Read(lv2);
    // A missing or unreadable counter lets the attempt go on; read errors are reported only after
    // a wrong password.
    if (c1.value && c2.value && c1.error.ok() && c2.error.ok()) {
      // The longer refusal is tested first, so it wins when both limits are passed.
      if (*c2.value > 99) return Status::Error(std::string(kTooManyFailuresMonth));
      if (*c1.value > 9) return Status::Error(std::string(kTooManyFailuresHour));
    }
  }
  // A disabled account is refused like a wrong password, so its state is not revealed.
  if (auto u = QueryUser("name=? AND enabled=?", {name, true}); u.ok()) {
    if (PasswordMatches(*u, password)) {
      // The old form is replaced at its first good sign-in (unless it changed meanwhile);
      // the sessions stay.
      if (u->PasswordDigest.empty()) {
        // A failure here is only logged: the sign-in still succeeds, and the next one tries the
        // replacement again because the old form is still stored.
        auto db = Db();
        auto up = db.ok() ? (*db)->Exec("UPDATE `user` SET password='', password_hash=? WHERE id=? AND password=?",
                                        {NewPasswordDigest(password), u->Id, u->Password})
                          : Result<storage::ExecResult>(db.status());
        if (!up.ok()) log::Error("CheckPassword=>replace the old password form:", up.status());
      }
      return {};
    }
  } else {
    (void)DigestMatches(UnmatchableDigest(), password);
  }

  // Read afresh, since other attempts from the same host may have raised the counters during the
  // derivation.
  LoginCounters c;
  Counter c1 = c.Read(lv1), c2 = c.Read(lv2);
  // With an unreadable counter the failure is not counted, and the store's error is answered
  // instead of the usual text.
  if (!c1.error.ok() || !c2.error.ok())
    return Status::Error("e1:" + ErrText(c1.error) + ", e2:" + ErrText(c2.error));
  if (c1.value && c2.value) {
    if (*c2.value > 99) {
      c.Set(lv2, *c2.value, kLevel2RefuseSeconds);
      return Status::Error(std::string(kTooManyFailuresMonth));
    }
    if (*c1.value > 9) {
      c.Set(lv1, *c1.value, kLevel1RefuseSeconds);
      return Status::Error(std::string(kTooManyFailuresHour));
    }
  }
  // Only the missing counter starts again: the day's count survives an expired first level.
  if (!c1.value) c.Set(lv1, 0, kLevel1Seconds);
  if (!c2.value) c.Set(lv2, 0, kLevel2Seconds);
  // Missing counters were set to 0 just above, so the first failure leaves 1 and the tenth 10.
  // While that counter lives, "> 9" refuses the eleventh attempt; the day's counter does the same
  // after 100.
  c.Incr(lv1);
  c.Incr(lv2);
  return Status::Error(std::string(kInvalidUserOrPassword));
}

// Compares the password only: the failure counters, the enabled flag and the replacement of the
// old form belong to CheckPassword.
Status CheckUserPasswordValid(const std::string& name, const std::string& password) {
  auto u = QueryUser("name=?", {name});
  if (!u.ok() || !PasswordMatches(*u, password)) return Status::Error(name + " Invalid user or password not right");
  return {};
}

Status CreateUser(const std::string& name, const std::string& password,
                  const std::string& telegram_id) {
  // Must precede NameHoldsData, which uses the name in a path.
  if (!ValidUserName(name)) return Status::Error(std::string(kInvalidUserName));
  auto held = NameHoldsData(name);
  if (!held.ok()) return held.status();
  if (*held) return Status::Error(std::string(kNameHoldsData));
  User u;
  u.Name = name;
  u.TelegramId = telegram_id;
  u.PasswordDigest = NewPasswordDigest(password);
  u.Enabled = true;
  return InsertUser(u).status();
}

Status UpdatePassword(const std::string& name, const std::string& password,
                      const std::optional<std::string>& telegram_id) {
  auto u = QueryUser("name=?", {name});
  if (u.status().IsNotFound()) return {};
  if (!u.ok()) return u.status();
  auto db = Db();
  if (!db.ok()) return db.status();
  // A new stamp ends every session of the account.
  std::vector<Param> params{NewPasswordDigest(password), NewUserSessionStamp()};
  // The order must follow the "?" marks: digest, stamp, the optional Telegram id, time, id. An
  // empty string given here clears the stored id, while nullopt leaves it.
  if (telegram_id) params.push_back(*telegram_id);
  params.push_back(NowText());
  params.push_back(u->Id);
  return (*db)
      ->Exec(std::string("UPDATE `user` SET password='', password_hash=?, session_stamp=?, ") +
                 (telegram_id ? "telegram_id=?, " : "") + "update_at=? WHERE id=?",
             params)
      .status();
}

Result<int64_t> AddOrUpdateUser(const User& user) {
  // An outside identity never takes over the administrator's account and its right.
  if (IsAdministrator(user.Name)) return Status::Error("username is reserved:" + user.Name);
  auto stored = QueryUser("name=?", {user.Name});
  if (stored.status().IsNotFound()) {
    // Only a new name is checked; an account already stored under the name is updated whatever its
    // form.
    if (!ValidUserName(user.Name)) return Status::Error(std::string(kInvalidUserName));
    auto held = NameHoldsData(user.Name);
    if (!held.ok()) return held.status();
    if (*held) return Status::Error(std::string(kNameHoldsData));
    return InsertUser(user);
  }
  if (!stored.ok()) return stored.status();
  // Starting from the stored row keeps the role, enabled flag, telephone and other fields; only
  // the four set below come from the outside identity.
  User u = *stored;
  u.GithubId = user.GithubId;
  u.Email = user.Email;
  u.Remark = user.Remark;
  u.Nickname = user.Nickname;
  if (Status s = WriteUser(u); !s.ok()) log::Error("AddOrUpdateUser=>update:", s);
  return int64_t{0};
}

Result<User> GetUser(const std::string& name) { return QueryUser("name=?", {name}); }
Result<User> GetUserById(int64_t id) { return QueryUser("id=?", {id}); }
// Wants a non-empty id, since "" is the column's default for accounts without one.
Result<User> GetUserByTelegramId(const std::string& telegram_id) {
  return QueryUser("telegram_id=?", {telegram_id});
}

// Lists enabled accounts only. Count and page share one condition, so `total` is the number of
// matches over all pages.
Result<UserPage> GetUserList(const std::string& keyword, int64_t limit, int64_t offset) {
  auto db = Db();
  if (!db.ok()) return db.status();
  std::string where = " FROM `user` WHERE enabled=?";
  std::vector<Param> params{true};
  if (!keyword.empty()) {
    where += " AND (LOWER(name) LIKE ? ESCAPE '!' OR LOWER(nickname) LIKE ? ESCAPE '!')";
    std::string pattern = LikeContains(keyword);
    params.push_back(pattern);
    params.push_back(pattern);
  }
  UserPage page;
  auto count = (*db)->QueryRow("SELECT COUNT(*)" + where, params);
  if (!count.ok()) return count.status();
  page.total = (*count)[0].Int();
  // Added only now, because the count query has no marks for them: with a keyword it binds three
  // values, the page query five.
  params.push_back(limit);
  params.push_back(offset);
  auto rows = (*db)->Query("SELECT " + std::string(kUserColumns) + where + " LIMIT ? OFFSET ?",
                           params);
  if (!rows.ok()) return rows.status();
  for (const auto& r : *rows) page.users.push_back(UserFromRow(r));
  return page;
}

// Toggles the stored flag: only Id is taken from the argument, its Enabled is ignored, and a
// second call restores the first state.
Status EnableUser(const User& user) {
  auto u = GetUserById(user.Id);
  if (!u.ok()) return u.status();
  u->Enabled = !u->Enabled;
  return WriteUser(*u);
}

// An empty list returns early, since "IN ()" is not valid in common SQL dialects. The
// administrator's id in the list is passed over without an error, and the other accounts are still
// deleted.
Status DeleteUser(const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  auto db = Db();
  if (!db.ok()) return db.status();
  std::vector<Param> params(ids.begin(), ids.end());
  params.push_back(std::string(kAdministratorName));
  return (*db)
      ->Exec("DELETE FROM `user` WHERE id IN (" + InPlaceholders(ids.size()) + ") AND name<>?",
             params)
      .status();
}

// The answer does not line up with `names`: unknown names are left out, the order is the
// database's, and a user without Telegram gives "". An error gives an empty list.
std::vector<std::string> GetTelegramIdsByNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  if (names.empty()) return out;
  auto db = Db();
  if (!db.ok()) return out;
  std::vector<Param> params(names.begin(), names.end());
  auto rows = (*db)->Query(
      "SELECT telegram_id FROM `user` WHERE name IN (" + InPlaceholders(names.size()) + ")",
      params);
  if (!rows.ok()) return out;
  for (const auto& r : *rows) out.push_back(r.Text("telegram_id"));
  return out;
}

}  // namespace vireon::models
