/*
 * Stores and reads three kinds of settings: keyed rows in "config", the single voice assistant
 * row, and the record of code deployed for a script node. The log and keyboard settings look their
 * row up first, then update it or, when it is not found, insert it, through the small helpers at
 * the top. The voice assistant row is instead deleted and written anew in one transaction, with
 * its secrets sealed on the way in and opened on the way out. Several getters answer a failure
 * with an empty record, so their callers cannot tell it from a missing row.
 */
#include "models/config.h"

#include "env/settings.h"
#include "models/db_util.h"
#include "storage/model.h"
#include "utils/crypto.h"
#include "utils/thread_group.h"

namespace vireon::models {

using storage::Row;

namespace {

// The values are matched to Config by position, so this list must keep the order of the struct's
// fields; swapping two text fields there would still compile and mix up the data.
Config ConfigFromRow(const Row& r) {
  return {r.Int("id"),          r.Text("user"),      r.Text("key"),      r.Text("value"),
          r.Int("enabled") != 0, r.Text("create_at"), r.Text("update_at")};
}

// Passes the query's status on unchanged, because the add-or-update functions need to tell "not
// found" from a real failure.
Result<Config> FindConfig(const std::string& sql, const std::vector<storage::Param>& args) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(sql, args);
  if (!r.ok()) return r.status();
  return ConfigFromRow(*r);
}

// The backticks are needed because KEY is a reserved word in MySQL. The time columns are left out
// and so fall to their column definitions.
Status InsertConfig(const std::string& user, const std::string& key, const std::string& value,
                    bool enabled) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec("INSERT INTO config (user, `key`, value, enabled) VALUES (?,?,?,?)",
             {user, key, value, enabled})
      .status();
}

// Writes every editable column of the row with this id, so the caller should start from a row it
// has read; a fresh Config would blank the fields it left unset.
Status UpdateConfig(const Config& c) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec("UPDATE config SET user=?, `key`=?, value=?, enabled=?, update_at=CURRENT_TIMESTAMP "
             "WHERE id=?",
             {c.User, c.Key, c.Value, c.Enabled, c.Id})
      .status();
}

}  // namespace

Status RegisterConfigModels() {
  using namespace storage;
  // Shared by the three tables, which each append these two columns last.
  const auto stamps = {Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()};
  std::vector<Column> config{BigInt("id").AutoIncrement(), Varchar("user", 100).Default(""),
                             Varchar("key", 255).Default(""), Text("value"),
                             Bool("enabled").Default("0")};
  config.insert(config.end(), stamps);
  // One row per user and key. If two callers both find no row and insert, the second insert fails
  // on this key instead of leaving a duplicate.
  if (auto st = RegisterModel(Model("config", config,
                                    {Key({"user"}), Key({"key"}), Key({"enabled"}),
                                     UniqueKey("config_uniq", {"user", "key"})}));
      !st.ok())
    return st;
  // The two secrets are stored encrypted, so their columns hold more than the 100 bytes of
  // the plain values.
  std::vector<Column> voice{BigInt("id").AutoIncrement(), Varchar("user", 100).Default(""), Text("api_key"),
                            Varchar("secret_id", 100).Default(""), Text("secret_key"),
                            Bool("enabled").Default("0")};
  voice.insert(voice.end(), stamps);
  if (auto st = RegisterModel(Model("voice_assistant_config", voice, {})); !st.ok()) return st;
  std::vector<Column> serverless{BigInt("id").AutoIncrement(), Varchar("user", 100).Default(""),
                                 BigInt("workflow_id").Default("0"), Varchar("node_id", 32).Default(""),
                                 Varchar("name", 255).Default(""), Varchar("func_name", 255).Default(""),
                                 MediumText("code"), Char("md5", 32).Default("")};
  serverless.insert(serverless.end(), stamps);
  // No unique key covers a node here, which is why AddOrUpdateAppServerless picks the newest
  // matching row.
  return RegisterModel(
      Model("app_serverless", serverless, {Key({"workflow_id"}), Key({"node_id"})}));
}

// Covers the log rows of all users. Unlike GetLogConfig it reports a failed read, so an empty list
// really means that none is enabled.
Result<std::vector<Config>> GetAllEnabledLogConfig() {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query("select * from config where enabled=1 and `key`=?", {"log"});
  if (!rows.ok()) return rows.status();
  std::vector<Config> out;
  for (const auto& r : *rows) out.push_back(ConfigFromRow(r));
  return out;
}

Config GetLogConfig(const std::string& user) {
  auto c = FindConfig("select * from config where user=? and `key`=?", {user, "log"});
  return c.ok() ? *c : Config{};
}

Status AddOrUpdateLogConfig(const std::string& user, bool enabled, const std::string& value) {
  auto c = FindConfig("select * from config where user=? and `key`=?", {user, "log"});
  // Only "not found" may lead to an insert. After any other failure it is unknown whether the row
  // exists, so the error is returned and nothing is written.
  if (!c.ok() && !c.status().IsNotFound()) return c.status();
  if (!c.ok()) return InsertConfig(user, "log", value, enabled);
  // Starting from the stored row keeps its id, user and key, which UpdateConfig writes back along
  // with the new values.
  Config row = *c;
  row.Enabled = enabled;
  row.Value = value;
  return UpdateConfig(row);
}

