/*
 * Reads and writes the credential table, whose parameters column holds JSON sealed under the
 * CredentialKey setting. Single-row reads meet in ReadOne, which opens the parameters unless told
 * not to. Adding and updating take plain JSON: they parse it, derive a fingerprint in Others,
 * refuse duplicates, seal the text and then write the row and its dependent chatbot rows in one
 * transaction. Caches and webhooks are touched after the commit, because the cache code reads the
 * row back from the database. ModifyDefaultCred instead takes parameters that are still sealed and
 * stores them unchanged.
 */
#include "models/credential.h"

#include <cmath>

#include "env/settings.h"
#include "models/credential_cache.h"
#include "models/store_common.h"
#include "models/telegram_webhook.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/crypto.h"
#include "utils/logger.h"

namespace vireon::models {
namespace {

using storage::Param;
using storage::Row;
using storage::Session;

// desc and default are SQL keywords, hence the backquotes. CredentialFromRow reads by column name,
// so a field added there must be listed here too.
constexpr std::string_view kCredentialColumns =
    "id, name, `desc`, user, template, `default`, others, parameters, create_at, update_at";

// Parameters comes out as the table holds it, still sealed; opening it is left to Decrypt.
Credential CredentialFromRow(const Row& r) {
  Credential c;
  c.Id = r.Int("id");
  c.Name = r.Text("name");
  c.Desc = r.Text("desc");
  c.User = r.Text("user");
  c.Template = r.Text("template");
  c.Default = r.Int("default") != 0;
  c.Others = r.Text("others");
  c.Parameters = r.Text("parameters");
  c.CreateAt = r.Text("create_at");
  c.UpdateAt = r.Text("update_at");
  return c;
}

Result<std::string> Encrypt(const std::string& plain) {
  return utils::SealSecret(env::RunTimeCmdFlag.CredentialKey, plain);
}

// A value sealed under another key opens, now and then, to bytes whose padding happens to look
// right; parameters are stored only as JSON (ReadParams), so bytes that are not JSON are that.
Status Decrypt(Credential* c) {
  auto plain = utils::OpenSecret(env::RunTimeCmdFlag.CredentialKey, c->Parameters);
  if (!plain.ok()) return plain.status();
  // Empty text passes without the JSON test and leaves Parameters empty.
  if (!plain->empty() && !json::Parse(*plain).ok()) {
    return Status::Error("credential: the parameters do not open with the credential key");
  }
  // Replaced only after both checks, so a failed Decrypt leaves the sealed text in place;
  // GetCreditList clears it for that reason.
  c->Parameters = std::move(*plain);
  return {};
}

// The condition is pasted into the SQL as text, so values belong in ? placeholders and not in the
// string.
std::string Select(std::string_view where) {
  return "SELECT " + std::string(kCredentialColumns) + " FROM credential WHERE " +
         std::string(where);
}

// With a session the query runs on that connection and sees its uncommitted writes; with null it
// runs on the shared database handle. No order is given, so when several rows match, the database
// picks which one comes back.
Result<Credential> ReadOne(Session* session, std::string_view where, const std::vector<Param>& params,
                           bool decrypt = true) {
  std::string sql = Select(where) + " LIMIT 1";
  Result<Row> row = Status();
  if (session) {
    row = session->QueryRow(sql, params);
  } else {
    auto db = Db();
    if (!db.ok()) return db.status();
    row = (*db)->QueryRow(sql, params);
  }
  if (!row.ok()) return row.status();
  Credential c = CredentialFromRow(*row);
  // Callers that pass false get the sealed text, and can read a row even when its parameters do
  // not open under the current key.
  if (decrypt) {
    if (Status s = Decrypt(&c); !s.ok()) return s;
  }
  return c;
}

// The values of a parameters object the writes need.
struct ParamValues {
  std::string access_token, receive_message, corp_id, agent_id, webhook_url, host, port, user,
      database, appid;
};

// The parser quotes the text it last read: that may be a secret, so the error keeps only
// where it failed.
Status WithoutExcerpt(const Status& s) {
  // For example "syntax error; last read: 'abc'" becomes "syntax error"; a message without the
  // marker is kept whole.
  std::string m = s.message();
  if (auto cut = m.find("; last read"); cut != std::string::npos) m.resize(cut);
  return Status::Error(m);
}

// Needs the plain JSON, so it has to run before the text is sealed. A key that is absent or null
// gives an empty string and no error; only text that is not a JSON object fails.
Result<ParamValues> ReadParams(const std::string& text) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return WithoutExcerpt(parsed.status());
  if (!parsed->is_object()) return Status::Error("json: parameters are not an object");
  const auto& o = *parsed;
  return ParamValues{ParamText(o, "access_token"), ParamText(o, "receive_message"),
                     ParamText(o, "corp_id"),      ParamText(o, "agent_id"),
                     ParamText(o, "webhook_url"),  ParamText(o, "host"),
                     ParamText(o, "port"),         ParamText(o, "user"),
                     ParamText(o, "database"),     ParamText(o, "appid")};
}

struct Fingerprint {
  // Goes into the others column. For the two templates weixin-work and weixin-official-account it
  // is also the cache key.
  std::string others;
  std::string label;  // the duplicate message's kind
};

// What makes two credentials the same, by template. Corp "c1" with agent "7" gives "/c1/7", the
// form WeiXinWorkKey builds, and the Official Account form equals OfficialAccountKey:
// GetCreditByOthers and the cache deletions depend on these matching, so change them together.
std::optional<Fingerprint> FingerprintOf(const std::string& templ, const ParamValues& p) {
  if (templ == "weixin-work") return Fingerprint{"/" + p.corp_id + "/" + p.agent_id, "weixin-work"};
  if (templ == "weixin-official-account")
    return Fingerprint{"/wx_official_account/" + p.appid, "weixin-official-account"};
  // The webhook URL, like the Telegram token below, is hashed, so the others column does not show
  // it in clear.
  if (templ == "weixin-work-bot") return Fingerprint{utils::MD5(p.webhook_url), "weixin-work-bot"};
  if (templ == "telegram") return Fingerprint{utils::MD5(p.access_token), "telegram"};
  // "pwd" is a literal, not the password: user u on host h, port 3306, database d gives
  // "u:pwd@tcp(h:3306)/d", so two credentials that differ only in password count as duplicates.
  if (templ == "mysql-config")
    return Fingerprint{p.user + ":pwd@tcp(" + p.host + ":" + p.port + ")/" + p.database, "database"};
  // Other templates have no duplicate rule; CheckDuplicate then leaves Others as the caller filled
  // it.
  return std::nullopt;
}

// Sets the fingerprint and refuses another credential of the owner with the same one.
Status CheckDuplicate(Credential* c, const ParamValues& p, int64_t self_id) {
  // self_id keeps a row from being its own duplicate on update. AddCred passes 0, which excludes
  // no stored row, as ids are assigned by auto increment.
  auto fp = FingerprintOf(c->Template, p);
  if (!fp) return {};
  c->Others = fp->others;
  // Read without decrypting: only the name is needed, and a row sealed under another key still
  // counts as a duplicate.
  auto other = ReadOne(nullptr, "user=? AND others=? AND id<>?", {c->User, c->Others, self_id}, false);
  if (other.ok()) return Status::Error("duplicated " + fp->label + " credential(" + other->Name + ")");
  // The callbacks find an account's credential by appid, or a corp's by corp and agent id,
  // among all users: a second user's credential for the same one would take it over. Its
  // name stays unsaid.
  if (c->Template == "weixin-official-account" || c->Template == "weixin-work") {
    auto elsewhere = ReadOne(nullptr, "others=? AND template=? AND id<>?", {c->Others, c->Template, self_id}, false);
    if (elsewhere.ok()) return Status::Error("duplicated " + fp->label + " credential");
  }
  return {};
}

// Takes the default flag from the owner's other credentials of this template, sparing except_id.
// It runs on the caller's session so that the change commits or rolls back with the caller's own
// write.
Status ClearDefaults(Session& s, const Credential& c, int64_t except_id) {
  return s.Exec("UPDATE credential SET `default`=?, update_at=? WHERE user=? AND template=? AND id<>?",
                {false, NowText(), c.User, c.Template, except_id})
      .status();
}

// Stores c.Parameters exactly as given, so it must already be sealed. create_at is left alone.
Status WriteRow(Session& s, const Credential& c) {
  return s.Exec("UPDATE credential SET name=?, `desc`=?, user=?, template=?, `default`=?, others=?, "
                "parameters=?, update_at=? WHERE id=?",
                {c.Name, c.Desc, c.User, c.Template, c.Default, c.Others, c.Parameters, NowText(), c.Id})
      .status();
}

// After a committed Telegram credential: caches, then the webhook.
Status AfterTelegramSave(const Credential& c, const ParamValues& p) {
  // CacheTelegramToken reads the row back through the database, which is why this may run only
  // once the transaction is committed.
  CacheTelegramToken(c.Id, c.User);
  // Id 0 selects the entry keyed by user, which holds the token of the user's default credential.
  if (c.Default) CacheTelegramToken(0, c.User);
  // Registration is waited for, and its error becomes the answer of the save; the removal below
  // runs in the background and reports nothing to the caller.
  if (p.receive_message == "callback") return SetTelegramWebhook(p.access_token).error;
  std::string token = p.access_token;
  if (token == kPlaceholderTelegramToken) return {};
  // The token is captured by value because the task may run after p is gone.
  RunInBackground([token] { DeleteTelegramWebhook(token); });
  return {};
}

// Names are parted by single spaces: "a" and "b" give "[a b]", an empty list gives "[]".
std::string BracketList(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? " " : "") + names[i];
  return s + "]";
}

