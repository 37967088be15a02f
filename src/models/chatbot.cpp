/*
 * Turns a workflow's trigger nodes into a chatbot row with its command options, and looks those
 * rows up again. CreateChatbotTrans resolves the Telegram credential, inserts the bot, then its
 * options, which need the new row's id. Functions that take a session work on the caller's and
 * neither commit nor roll back. Enabled Telegram bots are also kept as a snapshot, written by
 * CacheEnabledChatBotList and read by GetEnabledChatBotListFromCache. DeleteChatbots and
 * EnableChatbot queue its refresh; CreateChatbotTrans and DeleteChatbotTrans do not, so after
 * those the snapshot is stale until someone refreshes it.
 */
#include "models/chatbot.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/app_params.h"
#include "models/credential.h"
#include "models/db_util.h"
#include "models/store_common.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/crypto.h"
#include "utils/json.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/thread_group.h"

namespace vireon::models {

namespace {

// Compared as exact text with a node's template_ and with the trigger argument of
// CreateChatbotTrans, so a changed value here stops matching workflows already stored under the
// old one.
constexpr const char* kTelegramTrigger = "telegram-bot-trigger";
constexpr const char* kRpaCmdTrigger = "rpa-cmd-trigger";

// A text as it stands, any other present value as its JSON text, a missing one as "".
std::string StoredText(const json::Json& params, std::string_view key) {
  // The string case comes before dump() because dump() would add JSON quotes: the text a,b is
  // stored as it is, while the array [1,2] is stored as the text [1,2].
  const json::Json& v = base::ParamValue(params, key);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Builds the error in the wording of Go's strconv package: "ParseInt" with 12x gives
// strconv.ParseInt: parsing "12x": invalid syntax.
Status SyntaxError(const char* fn, const std::string& text) {
  return Status::Error(std::string("strconv.") + fn + ": parsing \"" + text + "\": invalid syntax");
}

// Fills the one value field of `p` that matches the type and leaves the others as they were. Any
// type other than String, Boolean and Integer is read as a float, so the caller must check the
// type first.
Status ReadDefault(const std::string& type, const std::string& text, ChatBotParameter* p) {
  if (type == "String") {
    p->StringValue = text;
    return {};
  }
  // No default was given: the typed field keeps its initial value and this is not an error. For a
  // String the empty text is itself the value, which is why that case is handled above.
  if (text.empty()) return {};
  if (type == "Boolean") {
    // Only these exact spellings count, as in Go's ParseBool; "tRUE" or "yes" ends in the syntax
    // error below.
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
      if (text == t) return p->BooleanValue = true, Status();
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
      if (text == f) return p->BooleanValue = false, Status();
    return SyntaxError("ParseBool", text);
  }
  const char* end = text.data() + text.size();
  if (type == "Integer") {
    // std::from_chars accepts a leading minus but no plus, so a plus is stepped over here: "+12"
    // is read from the "1". The text is known not to be empty, so text[0] is valid.
    const char* b = text.data() + (text[0] == '+' ? 1 : 0);
    auto r = std::from_chars(b, end, p->IntegerValue);
    if (r.ec == std::errc::result_out_of_range)
      return Status::Error("strconv.ParseInt: parsing \"" + text + "\": value out of range");
    // from_chars stops quietly at the first character it cannot use, so the end pointer has to be
    // checked too: "12x" reads 12 and stops at the x, and without r.ptr != end it would pass as
    // 12.
    if (r.ec != std::errc() || r.ptr != end || b == end) return SyntaxError("ParseInt", text);
    return {};
  }
  auto r = std::from_chars(text.data(), end, p->FloatValue);
  if (r.ec == std::errc::result_out_of_range)
    return Status::Error("strconv.ParseFloat: parsing \"" + text + "\": value out of range");
  if (r.ec != std::errc() || r.ptr != end) return SyntaxError("ParseFloat", text);
  return {};
}

// Rows hold their times as the database's own columns do (StoredTime).
ChatBot ChatBotFromRow(const storage::Row& r, storage::Dialect dialect) {
  // Columns are fetched by name, so the query must select whole rows; every caller uses SELECT *.
  // The dialect has to be that of the database the row came from, since it decides how the time
  // texts are read.
  ChatBot c;
  c.Id = r.Int("id");
  c.User = r.Text("user");
  c.WorkflowId = r.Int("workflow_id");
  c.Bot = r.Text("bot");
  c.BotId = r.Text("bot_id");
  c.Name = r.Text("name");
  c.Avatar = r.Text("avatar");
  c.Description = r.Text("description");
  c.MsgType = r.Text("msg_type");
  c.Targets = r.Text("targets");
  c.KeywordMatch = r.Text("keyword_match");
  c.Keyword = r.Text("keyword");
  c.Token = r.Text("token");
  c.Callback = r.Text("callback");
  c.Link = r.Text("link");
  c.ExecuteIp = r.Text("execute_ip");
  c.CredId = r.Int("cred_id");
  c.ReceiveMessage = r.Text("receive_message");
  c.Enabled = r.Int("enabled") != 0;
  c.IsDefaultCred = r.Int("is_default_cred") != 0;
  c.CreateAt = StoredTimeToRfc3339(dialect, r.Text("create_at"));
  c.UpdateAt = StoredTimeToRfc3339(dialect, r.Text("update_at"));
  return c;
}

// Shared body of the single-bot lookups. `sql` must select all chatbot columns, and `args` must
// follow the order of its placeholders. A failure to open the database or to get the row is passed
// on unchanged.
Result<ChatBot> OneChatBot(const std::string& sql, const std::vector<storage::Param>& args) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(sql, args);
  if (!row.ok()) return row.status();
  return ChatBotFromRow(*row, (*db)->dialect());
}

// Rebuilds the snapshot on the background group, so the caller does not wait for the database or
// Redis and never sees a failure; it is only logged. Call it after the transaction has committed,
// otherwise the job may read the rows as they were before the change.
void RefreshEnabledListLater() {
  utils::Background().Run([] {
    if (Status st = CacheEnabledChatBotList(); !st.ok()) log::Error("CacheEnabledChatBotList=>", st);
  });
}


// Replaced whole under the lock, so a reader sees the old or the new complete list.
struct EnabledBots {
  std::shared_mutex mu;
  // Starts as an empty list rather than a null pointer, so a reader that comes before the first
  // refresh can dereference it.
  std::shared_ptr<const std::vector<ChatBot>> list = std::make_shared<std::vector<ChatBot>>();
};
// A function-local static is built on first use, once, even when several threads arrive together.
EnabledBots& Enabled() {
  static EnabledBots bots;
  return bots;
}

// Chatbot rows were once written as local-time texts; on SQLite the store's times are UTC
// texts. Converts them in the zone the process runs in; unreadable texts stay as they are.
Status ChatbotTimesToUtc(storage::Session& tx) {
  // Must run only once per database: a second run would take the UTC texts for local ones and
  // shift them again. In a zone eight hours ahead of UTC, 03:00 becomes 19:00 of the day before.
  for (const char* table : {"chatbot", "chatbot_parameter"}) {
    auto rows = tx.Query(std::string("SELECT id, create_at, update_at FROM ") + table);
    if (!rows.ok()) return rows.status();
    for (const auto& r : *rows) {
      std::vector<storage::Param> args;
      for (const char* column : {"create_at", "update_at"}) {
        std::string text = r.Text(column);
        // Character 10 is the one right after a ten-character date, so a "T" separator there is
        // turned into the blank form before parsing. The size check keeps shorter or empty texts
        // from being indexed past their end.
        if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
        auto t = utils::ParseLocalTime(text);
        // On a parse failure the column is read again instead of using `text`, whose "T" may
        // already have been replaced.
        args.emplace_back(t.ok() ? utils::FormatUtcTime(*t) : r.Text(column));
      }
      // The id goes last because the arguments must match the placeholders: create_at, update_at,
      // then the WHERE.
      args.emplace_back(r.Int("id"));
      auto up = tx.Exec(std::string("UPDATE ") + table + " SET create_at=?, update_at=? WHERE id=?", args);
      if (!up.ok()) return up.status();
    }
  }
  return {};
}

}  // namespace

// Declares the tables that the SQL in this code names as plain text. Renaming a column here
// therefore compiles, but breaks the matching queries and the r.Text or r.Int reads at run time.
Status RegisterChatbotModels() {
  using namespace storage;
  // These three column definitions are shared by the models below; a change to one reaches each
  // table that lists it.
  const Column id = BigInt("id").AutoIncrement();
  const Column created = Timestamp("create_at").AutoNowAdd();
  const Column updated = Timestamp("update_at").AutoNow();
  std::vector<Model> models{
      Model("chatbot",
            {id, Varchar("user", 100).Default(""), BigInt("workflow_id").Default("-1"),
             Varchar("bot", 100).Default(""), Varchar("bot_id", 100).Default(""),
             Varchar("name", 200).Default(""), Varchar("avatar", 1024).Default(""),
             Varchar("description", 2048).Default(""), Varchar("msg_type", 100).Default(""),
             MediumText("targets").Null(), Varchar("keyword_match", 50).Default(""),
             Varchar("keyword", 100).Default(""), Varchar("token", 50).Default(""),
             Varchar("callback", 100).Default(""), Varchar("link", 255).Default(""),
             Varchar("execute_ip", 15).Default(""), BigInt("cred_id").Default("-1"),
             MediumText("receive_message").Null(), Bool("enabled").Default("0"),
             Bool("is_default_cred").Default("0"), created, updated},
            {UniqueKey("chatbot_uniq", {"bot_id", "keyword", "user"}), Key({"workflow_id"}),
             Key({"user"})}),
      Model("chatbot_parameter",
            {id, BigInt("bot_id").Default("-1"), BigInt("workflow_id").Default("-1"),
             Varchar("keyword", 100).Default(""), Varchar("short", 50).Default(""),
             Varchar("type", 50).Default(""), Varchar("string_value", 255).Null(),
             Bool("boolean_value").Null(), BigInt("integer_value").Null(),
             Double("float_value").Null(), Varchar("description", 2048).Default(""),
             Bool("required").Default("0"), created, updated},
            {UniqueKey("chatbot_parameter_uniq", {"bot_id", "short"}), Key({"workflow_id"})}),
      Model("chatbot_to_cred_map",
            {id, BigInt("cred_id").Default("-1"), BigInt("chatbot_id").Default("-1"),
             Varchar("access_token", 50).Default(""), created},
            {UniqueKey("chatbot_to_cred_map_uniq", {"access_token", "cred_id", "chatbot_id"})}),
      Model("chatbot_to_tag_map",
            {id, BigInt("chatbot_id").Default("-1"), Varchar("tag", 100).Default(""),
             Varchar("user", 100).Default(""), created},
            {UniqueKey("chatbot_to_tag_map_uniq", {"tag", "chatbot_id"})}),
      // A Telegram bot's bindings to workflows; a modified credential writes its new token here.
      Model("telegram_webhook",
            {id, Varchar("token", 50).Default(""), BigInt("cred_id").Default("0"),
             BigInt("workflow_id").Default("0"), BigInt("last_update_id").Default("0"),
             MediumText("parameters").Null(), created, updated},
            {UniqueKey("telegram_webhook_uniq", {"cred_id", "workflow_id"})}),
  };
  // Registration stops at the first model that fails, and the time migration is then not added.
  // Each model is moved out, so the vector must not be used after this loop.
  for (auto& m : models)
    if (auto st = RegisterModel(std::move(m)); !st.ok()) return st;
  return Models().AddSqliteMigration({"chatbot-times-utc", &ChatbotTimesToUtc});
}

// Convenience form for callers without a session of their own. An empty list returns before a
// connection is borrowed.
Status AddChatBotParameters(const std::vector<ChatBotParameter>& params) {
  if (params.empty()) return {};
  auto session = BorrowDefault();
  if (!session.ok()) return session.status();
  return AddChatBotParameters(*session, params);
}

// Removes the bot and its command options by workflow alone, with no check of the user, so the
// caller must have settled ownership. If the second delete fails the first has already run, and
// only the caller's rollback brings the bot back.
Status DeleteChatbotTrans(storage::Session& tx, int64_t workflow_id) {
  auto a = tx.Exec("delete from chatbot where workflow_id=?", {workflow_id});
  if (!a.ok()) return a.status();
  auto b = tx.Exec("delete from chatbot_parameter where workflow_id=?", {workflow_id});
  return b.status();
}

// Writes all options with one multi-row INSERT. Nothing may be sent for an empty list, since a
// VALUES clause without a group is not valid SQL.
Status AddChatBotParameters(storage::Session& tx, const std::vector<ChatBotParameter>& params) {
  if (params.empty()) return {};
  std::string sql =
      "INSERT INTO chatbot_parameter (bot_id, workflow_id, keyword, short, type, string_value, "
      "boolean_value, integer_value, float_value, description, required, create_at, update_at) VALUES ";
  std::vector<storage::Param> args;
  // Taken once, so every row of the batch carries the same time in both create_at and update_at.
  const std::string now = StoredTime(tx.dialect(), utils::Now());
  for (size_t i = 0; i < params.size(); ++i) {
    const auto& p = params[i];
    // One group of 13 placeholders per option, with a comma before each but the first; two options
    // make 26 arguments. A new column has to be added to the column list, to both group texts and
    // to the value list below, in the same position.
    sql += i ? ",(?,?,?,?,?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?,?,?,?,?)";
    // The false is the `required` column, which is stored as off for every option whatever the
    // node says.
    for (storage::Param v : std::vector<storage::Param>{
             p.BotId, p.WorkflowId, p.Keyword, p.Short, p.Type, p.StringValue, p.BooleanValue,
             p.IntegerValue, p.FloatValue, p.Description, false, now, now})
      args.push_back(std::move(v));
  }
  return tx.Exec(sql, args).status();
}

// Returns the options of one command in the order they were inserted, which is the order of the
// node's list. No match gives an empty vector and no error.
Result<std::vector<ChatBotParameter>> GetChatBotParametersByCmd(const std::string& keyword,
                                                                int64_t workflow_id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query("SELECT * FROM chatbot_parameter WHERE workflow_id=? AND keyword=? ORDER BY id",
                           {workflow_id, keyword});
  if (!rows.ok()) return rows.status();
  std::vector<ChatBotParameter> out;
  for (const auto& r : *rows) {
    ChatBotParameter p;
    p.BotId = r.Int("bot_id");
    p.WorkflowId = r.Int("workflow_id");
    p.Keyword = r.Text("keyword");
    p.Short = r.Text("short");
    p.Type = r.Text("type");
    p.StringValue = r.Text("string_value");
    p.BooleanValue = r.Int("boolean_value") != 0;
    p.IntegerValue = r.Int("integer_value");
    // Read through the typed value instead of Int or Text, so the fraction is kept.
    p.FloatValue = r.Get("float_value").Double();
    p.Description = r.Text("description");
    out.push_back(std::move(p));
  }
  return out;
}

// Resolves the credential of the first Telegram trigger node. It uses the caller's session, so it
// sees rows that transaction has written but not yet committed. The result holds the plain access
// token; CreateChatbotTrans hashes it before anything is stored.
Result<TelegramWebHook> GetTelegramWebHook(storage::Session& tx, const std::string& user,
                                           const List<base::AppData>& nodes) {
  const base::AppData* node = nullptr;
  for (const auto& n : nodes)
    if (n.template_ == kTelegramTrigger) {
      node = &n;
      break;
    }
  if (!node) return Status::Error("telegram-bot-trigger app not exist");
  int64_t id = base::ParamInt(base::OwnParams(*node), "cred");
  auto cred = GetCreditByIdOrDefaultCredTrans(tx, user, "telegram", id);
  if (!cred.ok()) {
    // A positive id means the node named a credential, so the lookup's own error is the useful
    // one. With 0 or less the user's default was wanted, and the message says that none was found.
    if (id > 0) return cred.status();
    return Status::Error("no default telegram credential found!");
  }
  auto params = json::Parse(cred->Parameters);
  if (!params.ok()) return params.status();
  TelegramWebHook h;
  h.cred_id = cred->Id;
  h.access_token = base::ParamText(*params, "access_token");
  h.webhook_url = base::ParamText(*params, "webhook_url");
  h.receive_message = base::ParamText(*params, "receive_message");
  h.is_default = id <= 0;
  return h;
}

// Writes one chatbot row and its options, and returns the row's id. `trigger` decides the kind of
// bot and whether a credential is resolved, while message type, keyword and options come from the
// nodes. After any error the caller must roll back, as the chatbot row may already be inserted
// when the options fail.
Result<int64_t> CreateChatbotTrans(storage::Session& tx, const std::string& user, bool enabled,
                                   const base::WorkflowData& workflow, const std::string& trigger) {
  ChatBot bot;
  bot.User = user;
  bot.WorkflowId = workflow.workflow_id;
  bot.Name = workflow.name;
  bot.CredId = 0;
  bot.Enabled = enabled;
  if (trigger == kTelegramTrigger) {
    auto hook = GetTelegramWebHook(tx, user, workflow.apps);
    if (!hook.ok()) {
      log::Debug("get telegram webhook fail ", hook.status());
      return hook.status();
    }
    bot.Bot = "telegram";
    // The row names the bot by the token's hash; the token stays in the credential.
    bot.Token = hook->access_token.empty() ? "" : utils::MD5(hook->access_token);
    // A webhook address may name the token in its path: the row keeps the bot id there.
    bot.Callback = hook->webhook_url;
    // The check for an empty token is needed: an empty search text matches at once and its
    // replacement is empty as well, so the loop would never move on. Each new search starts behind
    // the inserted hash, so replaced text is not scanned again.
    if (!hook->access_token.empty())
      for (size_t at = bot.Callback.find(hook->access_token); at != std::string::npos;
           at = bot.Callback.find(hook->access_token, at + bot.Token.size()))
        bot.Callback.replace(at, hook->access_token.size(), bot.Token);
    bot.ReceiveMessage = hook->receive_message;
    bot.CredId = hook->cred_id;
    bot.IsDefaultCred = hook->is_default;
  } else if (trigger == kRpaCmdTrigger) {
    bot.Bot = "rpa-cmd";
  }
  // Collected first and written later, because the bot's id and final keyword are known only after
  // the nodes are read and the row is inserted.
  std::vector<ChatBotParameter> options;
  for (const auto& node : workflow.apps) {
    const json::Json& p = base::OwnParams(node);
    if (node.template_ == kTelegramTrigger) {
      bot.MsgType = base::ParamText(p, "msg_type");
      // The kind of event becomes part of the type: "event" with event_type "join" is stored as
      // "event/join".
      if (bot.MsgType == "event") bot.MsgType = "event/" + base::ParamText(p, "event_type");
      const json::Json& list = base::ParamValue(p, "cmd_parameters");
      // A node without cmd_parameters simply has no options; a value of any type other than an
      // array is refused.
      if (!list.is_null()) {
        if (!list.is_array())
          return Status::Error("json: cannot unmarshal " + std::string(list.type_name()) +
                               " into []CmdParameter");
        for (const auto& e : list) {
          if (!e.is_object()) return Status::Error("json: cannot unmarshal option into CmdParameter");
          ChatBotParameter o;
          o.Short = base::ParamText(e, "short");
          o.Type = base::ParamText(e, "type");
          o.Description = base::ParamText(e, "description");
          // The short name tells a bot's options apart. Duplicates are not looked for here, but
          // chatbot_parameter_uniq covers bot_id and short, so the insert refuses them.
          if (o.Short.empty()) return Status::Error("short is required");
          // Has to come before ReadDefault, which would otherwise parse the default of an unknown
          // type as a float.
          if (o.Type != "String" && o.Type != "Boolean" && o.Type != "Integer" && o.Type != "Float")
            return Status::Error("Invalid cmd parameter type:" + o.Type);
          if (Status st = ReadDefault(o.Type, base::ParamText(e, "default_value"), &o); !st.ok())
            return st;
          options.push_back(std::move(o));
        }
      }
      bot.Targets = StoredText(p, "targets");
      bot.KeywordMatch = base::ParamText(p, "keyword_match");
      bot.Keyword = base::ParamText(p, "command");
    } else if (node.template_ == kRpaCmdTrigger) {
      bot.MsgType = "text";
      bot.KeywordMatch = "regex";
      bot.Keyword = base::ParamText(p, "keyword");
    }
  }
  const std::string now = StoredTime(tx.dialect(), utils::Now());
  // The 17 columns, placeholders and values must stay in the same order. Columns left out, such as
  // avatar and link, get the defaults declared in RegisterChatbotModels.
  auto ins = tx.Exec(
      "INSERT INTO chatbot (user, workflow_id, bot, bot_id, name, msg_type, targets, keyword_match, "
      "keyword, token, callback, cred_id, receive_message, enabled, is_default_cred, create_at, "
      "update_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {bot.User, bot.WorkflowId, bot.Bot, bot.BotId, bot.Name, bot.MsgType, bot.Targets,
       bot.KeywordMatch, bot.Keyword, bot.Token, bot.Callback, bot.CredId, bot.ReceiveMessage,
       bot.Enabled, bot.IsDefaultCred, now, now});
  if (!ins.ok()) {
    log::Error("add bot webhook fail:", ins.status());
    return ins.status();
  }
  int64_t bot_id = ins->last_insert_id;
  // Ties each option to the new row. The keyword is copied because GetChatBotParametersByCmd finds
  // options by workflow and keyword, without joining the chatbot table.
  for (auto& o : options) {
    o.BotId = bot_id;
    o.WorkflowId = workflow.workflow_id;
    o.Keyword = bot.Keyword;
  }
  if (Status st = AddChatBotParameters(tx, options); !st.ok()) {
    log::Error("add bot cmd parameters fail:", st);
    return st;
  }
  log::Info("add bot chatbot success ", bot_id);
  return bot_id;
}