// Looked up by key alone, since the setting belongs to the process and not to a user.
Config GetKeyboardRPAConfig() {
  auto c = FindConfig("select * from config where `key`=?", {"keyboard_rpa"});
  return c.ok() ? *c : Config{};
}

Status AddOrUpdateKeyboardRPAConfig(bool enabled) {
  auto c = FindConfig("select * from config where `key`=?", {"keyboard_rpa"});
  Status st;
  if (c.ok()) {
    // Only the flag changes; whatever value the row holds is kept.
    Config row = *c;
    row.Enabled = enabled;
    st = UpdateConfig(row);
  } else if (c.status().IsNotFound()) {
    st = InsertConfig("system", "keyboard_rpa", "", enabled);
  } else {
    st = c.status();
  }
  if (enabled) utils::Background().Run(ListenKeyboardEvent);
  return st;
}

void ListenKeyboardEvent() {}

VoiceAssistantConfig GetVoiceAssistantConfig() {
  auto db = DefaultDb();
  if (!db.ok()) return {};
  auto r = (*db)->QueryRow("select * from voice_assistant_config limit 1");
  if (!r.ok()) return {};
  // Mirrors the sealing done on save: an empty text was stored as it is and must not be
  // deciphered. A secret that cannot be opened comes back empty, while the other fields are still
  // returned.
  auto plain = [](const std::string& stored) -> std::string {
    if (stored.empty()) return "";
    auto p = utils::OpenSecret(env::RunTimeCmdFlag.CredentialKey, stored);
    return p.ok() ? *p : "";
  };
  return {r->Int("id"),          r->Text("user"),      plain(r->Text("api_key")), r->Text("secret_id"),
          plain(r->Text("secret_key")), r->Int("enabled") != 0, r->Text("create_at"), r->Text("update_at")};
}

Status AddOrUpdateVoiceAssistantConfig(const std::string& user, bool enabled, const std::string& api_key,
                                       const std::string& secret_id, const std::string& secret_key) {
  // An empty secret stays empty in the table, so "not set" can be told from a sealed value without
  // the key.
  auto cipher = [](const std::string& plain) -> Result<std::string> {
    if (plain.empty()) return std::string();
    return utils::SealSecret(env::RunTimeCmdFlag.CredentialKey, plain);
  };
  // Both secrets are sealed before the transaction starts, so a cipher error returns while the old
  // row is still untouched.
  auto key = cipher(api_key);
  if (!key.ok()) return key.status();
  auto secret = cipher(secret_key);
  if (!secret.ok()) return secret.status();
  return InTransaction([&](storage::Session& s) -> Status {
    // Has no WHERE clause on purpose of the one-row rule: whoever saved before, their row goes.
    // The new row therefore gets a new id with each save.
    if (auto r = s.Exec("delete from voice_assistant_config"); !r.ok()) return r.status();
    return s
        .Exec("INSERT INTO voice_assistant_config (user, api_key, secret_id, secret_key, enabled) VALUES (?,?,?,?,?)",
              {user, *key, secret_id, *secret, enabled})
        .status();
  });
}

// Looks at rows of any user, enabled or not. A failed read also answers false, so false does not
// prove that the key is absent.
bool HasConfigKey(const std::string& key) {
  auto db = DefaultDb();
  if (!db.ok()) return false;
  auto r = (*db)->QueryRow("SELECT count(*) AS cnt FROM config WHERE `key`=?", {key});
  return r.ok() && r->Int("cnt") > 0;
}

// Inserts without looking first, so marking the same key twice returns the error of the unique key
// on user and key.
Status AddDoneMarker(const std::string& key) { return InsertConfig("system", key, "ok", true); }

// The text must equal the key given to AddDoneMarker, or the finished step will look as if it had
// never run.
bool HasExamplesImported() { return HasConfigKey("import_examples"); }
bool HasImportDemoTelegramCredential() { return HasConfigKey("import_demo_telegram_credential"); }

int64_t AddOrUpdateAppServerless(const AppServerless& rec) {
  auto db = DefaultDb();
  if (!db.ok()) return 0;
  // The record is found by user, workflow and node; the Id in rec is not used. With matching rows
  // 4 and 9, the descending order picks 9, and row 4 stays as it is.
  auto found = (*db)->QueryRow(
      "select * from app_serverless where user=? and workflow_id=? and node_id=? order by id desc "
      "limit 1",
      {rec.User, rec.WorkflowId, rec.NodeId});
  if (found.ok()) {
    int64_t id = found->Int("id");
    (*db)->Exec(
        "UPDATE app_serverless SET user=?, workflow_id=?, node_id=?, name=?, func_name=?, code=?, "
        "md5=?, update_at=CURRENT_TIMESTAMP WHERE id=?",
        {rec.User, rec.WorkflowId, rec.NodeId, rec.Name, rec.FuncName, rec.Code, rec.Md5, id});
    // The id comes from the lookup, so it is returned whatever the update's outcome.
    return id;
  }
  auto r = (*db)->Exec(
      "INSERT INTO app_serverless (user, workflow_id, node_id, name, func_name, code, md5) VALUES "
      "(?,?,?,?,?,?,?)",
      {rec.User, rec.WorkflowId, rec.NodeId, rec.Name, rec.FuncName, rec.Code, rec.Md5});
  return r.ok() ? r->last_insert_id : 0;
}

}  // namespace vireon::models
