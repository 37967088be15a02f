/*
 * Turns presses of Telegram inline buttons into workflow actions. HandleCallbackQueryEvent splits
 * the callback data and sends approval presses to DoApprovalUpdate and keyboard presses to
 * InlineKeyboardPress. Both look up the stored record named by the id in the data and check that
 * the press belongs to it before they change anything. A keyboard press is then claimed, so that
 * one press wins, and CarryOutPress completes the sending node and queues the chosen one. The code
 * also builds the callback data strings and finds the chat behind a Telegram-triggered execution.
 */
#include "pkg/telegram/callback.h"

#include <charconv>
#include <ctime>

#include "global/execution_log.h"
#include "models/app_inst.h"
#include "models/approval.h"
#include "models/credential.h"
#include "models/execution.h"
#include "models/user.h"
#include "models/wait.h"
#include "utils/crypto.h"
#include "utils/logger.h"
#include "utils/timefmt.h"
#include "utils/values.h"
#include "utils/vocabulary.h"

namespace vireon::telegram {
namespace {

// Accepts the text only when all of it is one number: "12x" stops early and is refused, as are
// empty text, a leading "+" or space, and values beyond 64 bits.
std::optional<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// A plain reply to the message that carries the button; best effort.
void ReplyToPress(const BotAPI& api, const CallbackQuery& q, const std::string& text) {
  // Telegram may leave the message out of a callback query, and without its chat there is nowhere
  // to reply.
  if (!q.Message || !q.Message->Chat) return;
  MessageConfig m;
  m.ChatID = q.Message->Chat->ID;
  m.ReplyToMessageID = q.Message->MessageID;
  m.Text = text;
  if (auto sent = api.Send(m); !sent.ok()) log::Error("reply to press failed: ", sent.status());
}

// Telegram clients show a progress indicator on the button until the query is answered. The status
// is returned because an approval goes no further when this fails.
Status Answer(const BotAPI& api, const Update& u, const std::string& text) {
  Status st = api.AnswerCallbackQuery(u.CallbackQuery->ID, text);
  if (!st.ok()) log::Error("updateId ", u.UpdateID, " answer callback query error: ", st);
  return st;
}

// Whether the press comes from where the buttons went.
bool PressedWhereSent(const std::string& token, const CallbackQuery& q,
                      const models::InlineKeyboardAppInst& row) {
  // Message ids repeat between chats, so bot, chat and message are compared together. The row
  // stores the MD5 of the bot's token rather than the token; a row with an empty BotId matches no
  // press.
  return q.Message && q.Message->Chat && !row.BotId.empty() && row.BotId == utils::MD5(token) &&
         row.ChatId == q.Message->Chat->ID && row.MessageId == q.Message->MessageID;
}

// The sending node's instance, completed: "done", with its runtime record ended now.
Status CompleteSendingNode(const models::InlineKeyboardAppInst& row, const std::string& engine) {
  // The state is kept twice, in the status column and inside the Apps JSON, and both are set to
  // done so that they agree.
  auto inst =
      models::GetAppInst(row.WorkflowUser, row.ExecutionUid, row.NodeId, row.Index, 0, engine);
  if (!inst.ok()) {
    log::Error("get tg send msg appisnt(", row.ExecutionUid, "-", row.NodeId, "-", row.Index,
               ") error:", inst.status());
    return inst.status();
  }
  base::AppData apps;
  if (Status st = json::Unmarshal(inst->Apps, &apps); !st.ok()) {
    log::Error("Unmarshal tg send msg appisnt(", row.ExecutionUid, "-", inst->Uid, ") error:", st);
    return st;
  }
  // The runtime record is optional; without one only the column changes.
  if (apps.runtime) {
    apps.runtime->status = std::string(utils::kStatusDone);
    apps.runtime->end_at = utils::FormatLocalTime(utils::Now());
  }
  // Cost and ExecuteIp are passed back as they were read, so the update keeps them.
  Status st = models::UpdateAppInst(row.WorkflowUser, row.WorkflowId, row.ExecutionUid, row.NodeId,
                                    row.Index, 0, std::string(utils::kStatusDone), json::Dump(apps),
                                    inst->Cost, inst->ExecuteIp, engine);
  if (!st.ok()) {
    log::Error("update tg send msg appisnt(", row.ExecutionUid, "-", inst->Uid, ") error:", st);
    return st;
  }
  log::Info("set tg send msg appinst(", row.ExecutionUid, "-", inst->Uid, ") done status");
  return {};
}

// Everything after the claim: the trigger data, the sending node done, the chosen node added
// and queued. An error before the push leaves nothing queued.
Status CarryOutPress(const models::InlineKeyboardAppInst& row, const std::string& press_json) {
  // The two calls below store the press JSON under the chosen node, whose id is BtnValue, and that
  // id under the sending node. Their results are not checked, so a failure there does not stop the
  // press.
  const std::string engine = models::GetExecutionEngineById(row.WorkflowUser, row.ExecutionUid);
  (void)models::SetTriggerData(row.WorkflowUser, press_json, row.ExecutionUid, row.BtnValue,
                               row.Index);
  (void)models::SetTriggerData(row.WorkflowUser, row.BtnValue, row.ExecutionUid, row.NodeId,
                               row.Index);
  auto graph = models::GetExecutionData(row.WorkflowUser, 0, row.ExecutionUid, engine);
  if (!graph.ok()) {
    log::Error("GetExecutionData error ", graph.status());
    return graph.status();
  }
  // Points into graph->apps, so graph must stay alive and unchanged while node is in use.
  const base::AppData* node = nullptr;
  for (const auto& a : graph->apps)
    if (a.inst_id == row.BtnValue) node = &a;
  // Checked before the sending node is completed, so a button whose node has left the workflow
  // changes no node's status.
  if (!node) return Status::Error("node " + row.BtnValue + " is not in the workflow");
  base::AppData run;
  run.inst_id = node->inst_id;
  run.name = node->name;
  run.desc = node->desc;
  run.template_ = node->template_;
  run.positions = node->positions;
  run.connections = node->connections;
  run.parameters = node->parameters;
  run.is_in_loop = node->is_in_loop;
  run.error_handler = node->error_handler;
  run.loop_handler = node->loop_handler;
  run.is_ignore = node->is_ignore;
  run.runtime.emplace();
  run.runtime->status = std::string(utils::kStatusTodo);
  run.runtime->loop_index = node->loop_index;
  run.runtime->parameters = node->parameters;
  // Completed before the chosen node is added, so a failure here leaves no new instance behind.
  if (Status st = CompleteSendingNode(row, engine); !st.ok()) return st;
  models::AppInst add;
  add.Index = row.Index;
  add.LoopIndex = 0;
  add.ExecutionUid = row.ExecutionUid;
  add.WorkflowId = row.WorkflowId;
  add.NodeId = row.BtnValue;
  add.Name = row.BtnName;
  add.Template = node->template_;
  // The execution's own user goes first; the row's workflow user stands in when that is empty.
  add.User = graph->user.empty() ? row.WorkflowUser : graph->user;
  add.Apps = json::Dump(run);
  add.TriggerData = press_json;
  if (Status st = models::AddAppInst(engine, add); !st.ok()) return st;
  // Comes last, since the instance must be stored before anything taken from the queue can look it
  // up.
  auto resumed =
      models::ResumeWaitingNode(row.WorkflowUser, row.ExecutionUid, row.BtnValue, row.Index, 0);
  // A failed count is logged as 0 next to its status and does not fail the press.
  log::Info("CallbackPost=>INCR inqueue appinst, after:", resumed.count.ok() ? *resumed.count : 0,
            " ", resumed.count.status());
  global::WorkflowInfo(row.ExecutionUid, "push inline keyboard appinst(", row.ExecutionUid, ":",
                       row.BtnValue, ") back to ", models::kAppInstQueue,
                       " queue, result:", resumed.pushed);
  // The push alone decides the result; on an error InlineKeyboardPress opens the buttons again.
  return resumed.pushed;
}

Status InlineKeyboardPress(const std::string& token, const BotAPI& api, const Update& u,
                           const std::string& id_text) {
  auto id = ParseInt(id_text);
  // A malformed id or an unknown row is dropped without an error, as there is no record to act on.
  if (!id) return {};
  auto row = models::GetInlineKeyboardAppInst(*id);
  if (!row.ok()) return {};
  const CallbackQuery& q = *u.CallbackQuery;
  // Comes before the status checks, so a press from elsewhere learns nothing about the row's
  // state.
  if (!PressedWhereSent(token, q, *row)) {
    log::Warn("updateId:", u.UpdateID,
              " pressed a button of another bot, chat or message: ignored");
    return {};
  }
  // Catches the usual late press. Two presses at the same moment can both read the row as open and
  // pass this point; the claim below decides between them.
  if (row->Status == utils::kStatusDone) return api.AnswerCallbackQuery(q.ID, "Repeated operation");
  if (row->Status == utils::kStatusCancel) return api.AnswerCallbackQuery(q.ID, "Handled before");
  // The claim closes the message's buttons at once; only its winner goes on.
  if (Status st = models::SetInlineKeyboardAppInstDone(*id); !st.ok())
    return api.AnswerCallbackQuery(q.ID, "Repeated operation");
  // The whole callback query, as JSON, becomes the trigger data of the chosen node.
  Status done = CarryOutPress(*row, json::Dump(q));
  if (!done.ok()) {
    // Nothing was queued: the buttons open again and the presser learns why.
    if (Status st = models::ReopenInlineKeyboardAppInst(*id); !st.ok())
      log::Error("reopen inline keyboard ", *id, ": ", st);
    (void)Answer(api, u, "Failed: " + done.message());
    // Returns the original failure and not the outcome of the reopening or the answer.
    return done;
  }
  return Answer(api, u, "OK");
}

}  // namespace

// For operation 42 and yes, the prefix is followed by "42#yes". HandleCallbackQueryEvent expects
// exactly three parts with the id second, so the prefix must hold a single "#", at its end.
std::string ApprovalCallbackData(int64_t operation_id, bool yes) {
  return kApprovalData + std::to_string(operation_id) + (yes ? "#yes" : "#no");
}

// The id follows the prefix directly and ends the text, which gives the two parts the handler
// expects.
std::string InlineKeyboardCallbackData(int64_t row_id) {
  return kInlineKeyboardData + std::to_string(row_id);
}

std::string PressTimeText(const std::string& rfc3339) {
  // "YYYY-MM-DDThh:mm:ss[.f][zone]" as the store wrote it, in local time.
  std::string local = rfc3339.substr(0, std::min<size_t>(rfc3339.size(), 19));
  // Replaces the "T"; the length check keeps a date without a time from being indexed past its
  // end.
  if (local.size() > 10) local[10] = ' ';
  std::string fraction;
  if (rfc3339.size() > 19 && rfc3339[19] == '.') {
    // The fraction ends at the first non-digit, where the zone begins, or at the end of the text
    // when there is no zone.
    size_t end = rfc3339.find_first_not_of("0123456789", 20);
    fraction = rfc3339.substr(20, (end == std::string::npos ? rfc3339.size() : end) - 20);
  }
  // Cuts to milliseconds without rounding: "129999" becomes "129", while "000" loses all its zeros
  // and then its dot as well.
  fraction = fraction.substr(0, 3);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  auto t = utils::ParseLocalTime(local);
  // Text that does not parse is shown as stored instead of failing the reply.
  if (!t.ok()) return rfc3339;
  std::time_t secs = std::chrono::system_clock::to_time_t(*t);
  std::tm tm{};
  // Converts the parsed moment and not the present one, so a summer time shown in winter still
  // carries the summer offset.
  localtime_r(&secs, &tm);
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return local + (fraction.empty() ? "" : "." + fraction) + zone;
}

Status HandleCallbackQueryEvent(const std::string& token, const BotAPI& api, const Update& update) {
  if (!update.CallbackQuery) return {};
  const std::string& data = update.CallbackQuery->Data;
  if (data.starts_with(kApprovalData)) {
    auto parts = utils::SplitAt(data, '#');
    if (parts.size() != 3) return {};
    auto id = ParseInt(parts[1]);
    // An approval press with a bad id is reported as an error, unlike a keyboard press, which is
    // ignored.
    if (!id) return Status::Error("strconv.ParseInt: parsing \"" + parts[1] + "\": invalid syntax");
    // Any other word is ignored. The result is dropped because DoApprovalUpdate logs its refusals
    // itself, so a refused approval does not fail the update.
    if (parts[2] == "yes" || parts[2] == "no")
      (void)DoApprovalUpdate(token, api, update, *id,
                             parts[2] == "yes" ? models::kApprovalAgree : models::kApprovalReject);
    return {};
  }
  if (data.starts_with(kInlineKeyboardData)) {
    auto parts = utils::SplitAt(data, '#');
    if (parts.size() != 2) return {};
    return InlineKeyboardPress(token, api, update, parts[1]);
  }
  return {};
}

Status DoApprovalUpdate(const std::string& token, const BotAPI& api, const Update& u,
                        int64_t operation_id, int64_t decision) {
  const CallbackQuery& q = *u.CallbackQuery;
  // Stays 0 when the query names no sender; the comparison with the approver's stored id follows
  // below.
  const int64_t presser = q.From ? q.From->ID : 0;
  auto op = models::GetApprovalOperationById(operation_id);
  if (!op.ok()) {
    log::Error("approval operation id:", operation_id, " is not exist ", op.status());
    return op.status();
  }
  // Only the approval credential's bot, and only the operation's own approver.
  models::Approval approval = models::GetApprovalById(op->ApprovalId);
  auto cred =
      models::GetTelegramTokenByIdOrDefaultCred(approval.WorkflowUser, "telegram", approval.CredId);
  // An approval can name its own credential, so the token that received the press must equal the
  // one that credential resolves to.
  if (!cred.ok() || cred->token != token) {
    log::Warn("approval operation id:", operation_id, " pressed on another bot: ignored");
    return Status::Error("the press is not from the approval's bot");
  }
  auto approver = models::GetUser(op->User);
  // The Telegram id is stored as text, so the presser's number is converted for the comparison.
  if (!approver.ok() || approver->TelegramId.empty() ||
      approver->TelegramId != std::to_string(presser)) {
    log::Debug("userid:", presser, " is not exist");
    return Status::Error("userid:" + std::to_string(presser) + " is not the approver");
  }
  // Answered before the decision is submitted; if this fails nothing is submitted and the
  // operation keeps its state.
  if (Status st = Answer(api, u, "OK"); !st.ok()) return st;
  switch (op->Status) {
    case models::kApprovalPending: {
      // A failed submission is told to the presser in the reply, while the function still returns
      // success.
      Status st = models::SubmitApproval(operation_id, op->User, decision, "");
      ReplyToPress(
          api, q,
          st.ok() ? "You submit:" + std::string(decision == models::kApprovalAgree ? "yes" : "no")
                  : st.message());
      break;
    }
    // For an operation already decided, the reply names the stored decision and its time, not the
    // button pressed now: pressing no after an earlier yes still reports [yes].
    case models::kApprovalAgree:
      ReplyToPress(api, q, "You has submitted at " + PressTimeText(op->UpdateAt) + " with [yes]");
      break;
    case models::kApprovalReject:
      ReplyToPress(api, q, "You has submitted at " + PressTimeText(op->UpdateAt) + " with [no]");
      break;
    case models::kApprovalCancel:
      ReplyToPress(api, q, "Approval is canceled");
      break;
    case models::kApprovalTimeout:
      ReplyToPress(api, q, "Approval is timeout");
      break;
    default:
      break;
  }
  return {};
}

Result<int64_t> GetChatIdFromTelegramUpdate(const std::string& user,
                                            const std::string& execution_uid) {
  auto trigger = models::GetExecutionTriggerDataById(user, execution_uid);
  if (!trigger.ok()) return trigger.status();
  // The trigger data comes as a pair of trigger type and JSON text; only this type's text is read
  // as a Telegram update.
  if (trigger->first != "telegram-bot-trigger")
    return Status::NotFound("execution " + execution_uid +
                            " was not started by a Telegram command");
  auto u = ParseUpdate(trigger->second);
  if (!u.ok()) return u.status();
  // Updates such as button presses carry no top-level message, so they give no chat id here.
  if (!u->Message || !u->Message->Chat) return Status::Error("the trigger update has no message");
  return u->Message->Chat->ID;
}

}  // namespace vireon::telegram
