/*
 * Takes a message update from its text to a created run, and separately splits a command's text
 * into typed options. RouteTelegramUpdate matches the command, checks the sender, checks the
 * workflow, claims the update and only then creates the run; a failure at one step ends the route
 * there. The matching helpers point into the caller's candidate list, so that list must outlive
 * the match. Refusals are sent from background jobs, which keeps those Telegram calls off the
 * routing thread.
 */
#include "pkg/telegram/routing.h"

#include <atomic>
#include <memory>

#include "global/identity.h"
#include "models/execution.h"
#include "models/run_factory.h"
#include "models/telegram_msg.h"
#include "models/user.h"
#include "models/workflow.h"
#include "pkg/botflag/botflag.h"
#include "pkg/telegram/client.h"
#include "utils/crypto.h"
#include "utils/logger.h"
#include "utils/thread_group.h"

namespace vireon::telegram {
namespace {

// Off until SetTelegramMonitor(true); atomic because the setter and the reader may run on
// different threads.
std::atomic<bool> monitor{false};

// Without a space, find gives npos and the whole text is the word. "/run now" gives "/run", and a
// text that starts with a space gives an empty word.
std::string FirstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

// The listed user names, or nullopt when the text is not a JSON list of texts.
std::optional<std::vector<std::string>> TargetNames(const std::string& targets) {
  auto parsed = json::Parse(targets);
  if (!parsed.ok() || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& n : *parsed) {
    // One entry that is not a text voids the list instead of being skipped, and SenderAllowed
    // turns that into a refusal.
    if (!n.is_string()) return std::nullopt;
    names.push_back(n.get<std::string>());
  }
  return names;
}

// update.Message must be set; GetMatchedChatBotCmd ensures it by calling this only after CommandOf
// found a command in it. A message without a sender counts as id 0.
bool SenderAllowed(const models::ChatBot& bot, const Update& update) {
  const Message& m = *update.Message;
  const int64_t sender = m.From ? m.From->ID : 0;
  const std::string who = m.From ? m.From->UserName : "";
  // Tested before parsing, since an empty text is no JSON and would be refused below as a bad
  // list.
  if (bot.Targets.empty()) return true;  // open to everyone by design
  auto names = TargetNames(bot.Targets);
  if (!names) {
    // A typo must not open the command to everyone.
    log::Warn("ChatbotId:", bot.Id, ",", bot.Name, ". Message (", update.UpdateID, ") sender ", who,
              " refused: targets are not a list of names:[", bot.Targets, "]");
    return false;
  }
  if (names->empty()) return true;
  const std::string id = std::to_string(sender);
  for (const auto& known : models::GetTelegramIdsByNames(*names))
    if (!known.empty() && known == id) return true;
  log::Info("ChatbotId:", bot.Id, ",", bot.Name, ". Message (", update.UpdateID, ") sender ", who,
            " is not in target monitors:[", bot.Targets, "]");
  return false;
}

void ReplyLater(int64_t chat_id, const std::string& token, const char* text) {
  if (chat_id <= 0) return;
  // The job may run after the caller has returned, so it holds its own copies of the token and the
  // text.
  utils::Background().Run([chat_id, token, reply = std::string(text)] { SendTelegramMessage(chat_id, 0, token, reply); });
}

const models::ChatBot* CommandOf(const std::vector<models::ChatBot>& candidates, const Update& update) {
  if (!update.Message) return nullptr;
  const std::string word = FirstWord(update.Message->Text);
  for (const auto& bot : candidates)
    if (bot.MsgType == "text" && bot.KeywordMatch == "exact" && bot.Keyword == word) return &bot;
  return nullptr;
}

}  // namespace

CmdMatch GetMatchedChatBotCmd(const std::vector<models::ChatBot>& candidates, const Update& update) {
  CmdMatch match;
  match.bot = CommandOf(candidates, update);
  // Without a match allowed stays false, so callers must test bot first to tell an unknown command
  // from a refused sender.
  if (match.bot) match.allowed = SenderAllowed(*match.bot, update);
  return match;
}

bool NamesCommand(const std::vector<models::ChatBot>& candidates, const Update& update) {
  return CommandOf(candidates, update) != nullptr;
}

void SendTelegramMessage(int64_t chat_id, int64_t reply_to_message_id, const std::string& token,
                         const std::string& text) {
  if (chat_id <= 0) return;
  auto api = BotAPI::New(token);
  if (!api.ok()) return;
  MessageConfig msg;
  msg.ChatID = chat_id;
  msg.Text = text;
  msg.ReplyToMessageID = reply_to_message_id;
  if (auto sent = api->Send(msg); !sent.ok())
    log::Error("send telegram message to chatId:", chat_id, " text:", text, " error:", sent.status());
}

RouteResult RouteTelegramUpdate(const std::vector<models::ChatBot>& candidates, const std::string& token,
                                const Update& update, Unmatched unmatched) {
  RouteResult out;
  // In a private chat the chat id equals the user's id, so a reply addressed to the sender goes to
  // that chat even when the command was typed in a group. With no sender this is 0 and ReplyLater
  // sends nothing.
  const int64_t sender = update.Message && update.Message->From ? update.Message->From->ID : 0;
  CmdMatch match = GetMatchedChatBotCmd(candidates, update);
  if (!match.bot) {
    if (unmatched == Unmatched::kReply) {
      ReplyLater(sender, token, kInvalidCommand);
    } else {
      log::Warn("invalid command from chatId:", sender);
    }
    return out;
  }
  if (!match.allowed) {
    ReplyLater(sender, token, kNoPermission);
    out.outcome = Routed::kRefused;
    return out;
  }
  const models::ChatBot& bot = *match.bot;
  // The claim comes later, so a refused or disabled command claims nothing here and a second
  // delivery of it is judged afresh.
  auto wf = models::GetWorkflow(bot.WorkflowId);
  if (!wf.ok() || !wf->Enabled) {
    ReplyLater(sender, token, kCommandNotEnable);
    out.outcome = Routed::kNotEnabled;
    return out;
  }
  const Message& m = *update.Message;
  models::TelegramMsg row;
  row.UpdateId = update.UpdateID;
  row.MsgType = bot.MsgType;
  row.Msg = UpdateText(update);
  row.Date = m.Date;
  row.UserId = std::to_string(sender);
  row.UserFirstName = m.From ? m.From->UserName : "";
  row.ChatId = std::to_string(m.Chat ? m.Chat->ID : 0);
  row.BotId = utils::MD5(token);
  // Claimed before the run starts: a webhook retry or a restarted poller starts nothing twice.
  auto claimed = models::ClaimTelegramMsg(row);
  // After an error it is unknown whether the update was seen, so nothing starts; false means an
  // earlier delivery holds the claim.
  if (!claimed.ok() || !*claimed) {
    if (!claimed.ok()) log::Error("claim telegram update ", update.UpdateID, " failed: ", claimed.status());
    out.outcome = claimed.ok() ? Routed::kSeenBefore : Routed::kFailed;
    out.error = claimed.status();
    return out;
  }
  models::Execution e = models::NewRun(models::RunStart::kTrigger, models::RunWorkflow::Of(*wf), row.Msg);
  e.WorkflowId = bot.WorkflowId;
  e.Executor = row.UserId;  // the chat's user who sent the command
  e.Status = "doing";       // a chat's run counts as running from the moment it is asked for
  auto [uid, created] = models::CreateExecution(std::move(e));
  log::Info("create telegram execution ", uid, " error:", created.ok() ? "<nil>" : created.message());
  // A failed link between the update's row and the run is only logged; it does not change the
  // outcome.
  if (!uid.empty())
    if (Status st = models::SetTelegramMsgExecution(row.BotId, row.UpdateId, uid); !st.ok())
      log::Error("telegram update ", update.UpdateID, " execution uid not stored: ", st);
  out.execution_uid = uid;
  out.error = created;
  out.outcome = created.ok() ? Routed::kStarted : Routed::kFailed;
  return out;
}

ParsedFlags GetParsedFlagFromCmdInput(const std::string& text, int64_t workflow_id) {
  ParsedFlags out;
  std::vector<std::string> words;
  const char* ws = " \t\n\f\r";
  // A run of white space counts as one gap: in "/add  -n 5" the words start at 0, 6 and 9. The
  // last word ends at npos, which makes the next search return npos and ends the loop.
  for (size_t at = text.find_first_not_of(ws); at != std::string::npos; at = text.find_first_not_of(ws, at)) {
    size_t end = text.find_first_of(ws, at);
    words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end;
  }
  if (words.empty()) return out;
  auto rows = models::GetChatBotParametersByCmd(words[0], workflow_id);
  if (!rows.ok() || rows->empty()) return out;
  botflag::FlagSet set(words[0], botflag::kContinueOnError);
  // Owns the values that set fills through raw pointers while parsing. Growth of the vector moves
  // only the unique_ptrs; the values stay where they are.
  std::vector<std::pair<std::string, std::unique_ptr<botflag::Value>>> declared;
  for (const auto& p : *rows) {
    std::unique_ptr<botflag::Value> v;
    if (p.Type == "String")
      v = std::make_unique<botflag::StringValue>(p.StringValue);
    else if (p.Type == "Boolean")
      v = std::make_unique<botflag::BoolValue>(p.BooleanValue);
    else if (p.Type == "Float")
      v = std::make_unique<botflag::Float64Value>(p.FloatValue);
    else if (p.Type == "Integer")
      v = std::make_unique<botflag::Int64Value>(p.IntegerValue);
    else
      continue;
    set.Var(v.get(), p.Short, p.Description);  // throws on a refused name
    declared.emplace_back(p.Short, std::move(v));
  }
  // words is not empty here, so begin() + 1 is valid and leaves out the command. An error returns
  // before values is filled, so callers get no half-read options.
  if (Status st = set.Parse(std::vector<std::string>(words.begin() + 1, words.end())); !st.ok()) {
    out.error = st;
    return out;
  }
  for (const auto& [name, v] : declared) {
    // The concrete type is recovered so that the JSON value keeps it: an Integer option of 5 gives
    // the number 5, not the text "5".
    if (auto* s = dynamic_cast<botflag::StringValue*>(v.get()))
      out.values[name] = s->Get();
    else if (auto* b = dynamic_cast<botflag::BoolValue*>(v.get()))
      out.values[name] = b->Get();
    else if (auto* f = dynamic_cast<botflag::Float64Value*>(v.get()))
      out.values[name] = f->Get();
    else if (auto* i = dynamic_cast<botflag::Int64Value*>(v.get()))
      out.values[name] = i->Get();
  }
  return out;
}

void SetTelegramMonitor(bool on) { monitor.store(on); }
bool TelegramMonitorEnabled() { return monitor.load(); }

}  // namespace vireon::telegram