// Chatbot rows name a bot by its token's hash; the token stays in the credential.
std::string BotIdOf(const std::string& token) { return token.empty() ? "" : utils::MD5(token); }

}  // namespace

// The number 7 and the text "7" both give "7", so a fingerprint does not depend on how an id was
// typed.
std::string ParamText(const json::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  // Fractions are cut toward zero: 7.9 gives "7" and -7.9 gives "-7".
  if (it->is_number()) return std::to_string(static_cast<int64_t>(std::trunc(it->get<double>())));
  // Booleans, arrays and objects come out as their JSON text, for example "true".
  return it->dump();
}

Status CheckNodeCredential(const Result<Credential>& cred, const std::string& templ, int64_t id,
                           const std::string& node_name) {
  // Whatever made the lookup fail, a row that does not decrypt included, is reported as an invalid
  // id.
  if (!cred.ok()) return Status::Error(MissingCredentialById(id, node_name));
  if (cred->Template != templ)
    return Status::Error(templ + " credential is required, not " + cred->Template + " credential");
  return {};
}

std::string MissingCredentialById(int64_t id, const std::string& node_name) {
  // The space at the end is part of the message.
  return "invalid credential id:" + std::to_string(id) + " in app name:" + node_name + " ";
}

std::string MissingCredentialInApp(const std::string& node_name) {
  return "invalid credential id in + app[" + node_name + "]";
}