// Looks up by workflow only, without a user, so a caller acting for a user must check the returned
// User itself.
Result<ChatBot> GetChatBotByWorkflowId(int64_t workflow_id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow("select * from chatbot where workflow_id=?", {workflow_id});
  if (!row.ok()) return row.status();
  return ChatBotFromRow(*row, (*db)->dialect());
}

// Enabled bots come first. Only Id and Name are filled, so the other fields must not be read, and
// a database failure looks the same as a user without bots.
std::vector<ChatBot> ChatbotList(const std::string& user) {
  std::vector<ChatBot> out;
  auto db = Db();
  if (!db.ok()) return out;
  auto rows = (*db)->Query("SELECT id, name FROM chatbot WHERE user=? ORDER BY enabled DESC", {user});
  if (!rows.ok()) return out;
  for (const auto& r : *rows) {
    ChatBot c;
    c.Id = r.Int("id");
    c.Name = r.Text("name");
    out.push_back(std::move(c));
  }
  return out;
}

// Builds the WHERE text and its arguments side by side, so each added condition must append its
// values at the same point. A search text takes precedence and `kinds` is then ignored; tags
// narrow either form. With two kinds and three tagged bots the arguments are the user, 2 kinds and
// 3 ids, six in all.
Result<ChatbotPage> GetChatbotList(const std::string& user, int64_t limit, int64_t offset,
                                   const std::string& search, const std::vector<std::string>& kinds,
                                   const std::vector<std::string>& tags) {
  std::string where = " WHERE user=?";
  std::vector<storage::Param> args{user};
  if (!search.empty()) {
    where += " AND (LOWER(name) LIKE ? ESCAPE '!' OR LOWER(description) LIKE ? ESCAPE '!')";
    args.emplace_back(LikeContains(search));
    args.emplace_back(LikeContains(search));
  } else if (!kinds.empty()) {
    where += " AND bot IN (" + InPlaceholders(kinds.size()) + ")";
    for (const auto& k : kinds) args.emplace_back(k);
  }
  if (!tags.empty()) {
    auto ids = GetChatbotIdByTags(user, tags);
    if (!ids.ok()) return ids.status();
    if (!ids->empty()) {  // tags nobody carries filter nothing
      where += " AND id IN (" + InPlaceholders(ids->size()) + ")";
      for (int64_t id : *ids) args.emplace_back(id);
    }
  }
  // The id in the order settles ties between bots created at the same time; without it a row could
  // show up on two pages or on none.
  auto page = CountAndPage("*", "FROM chatbot" + where, " ORDER BY create_at DESC, id DESC", std::move(args),
                           limit, offset);
  if (!page.ok()) return page.status();
  ChatbotPage out;
  out.total = page->total;
  // Needed only for the dialect, which ChatBotFromRow uses to read the time columns.
  auto db = Db();
  if (!db.ok()) return db.status();
  for (const auto& r : page->rows) out.rows.push_back(ChatBotFromRow(r, (*db)->dialect()));
  return out;
}

