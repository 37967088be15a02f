// "telegram-bot-trigger": started by a Telegram command (routed by pkg/telegram); outputs the
// command text, its parsed options and the sender.

#include <exception>
#include <string>
#include <vector>

#include "apps/trigger/trigger.h"
#include "apps/trigger/trigger_data.h"
#include "base/app_params.h"
#include "credentials/base_credential.h"
#include "models/credential.h"
#include "pkg/botflag/botflag.h"
#include "pkg/telegram/routing.h"
#include "pkg/telegram/types.h"

namespace vireon::apps::trigger {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

constexpr const char* kTemplate = "telegram-bot-trigger";

// A fault in a run: the node ends with "telegram panic occurred" and what was known of it.
struct TelegramPanic : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// NewTelegramBotTrigger fills the public fields after construction. Run is a shell that turns
// exceptions into a failed result, while Guarded does the work and may throw.
class TelegramBotTrigger : public IApp {
 public:
  TelegramBotTrigger(BaseApp base, credentials::TelegramToken cred) : IApp(std::move(base)), Cred(std::move(cred)) {}

  Status Check() override {
    // Asked twice: when the node is built, and again at the start of each run.
    return Cred.AccessToken.empty() ? Status::Error("access token should be set") : Status();
  }

  RunResult Run() override {
    try {
      return Guarded();
    } catch (const std::exception& e) {
      std::string text = "telegram panic occurred";
      // The colon is added only when the exception has a text, as in "telegram panic occurred: the
      // update carries no message".
      if (*e.what()) text.append(": ").append(e.what());
      return {true, Json(), Status::Error(text)};
    }
  }

  credentials::TelegramToken Cred;
  std::string MsgType, EventType, Command, KeywordMatch, DebugData;
  std::vector<std::string> Username;

 private:
  RunResult Guarded() {
    if (Status st = Check(); !st.ok()) return {true, Json(), st};
    // Passing DebugData lets a test run replace the stored update, so debug data must itself be
    // the JSON of a Telegram update, not just a command text.
    TriggerRead r = ReadTriggerData(base_, &DebugData);
    if (!r.status.ok()) return {true, Json(), r.status};
    base_.WorkflowInfo(r.debug ? "telegram-bot-trigger=>use debug data" : "telegram-bot-trigger=>use normal data");
    auto update = telegram::ParseUpdate(r.text);
    if (!update.ok()) return {true, Json(), update.status()};
    // Telegram also sends updates of other kinds, such as callback queries, that have no message.
    // The throw keeps the dereference below from reaching an empty value and ends in Run's
    // handler.
    if (!update->Message) throw TelegramPanic("the update carries no message");
    const telegram::Message& m = *update->Message;
    // Both are read for "from" below; Telegram leaves the sender out of some messages, such as
    // channel posts.
    if (!m.From || !m.Chat) throw TelegramPanic("the message has no sender or no chat");
    telegram::ParsedFlags flags = telegram::GetParsedFlagFromCmdInput(m.Text, base_.WorkflowId);
    // The sender's id goes out as text, so later nodes should compare it with "42" and not with
    // the number 42.
    Json out = {{"command", m.Text},
                {"cmdParameters", flags.values},
                {"from", {{"id", std::to_string(m.From->ID)}, {"username", m.From->UserName}, {"chatType", m.Chat->Type}}},
                {"origin", ""}};
    // An error in the options does not discard the output: the command and whatever values were
    // parsed travel with the error status.
    return {true, out, flags.error};
  }
};

// Refuses a value of another type rather than converting it. For an app named "bot" whose command
// is the number 5, the error reads "App Name:bot,Template: telegram-bot-trigger,error:command
// should be a text".
Result<std::string> TextParam(const AppData& data, const Json& params, const char* key) {
  const Json& v = base::ParamValue(params, key);
  if (!v.is_string())
    return Status::Error("App Name:" + data.name + ",Template: " + data.template_ + ",error:" + key + " should be a text");
  return v.get<std::string>();
}

// Parameters are checked before the credential is looked up, so a wrong parameter is reported
// first. The credential then has to exist, be of the telegram kind, parse, and pass Check.
Result<std::unique_ptr<IApp>> NewTelegramBotTrigger(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  // A run's start node may have no resolved parameters: then its own ones count.
  const Json& p = base::ParamCount(base::ResolvedParams(*data)) ? base::ResolvedParams(*data) : base::OwnParams(*data);
  const int64_t id = base::ParamInt(p, "cred");
  std::vector<std::string> targets;
  // An entry that is not text becomes an empty string instead of being skipped, so positions match
  // the parameter. Without an array the list stays empty.
  if (const Json& t = base::ParamValue(p, "targets"); t.is_array())
    for (const auto& e : t) targets.push_back(e.is_string() ? e.get<std::string>() : "");
  std::string texts[5];
  // The order here decides which field gets which text: texts[0] to texts[4] are moved by position
  // further down, so a change to one needs the same change to the other.
  const char* keys[5] = {"msg_type", "event_type", "command", "keyword_match", "debug_data"};
  for (int i = 0; i < 5; ++i) {
    auto v = TextParam(*data, p, keys[i]);
    if (!v.ok()) return v.status();
    texts[i] = std::move(*v);
  }
  auto cred = models::GetCreditByIdOrDefaultCred(base.User, "telegram", id);
  if (!cred.ok()) {
    // With no positive id the user's default credential was asked for, so the message speaks of
    // that and not of an invalid id.
    if (id <= 0) return Status::Error("no default telegram credential found!");
    return Status::Error("invalid credential id:" + std::to_string(id) + " in app name:" + data->name +
                         ", user:" + base.User + ", template:telegram, err:" + cred.status().message());
  }
  // An id can name a credential of another kind; its parameters must not be read as a Telegram
  // token.
  if (cred->Template != "telegram")
    return Status::Error("telegram credential is required, not " + cred->Template + " credential");
  auto kind = credentials::NewCredentialFromText("telegram", cred->Parameters);
  if (!kind.ok()) return kind.status();
  const auto* token = credentials::As<credentials::TelegramToken>(*kind);
  if (!token) return base::CheckFailure(*data, Status::Error("telegram credential should be set"));
  // The token is copied into the node, which therefore does not depend on kind, a local of this
  // function. base is moved from here on, so uses of base.User must stay above.
  auto node = std::make_unique<TelegramBotTrigger>(std::move(base), *token);
  node->MsgType = std::move(texts[0]);
  node->EventType = std::move(texts[1]);
  node->Command = std::move(texts[2]);
  node->KeywordMatch = std::move(texts[3]);
  node->DebugData = std::move(texts[4]);
  node->Username = std::move(targets);
  if (Status st = node->Check(); !st.ok()) return base::CheckFailure(*data, st);
  return std::unique_ptr<IApp>(std::move(node));
}

}  // namespace

std::span<const base::NodeType> TelegramNodes() {
  // The sample's owner has no Telegram credential: the node fails on it.
  static constexpr base::NodeType kRows[] = {
      {.template_ = kTemplate,
       .construct = &NewTelegramBotTrigger,
       .starts_workflow = true,
       .sample = {R"({"cred":0,"msg_type":"text","event_type":"","command":"/s","keyword_match":"exact","debug_data":"{}","targets":[]})",
                  true}},
  };
  return kRows;
}

}  // namespace vireon::apps::trigger