// The table does not enforce one default per user and template, nor unique fingerprints:
// ClearDefaults and CheckDuplicate do that, so a write that goes around them can break either
// rule.
Status RegisterCredentialModels() {
  using namespace storage;
  return RegisterModel(Model(
      "credential",
      {BigInt("id").AutoIncrement(), Varchar("name", 200).Default(""), Varchar("desc", 500).Default(""),
       Varchar("user", 100).Default(""), Varchar("template", 200).Default(""),
       Bool("default").Default("0"), Varchar("others", 500).Default(""), MediumText("parameters").Null(),
       Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
      {Key({"name"}), Key({"user"}), Key({"template"}), Key({"default"})}));
}

// c.Parameters must be plain JSON. An answer with value 0 means that no row was inserted.
WriteAnswer AddCred(Credential c) {
  auto p = ReadParams(c.Parameters);
  if (!p.ok()) {
    log::Error("AddCred=>", p.status());
    return {0, p.status()};
  }
  auto encrypted = Encrypt(c.Parameters);
  if (!encrypted.ok()) return {0, encrypted.status()};
  // From here c carries the sealed text; the plain values needed later, such as the token, come
  // from p.
  c.Parameters = *encrypted;
  if (Status s = CheckDuplicate(&c, *p, 0); !s.ok()) return {0, s};

  auto session = BorrowDefault();
  if (!session.ok()) return {0, session.status()};
  auto tx = storage::Transaction::Begin(*session);
  if (!tx.ok()) return {0, tx.status()};
  if (c.Default) {
    // The new row has no id yet, so nothing is spared: the insert below then adds the only
    // default.
    if (Status s = ClearDefaults(*session, c, 0); !s.ok()) return {0, s};
    // Only the token is set here; cred_id stays -1 in these rows. A template without an
    // access_token writes an empty token.
    auto r = session->Exec("UPDATE chatbot SET token=? WHERE user=? AND bot=? AND cred_id=-1",
                           {BotIdOf(p->access_token), c.User, c.Template});
    if (!r.ok()) return {0, r.status()};
  }
  std::string now = NowText();
  auto ins = session->Exec(
      "INSERT INTO credential (name, `desc`, user, template, `default`, others, parameters, create_at, "
      "update_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {c.Name, c.Desc, c.User, c.Template, c.Default, c.Others, c.Parameters, now, now});
  if (!ins.ok()) return {0, ins.status()};
  // Needed before AfterTelegramSave, which builds the token's cache key from it.
  c.Id = ins->last_insert_id;
  if (Status s = tx->Commit(); !s.ok()) return {c.Id, s};
  if (c.Template == "telegram") {
    // The credential stays stored: the id travels with the registration's error.
    return {c.Id, AfterTelegramSave(c, *p)};
  }
  return {c.Id, {}};
}

// c.Parameters is plain JSON and kind its decoded form, owned by the caller. The row is matched by
// id and user, so an update cannot move a credential to another owner.
WriteAnswer UpdateCreditTrans(Credential c, const credentials::Kind* kind) {
  if (!kind) return {0, Status::Error("invalid parameter")};
  // Confirms that the row belongs to the user and keeps its old template and fingerprint for the
  // cache step at the end. It is not decrypted, so a row sealed under a former key can still be
  // overwritten with new parameters.
  auto stored = GetCreditByIdAndUserWithoutEncrypt(c.User, c.Id);
  if (!stored.ok()) return {0, stored.status()};
  auto p = ReadParams(c.Parameters);
  if (!p.ok()) {
    log::Error("UpdateCreditTrans=>", p.status());
    return {0, p.status()};
  }
  // Passing its own id lets a credential be saved again with an unchanged fingerprint.
  if (Status s = CheckDuplicate(&c, *p, c.Id); !s.ok()) return {0, s};
  const credentials::TelegramToken* telegram = nullptr;
  if (c.Template == "telegram") {
    // A telegram template must come with a kind that really is a Telegram token. Afterwards the
    // pointer serves only as a flag for the Telegram steps.
    telegram = credentials::As<credentials::TelegramToken>(*kind);
    if (!telegram) {
      log::Error("transfer telegram webhook error");
      return {0, Status::Error("invalid parameter")};
    }
  }

  auto session = BorrowDefault();
  if (!session.ok()) return {0, session.status()};
  auto tx = storage::Transaction::Begin(*session);
  if (!tx.ok()) return {0, tx.status()};
  if (c.Default) {
    // Its own row is spared, as the UPDATE below sets that flag.
    if (Status s = ClearDefaults(*session, c, c.Id); !s.ok()) return {0, s};
  }
  auto encrypted = Encrypt(c.Parameters);
  if (!encrypted.ok()) return {0, encrypted.status()};
  c.Parameters = *encrypted;
  auto w = session->Exec(
      "UPDATE credential SET name=?, `desc`=?, template=?, `default`=?, others=?, parameters=?, "
      "update_at=? WHERE id=? AND user=?",
      {c.Name, c.Desc, c.Template, c.Default, c.Others, c.Parameters, NowText(), c.Id, c.User});
  if (!w.ok()) {
    log::Error("update credential error ", w.status());
    return {0, w.status()};
  }
  if (telegram) {
    // Rows name the bot by its id, as the chatbot rows do: the token stays in the credential.
    auto r = session->Exec("UPDATE telegram_webhook SET token=? WHERE cred_id=?", {BotIdOf(p->access_token), c.Id});
    if (!r.ok()) {
      log::Error("update telegram_webhook error ", r.status());
      return {0, r.status()};
    }
    // Chatbot rows hold copies of the bot id and the receive mode, so they change in the same
    // transaction as the credential.
    r = session->Exec("UPDATE chatbot SET token=?, receive_message=? WHERE bot=? AND cred_id=?",
                      {BotIdOf(p->access_token), p->receive_message, "telegram", c.Id});
    if (!r.ok()) return {0, r.status()};
  } else if (c.Template == "weixin-work") {
    // The bots of a weixin-work credential are stored as "weixin-kefu". Their callback path
    // carries both ids, for example "/v1/weixin_work/callback/c1/7", and has to follow when either
    // changes.
    auto r = session->Exec("UPDATE chatbot SET callback=? WHERE bot=? AND cred_id=?",
                           {"/v1/weixin_work/callback/" + p->corp_id + "/" + p->agent_id, "weixin-kefu", c.Id});
    if (!r.ok()) return {0, r.status()};
  }
  // Cache entries are touched only below this point, so a failed commit leaves them in line with
  // the old row.
  if (Status s = tx->Commit(); !s.ok()) return {w->affected_rows, s};
  // The old appid's entry would keep answering for the account the credential left.
  if (stored->Template == "weixin-official-account" && stored->Others != c.Others)
    DeleteWeiXinOfficialAccountFromCache(stored->Others);
  if (telegram) return {w->affected_rows, AfterTelegramSave(c, *p)};
  return {w->affected_rows, {}};
}

// Reads the row with its parameters opened, so a credential that does not decrypt is answered with
// that error and stays.
Result<int64_t> DelCredit(const std::string& user, int64_t id) {
  auto c = GetCreditByIdAndUser(user, id);
  if (!c.ok()) return c.status();
  std::string token;
  if (c->Template == "telegram") {
    // Fetched while the row still exists, since the webhook can only be removed with it. If this
    // fails the deletion goes on and the webhook step is skipped.
    auto t = GetTelegramTokenByCredId(id, user);
    if (t.ok()) token = *t;
  }
  auto db = Db();
  if (!db.ok()) return db.status();
  // Looks across all users' chatbots; one that uses the credential is enough to refuse, and the
  // error names them, for example "[a b]".
  auto bots = (*db)->Query("SELECT name FROM chatbot WHERE cred_id=?", {id});
  if (bots.ok() && !bots->empty()) {
    std::vector<std::string> names;
    for (const auto& r : *bots) names.push_back(r.Text("name"));
    return Status::Error("current credential is used by chatbots:" + BracketList(names));
  }
  auto del = (*db)->Exec("DELETE FROM credential WHERE id=? AND user=?", {id, user});
  if (!del.ok()) return del.status();
  if (!token.empty()) RunInBackground([token] { DeleteTelegramWebhook(token); });
  // Others is the cache key itself, so it is passed on unchanged.
  if (c->Template == "weixin-work") DeleteWeiCinWorkFromCache(c->Others);
  if (c->Template == "weixin-official-account") DeleteWeiXinOfficialAccountFromCache(c->Others);
  DeleteTelegramTokenCache(id);
  return del->affected_rows;
}

// Writes the whole row back, not just the flag. Taking the flag away changes no chatbot and no
// other credential.
Status ModifyDefaultCred(Credential c, bool is_default) {
  auto session = BorrowDefault();
  if (!session.ok()) return session.status();
  auto tx = storage::Transaction::Begin(*session);
  if (!tx.ok()) return tx.status();
  c.Default = is_default;
  if (Status s = WriteRow(*session, c); !s.ok()) return s;
  if (is_default) {
    if (Status s = ClearDefaults(*session, c, c.Id); !s.ok()) return s;
    // The write above is not committed yet: read it on the same connection.
    auto fresh = ReadOne(&*session, "id=?", {c.Id});
    if (!fresh.ok()) return fresh.status();
    auto p = ReadParams(fresh->Parameters);
    if (!p.ok()) {
      log::Error("ModifyDefaultCred=>", p.status());
      return p.status();
    }
    // Chatbots that follow the default credential are moved to this one: id and token change
    // together.
    auto r = session->Exec(
        "UPDATE chatbot SET token=?, cred_id=? WHERE user=? AND bot=? AND is_default_cred=?",
        {BotIdOf(p->access_token), c.Id, c.User, c.Template, true});
    if (!r.ok()) return r.status();
  }
  return tx->Commit();
}

Result<Credential> GetCreditByIdAndUser(const std::string& user, int64_t id) {
  return ReadOne(nullptr, "id=? AND user=?", {id, user});
}
// Despite the name, this skips decryption: Parameters is still the sealed text, as WriteRow and
// the WeChat Work cache need it.
Result<Credential> GetCreditByIdAndUserWithoutEncrypt(const std::string& user, int64_t id) {
  return ReadOne(nullptr, "id=? AND user=?", {id, user}, false);
}
// Does not look at the owner, so a caller acting for a user has to compare User itself.
Result<Credential> GetCreditById(int64_t id) { return ReadOne(nullptr, "id=?", {id}); }

Result<Credential> GetCreditByIdOrDefaultCred(const std::string& user, const std::string& templ,
                                              int64_t id) {
  // With an id the template plays no part; a caller that depends on it must check Template, as
  // CheckNodeCredential does.
  if (id > 0) return ReadOne(nullptr, "id=? AND user=?", {id, user});
  return ReadOne(nullptr, "user=? AND template=? AND `default`=?", {user, templ, true});
}

// The same lookup on the caller's connection, so that it sees rows the open transaction has
// written.
Result<Credential> GetCreditByIdOrDefaultCredTrans(Session& session, const std::string& user,
                                                   const std::string& templ, int64_t id) {
  if (id > 0) return ReadOne(&session, "id=? AND user=?", {id, user});
  return ReadOne(&session, "user=? AND template=? AND `default`=?", {user, templ, true});
}

Result<TelegramTokenCredential> GetTelegramTokenByIdOrDefaultCred(const std::string& user,
                                                                  const std::string& templ,
                                                                  int64_t id) {
  auto c = GetCreditByIdOrDefaultCred(user, templ, id);
  if (!c.ok()) return c.status();
  auto parsed = json::Parse(c->Parameters);
  if (!parsed.ok()) return WithoutExcerpt(parsed.status());
  if (!parsed->is_object()) return Status::Error("json: parameters are not an object");
  // Copied out before parsed is moved into the result. A missing access_token gives an empty
  // token, not an error.
  std::string token = ParamText(*parsed, "access_token");
  return TelegramTokenCredential{std::move(*c), std::move(*parsed), std::move(token)};
}

Result<Credential> GetCreditByUserAndTemplate(const std::string& user, const std::string& templ) {
  return ReadOne(nullptr, "user=? AND template=?", {user, templ});
}
Result<Credential> GetSystemCreditTemplate(const std::string& templ) {
  return ReadOne(nullptr, "user=? AND template=?", {"system", templ});
}
// others must have the exact form FingerprintOf gives. The search spans all users.
Result<Credential> GetCreditByOthers(const std::string& others, const std::string& templ) {
  return ReadOne(nullptr, "others=? AND template=?", {others, templ});
}

Result<std::vector<Credential>> GetCreditsByTemplate(const std::string& templ) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query(Select("template=?"), {templ});
  if (!rows.ok()) return rows.status();
  std::vector<Credential> out;
  for (const auto& r : *rows) {
    Credential c = CredentialFromRow(r);
    // A row that does not open is left out, so one bad row does not keep the others from being
    // cached.
    if (Decrypt(&c).ok()) out.push_back(std::move(c));
  }
  return out;
}

Result<CredentialPage> GetCreditList(const std::string& user, int64_t limit, int64_t offset,
                                     const std::string& keyword,
                                     const std::vector<std::string>& templates) {
  auto db = Db();
  if (!db.ok()) return db.status();
  std::string where = "user=?";
  std::vector<Param> params{user};
  // A keyword takes precedence: when one is given, the template filter is ignored.
  if (!keyword.empty()) {
    where += " AND (LOWER(name) LIKE ? ESCAPE '!' OR LOWER(`desc`) LIKE ? ESCAPE '!')";
    // Pushed twice, once for each ? of the condition; params must keep the order of the
    // placeholders.
    params.push_back(LikeContains(keyword));
    params.push_back(LikeContains(keyword));
  } else if (!templates.empty()) {
    where += " AND template IN (" + InPlaceholders(templates.size()) + ")";
    params.insert(params.end(), templates.begin(), templates.end());
  }
  CredentialPage page;
  // Has to run before limit and offset are added, as this statement has placeholders for the
  // filters only.
  auto count = (*db)->QueryRow("SELECT COUNT(*) FROM credential WHERE " + where, params);
  // A failed count gives total 0, and the rows are still read.
  page.total = count.ok() ? (*count)[0].Int() : 0;
  params.push_back(limit);
  params.push_back(offset);
  // The id settles the order of rows created at the same time, so pages neither repeat nor drop
  // them.
  auto rows = (*db)->Query(Select(where) + " ORDER BY create_at DESC, id DESC LIMIT ? OFFSET ?", params);
  if (!rows.ok()) return rows.status();
  for (const auto& r : *rows) {
    Credential c = CredentialFromRow(r);
    // A row that does not decrypt under the current key is listed without its parameters.
    if (!Decrypt(&c).ok()) c.Parameters.clear();
    page.credentials.push_back(std::move(c));
  }
  return page;
}

}  // namespace vireon::models
