#pragma once
// Telegram commands: which chatbot a message update names, whether its sender may give the
// command, the run it starts (once per bot and update), the replies to refusals, and the
// options typed after the command. The poller and the webhook endpoint hand their updates to
// RouteTelegramUpdate; the trigger node reads the options with GetParsedFlagFromCmdInput.
//
// Thread-safety: every function may be called from any thread; replies run on
// utils::Background() (joined at shutdown) and report nothing back.

#include <cstdint>
#include <string>
#include <vector>

#include "models/chatbot.h"
#include "pkg/telegram/types.h"
#include "utils/json.h"
#include "utils/status.h"

namespace vireon::telegram {

// The replies, exactly as users see them.
inline constexpr const char* kNoPermission = "😑No Permission";
inline constexpr const char* kCommandNotEnable = "🙈Command Not Enable";
inline constexpr const char* kInvalidCommand = "😵Invalid Command";

struct CmdMatch {
  const models::ChatBot* bot = nullptr;  // into the candidates; nullptr: no command matched
  bool allowed = false;
};

// The first candidate whose command ("text", "exact") is the message text's first word (the
// text before its first blank), and the sender check against its targets: an empty targets
// text or an empty list allows everyone; otherwise only the senders whose Telegram id belongs
// to a listed user. Targets that are not a list of names refuse everyone.
CmdMatch GetMatchedChatBotCmd(const std::vector<models::ChatBot>& candidates, const Update& update);
// The same match without the sender check: whether the message names a candidate's command.
bool NamesCommand(const std::vector<models::ChatBot>& candidates, const Update& update);

// Sends a plain text; a chat id of 0 or less sends nothing. Failures are logged (never the
// token) and not returned: replies are best effort.
void SendTelegramMessage(int64_t chat_id, int64_t reply_to_message_id, const std::string& token,
                         const std::string& text);

// What a caller does when no command matched: the poller only warns, the webhook answers.
enum class Unmatched { kWarn, kReply };

enum class Routed {
  kUnmatched,   // no candidate's command
  kRefused,     // the sender may not give it ("😑No Permission")
  kNotEnabled,  // its workflow is missing or disabled ("🙈Command Not Enable")
  kSeenBefore,  // this bot's update started its run already: nothing starts
  kStarted,     // the run was created (execution_uid)
  kFailed,      // the update was claimed, the run could not be created (error)
};

struct RouteResult {
  Routed outcome = Routed::kUnmatched;
  std::string execution_uid;
  Status error;
};

// Routes one message update of the bot whose token is given among the candidate chatbots
// (the caller's choice: the enabled bots of that token). Replies go to the sender's private
// chat, in the background. A started update is first claimed in "telegram_msg" (unique per
// bot and update id), so a delivery seen before starts nothing.
RouteResult RouteTelegramUpdate(const std::vector<models::ChatBot>& candidates, const std::string& token,
                                const Update& update, Unmatched unmatched);

// The options typed after a command: the text is split at runs of white space; the first word
// names the command, whose option rows of the workflow are declared and the rest parsed.
// values is an object from option name to text, boolean, integer or number (every declared
// option, given or default); on a parse error it is empty and error is the parser's. An option
// row the parser refuses to declare (a name beginning with "-", holding "=", or repeated)
// throws botflag::FlagPanic.
struct ParsedFlags {
  json::Json values = json::Json::object();
  Status error;
};
ParsedFlags GetParsedFlagFromCmdInput(const std::string& text, int64_t workflow_id);

// The process-wide switch the workflow endpoints set when some enabled workflow has a
// Telegram trigger: the poller polls only while it is on.
void SetTelegramMonitor(bool on);
bool TelegramMonitorEnabled();

}  // namespace vireon::telegram