Result<ChatBot> GetChatbot(const std::string& user, int64_t id) {
  return OneChatBot("SELECT * FROM chatbot WHERE id=? AND user=?", {id, user});
}

Result<ChatBot> GetLatestChatBot(const std::string& user) {
  return OneChatBot("SELECT * FROM chatbot WHERE user=? ORDER BY id DESC LIMIT 1", {user});
}

Result<ChatBot> GetWeiXinKeFuChatbotByBotId(const std::string& user, const std::string& bot_id) {
  return OneChatBot("SELECT * FROM chatbot WHERE user=? AND bot_id=? AND bot=?", {user, bot_id, "weixin-kefu"});
}

// Takes the two values from the last two parts of the bot's callback address. An empty callback is
// not an error and gives two empty strings.
Result<std::pair<std::string, std::string>> GetCorpIdAndAgentIdByWorkflowId(int64_t workflow_id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow("select callback from chatbot where workflow_id=? limit 1", {workflow_id});
  if (!row.ok()) return row.status();
  const std::string callback = row->Text("callback");
  if (callback.empty()) return std::pair<std::string, std::string>{};
  std::vector<std::string> pieces;
  for (size_t start = 0;;) {
    size_t at = callback.find('/', start);
    pieces.push_back(callback.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  // Splitting keeps empty parts, so "a//b/c/d/e" gives exactly six: a, an empty one, b, c, d, e,
  // and the result is d and e. A trailing slash adds a seventh part and is refused.
  if (pieces.size() != 6) return Status::Error("invalid callback");
  return std::pair{pieces[4], pieces[5]};
}

// Deletes the workflow, its bot and the bot's links in one transaction, so a failure in any step
// leaves them all in place.
Status DeleteChatbots(const std::string& user, int64_t workflow_id) {
  Status st = InTransaction([&](storage::Session& tx) -> Status {
    auto w = tx.Exec("DELETE FROM workflow WHERE id=? AND user=?", {workflow_id, user});
    if (!w.ok()) return w.status();
    auto bot = tx.QueryRow("SELECT id FROM chatbot WHERE user=? AND workflow_id=? LIMIT 1", {user, workflow_id});
    if (!bot.ok()) return bot.status();
    // Read before the bot's row is deleted, since the link tables know the bot only by this id.
    // They are not filtered by user, so it matters that the id was found under the user's own
    // workflow.
    const int64_t id = bot->Int("id");
    auto rows = tx.Exec("DELETE FROM chatbot WHERE user=? AND workflow_id=?", {user, workflow_id});
    if (!rows.ok()) return rows.status();
    for (const char* table : {"chatbot_to_cred_map", "chatbot_to_tag_map"}) {
      auto links = tx.Exec(std::string("DELETE FROM ") + table + " WHERE chatbot_id=?", {id});
      if (!links.ok()) return links.status();
    }
    return {};
  });
  // Queued after the transaction has ended and whatever its outcome; after a failure it just reads
  // the unchanged rows again.
  RefreshEnabledListLater();
  return st;
}

// Sets the flag on the bot and on its workflow in one transaction, so the two cannot disagree. The
// number of changed rows is not checked: a workflow of another user is left alone and no error is
// reported.
Status EnableChatbot(const std::string& user, int64_t workflow_id, bool enabled) {
  Status st = InTransaction([&](storage::Session& tx) -> Status {
    auto a = tx.Exec("UPDATE chatbot SET enabled=?, update_at=? WHERE workflow_id=? AND user=?",
                     {enabled, StoredTime(tx.dialect(), utils::Now()), workflow_id, user});
    if (!a.ok()) return a.status();
    return tx.Exec("UPDATE workflow SET enabled=? WHERE id=? AND user=?", {enabled, workflow_id, user}).status();
  });
  if (!st.ok()) return st;
  RefreshEnabledListLater();
  return st;
}

// Returns the bots that carry at least one of the tags, not all of them. Without tags the result
// is empty, and no query with an empty IN list is sent.
Result<std::vector<int64_t>> GetChatbotIdByTags(const std::string& user, const std::vector<std::string>& tags) {
  std::vector<int64_t> ids;
  if (tags.empty()) return ids;
  auto db = Db();
  if (!db.ok()) return db.status();
  std::vector<storage::Param> args{user};
  for (const auto& t : tags) args.emplace_back(t);
  auto rows = (*db)->Query(
      "SELECT chatbot_id FROM chatbot_to_tag_map WHERE user=? AND tag IN (" + InPlaceholders(tags.size()) + ") ORDER BY id",
      args);
  if (!rows.ok()) return rows.status();
  for (const auto& r : *rows) {
    int64_t id = r.Int("chatbot_id");
    // A bot with several of the tags has one row for each, so repeats are dropped and the first
    // position is kept: rows 7, 9, 7 give 7, 9.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

// Selects by the owner of the bot, not by the user column of the tag row. A tag carried by two
// bots is returned twice.
Result<std::vector<std::string>> GetTagsByUser(const std::string& user) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query(
      "select tag from chatbot_to_tag_map where chatbot_id in(select id from chatbot where user=?)", {user});
  if (!rows.ok()) return rows.status();
  std::vector<std::string> tags;
  for (const auto& r : *rows) tags.push_back(r.Text("tag"));
  return tags;
}

// Rebuilds the snapshot from the database and publishes it. If the read fails, the empty list is
// published all the same and the read's error is returned, so readers see no bots until a later
// refresh succeeds.
Status CacheEnabledChatBotList() {
  auto fresh = std::make_shared<std::vector<ChatBot>>();
  Status read;
  auto db = Db();
  if (!db.ok()) {
    read = db.status();
  } else {
    auto rows = (*db)->Query("SELECT * FROM chatbot WHERE enabled=1 AND bot=?", {"telegram"});
    if (rows.ok())
      for (const auto& r : *rows) fresh->push_back(ChatBotFromRow(r, (*db)->dialect()));
    else
      read = rows.status();
  }
  if (auto pool = utils::RdsPool()) {
    // The SET's own failure shows at the readers, which then see no bots.
    (void)pool->Borrow().Command({"SET", kEnabledTelegramChatbotList, json::Dump(*fresh)});
  }
  // The count only: the records name the bots' credentials.
  log::Debug("CacheEnabledChatBotList=>cache=>", fresh->size(), " bots");
  // The list is complete by now, so the lock is held only for the pointer swap and readers do not
  // wait for the query. `fresh` is null after the move, which is why Redis and the log use it
  // earlier.
  auto& e = Enabled();
  std::unique_lock lock(e.mu);
  e.list = std::move(fresh);
  return read;
}

// Asks the database directly instead of the snapshot. `bot_id` is compared with the token column,
// so it must be the MD5 that CreateChatbotTrans stores there, not the plain token. The NULL test
// is needed because in SQL a NULL compared with <> is not true, and bots without a receive_message
// would drop out.
Result<std::vector<ChatBot>> GetEnabledPullChatbotsOfBot(const std::string& bot_id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query(
      "SELECT * FROM chatbot WHERE enabled=1 AND bot=? AND token=? AND "
      "(receive_message IS NULL OR receive_message<>?) ORDER BY id",
      {"telegram", bot_id, "callback"});
  if (!rows.ok()) return rows.status();
  std::vector<ChatBot> out;
  for (const auto& r : *rows) out.push_back(ChatBotFromRow(r, (*db)->dialect()));
  return out;
}

// With a Redis pool only Redis is read; a Redis error is returned and does not fall back to the
// list in memory. Text that is not a JSON array counts as an empty list.
Result<std::vector<ChatBot>> GetEnabledChatBotListFromCache() {
  if (auto pool = utils::RdsPool()) {
    auto text = utils::RedisGetText(*pool, kEnabledTelegramChatbotList);
    if (!text.ok()) return text.status();
    std::vector<ChatBot> out;
    auto parsed = json::Parse(*text);
    if (!parsed.ok() || !parsed->is_array()) return out;
    for (const auto& item : *parsed) {  // what decodes, up to the first record that does not
      ChatBot c;
      // Stops at the first bad record and keeps those before it: if the second of three does not
      // decode, only the first is returned.
      if (!json::FromJson(item, &c).ok()) break;
      out.push_back(std::move(c));
    }
    return out;
  }
  auto& e = Enabled();
  std::shared_lock lock(e.mu);
  // Returns a copy, made while the shared lock is still held, so the caller may keep or change it
  // while a refresh swaps the list.
  return *e.list;
}

}  // namespace vireon::models
