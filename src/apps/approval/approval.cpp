/*
 * Puts a question to a list of approvers and holds their answers in the store. The factory reads
 * the parameters and, for the Telegram channel, resolves the credential, so a bad one fails before
 * anything is stored. The first Run finds no approval for its execution, node and index, creates
 * one with an operation per member and sends the messages. A later Run or Resume finds that record
 * and returns it with its operations. The store is thus the only state shared between the calls,
 * and the node object itself need not survive the wait.
 */
#include "apps/approval/approval.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "apps/telegram/telegram.h"
#include "base/app_params.h"
#include "credentials/base_credential.h"
#include "credentials/kinds.h"
#include "global/identity.h"
#include "models/approval.h"
#include "models/credential.h"
#include "models/user.h"
#include "pkg/telegram/callback.h"
#include "pkg/telegram/client.h"
#include "utils/html_template.h"
#include "utils/json.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"

namespace vireon::apps::approval {
namespace {

using base::AppData;
using base::BaseApp;
using base::Json;
using base::RunResult;

// The one shape used for a new, a found and an unreadable approval, so a reader of the output
// finds both keys in each case; a failed lookup fills them with an empty approval and list.
Json Output(const models::Approval& a, const std::vector<models::ApprovalOperation>& ops) {
  return {{"approval", json::ToJson(a)}, {"operationList", json::ToJson(ops)}};
}

// A comma is added once out has text, so {"alice","bob"} gives "alice,bob" and an empty list gives
// "".
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

class Approval : public base::IApp {
 public:
  // Takes every setting from params except CredId and TelegramCred, which the factory fills in
  // afterwards because looking them up can fail.
  Approval(BaseApp base, const Json& params) : IApp(std::move(base)) {
    Title = base::ParamFormatted(params, "title");
    Content = base::ParamFormatted(params, "content");
    Channel = base::FormattedList(base::ParamValue(params, "channel"));
    Members = base::FormattedList(base::ParamValue(params, "members"));
    Attr = base::ParamFormatted(params, "attr");
    Timeout = base::ParamInt(params, "timeout");
    YesLabel = base::ParamFormatted(params, "yes");
    NoLabel = base::ParamFormatted(params, "no");
  }

  // Nothing could ever decide an approval without approvers and without a time-out.
  Status Check() override {
    if (Members.empty() && Timeout <= 0)
      return Status::Error("approval needs members or a timeout above 0");
    return {};
  }

  // The passed value is ignored: the answers are in the store, and Run reads them from there.
  RunResult Resume(const Json&) override { return Run(); }
  RunResult Run() override {
    try {
      // Execution, node instance and index together identify the approval. This lookup is what
      // keeps a repeated Run from storing a second one and messaging the approvers again.
      auto found = models::GetApproval(base_.ExecutionUid, base_.AppInstId, base_.Index);
      if (found.ok()) {
        // If the operations can't be read, the approval is still returned, with an empty list and
        // no error.
        auto ops = models::GetApprovalOperationListByApprovalId(found->Id);
        return {true, Output(*found, ops.ok() ? *ops : std::vector<models::ApprovalOperation>{}),
                {}};
      }
      // Only a definite "not found" may lead on to Create. Going on after another read error could
      // store a second approval beside one that exists.
      if (!found.status().IsNotFound())
        return {false, Output(models::Approval{}, {}), found.status()};
      models::Approval created;
      if (Status st = Create(created); !st.ok()) return {true, Json(), st};
      return {false, Output(created, {}), {}};
    } catch (const std::exception&) {
      return {true, Json(), telegram::TelegramPanic(base_)};
    }
  }

  int64_t CredId = 0;
  // Stays empty unless the Telegram channel was chosen and a "telegram" credential was found;
  // Create then sends no messages.
  std::optional<credentials::TelegramToken> TelegramCred;
  std::string Title, Content;
  std::vector<std::string> Channel, Members;
  std::string Attr;
  int64_t Timeout = 0;
  std::string YesLabel, NoLabel;

 private:
  // The approval and its answers in one transaction, then the Telegram messages; a failed
  // store ends the run, a failed message is logged and the approver can still answer on the web.
  Status Create(models::Approval& a) {
    // Read once, so that StartAt and ExpireAt are based on the same instant.
    const auto now = utils::Now();
    a.CredId = CredId;
    a.WorkflowId = base_.WorkflowId;
    a.WorkflowUser = base_.User;
    a.ExecutionUid = base_.ExecutionUid;
    a.AppInstId = base_.AppInstId;
    a.Index = base_.Index;
    a.Name = Title;
    a.Content = Content;
    a.Users = Joined(Members);
    a.Attr = Attr;
    a.Status = models::kApprovalPending;
    a.Template = "approval";
    a.StartAt = utils::FormatLocalTime(now);
    a.ExecuteIp = global::LocalIp;
    a.Timeout = Timeout;
    // The deadline in whole seconds since the epoch, or 0 for none: with Timeout 60, a start at
    // second 1000 expires at 1060. A negative timeout gives 0 as well.
    a.ExpireAt =
        Timeout > 0
            ? std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() +
                  Timeout
            : 0;
    auto ids = models::AddApprovalWithOperations(a, Members);
    if (!ids.ok()) {
      base_.WorkflowError("insert approval name:", Title, " error:", ids.status().message());
      return ids.status();
    }
    if (!TelegramCred) return {};
    // The index pairs each member with the id of their operation, so ids must stay in the order of
    // Members. A member who is unknown, disabled or without a Telegram id is passed over and keeps
    // the stored operation.
    for (size_t i = 0; i < Members.size(); ++i) {
      auto user = models::GetUser(Members[i]);
      if (!user.ok() || !user->Enabled || user->TelegramId.empty()) continue;
      if (Status st = SendTelegramApproval((*ids)[i], user->TelegramId, TelegramCred->AccessToken);
          !st.ok())
        base_.WorkflowError("send telegram approval to ", Members[i], " error:", st.message());
    }
    return {};
  }

  Status SendTelegramApproval(int64_t op_id, const std::string& telegram_id,
                              const std::string& token) const {
    auto api = vireon::telegram::BotAPI::New(token);
    if (!api.ok()) return api.status();
    vireon::telegram::MessageConfig msg;
    try {
      msg.ChatID = std::stoll(telegram_id);
    } catch (const std::exception&) {
      // stoll throws on text that isn't a number or is out of range. Caught here, it becomes chat
      // 0 and affects this message alone; uncaught, it would reach the handler in Run and fail the
      // node although the approval is already stored.
      msg.ChatID = 0;
    }
    // The message is sent in HTML mode, so title and content are escaped; a "<" in either would
    // otherwise be taken for markup.
    msg.Text = "【<b>" + utils::HtmlEscape(Title) + "</b>】\n\n" + utils::HtmlEscape(Content);
    msg.ParseMode = "Html";
    msg.ReplyMarkup = {
        {"inline_keyboard",
         Json::array({Json::array(
             {{{"text", YesLabel},
               {"callback_data", vireon::telegram::ApprovalCallbackData(op_id, true)}},
              {{"text", NoLabel},
               {"callback_data", vireon::telegram::ApprovalCallbackData(op_id, false)}}})})}};
    auto sent = api->Send(msg);
    return sent.ok() ? Status() : sent.status();
  }
};

Result<std::unique_ptr<base::IApp>> NewApproval(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& params = base::ResolvedParams(*data);
  // base is copied, not moved, because its User and WorkflowError are still needed below.
  auto node = std::make_unique<Approval>(base, params);
  // The match is exact and case-sensitive: "telegram" in the channel list would not turn the
  // messages on.
  if (std::find(node->Channel.begin(), node->Channel.end(), "Telegram") != node->Channel.end()) {
    const int64_t id = base::ParamInt(params, "telegram_cred");
    auto cred = models::GetCreditByIdOrDefaultCred(base.User, "telegram", id);
    if (!cred.ok())
      return Status::Error("invalid credential id:" + std::to_string(id) +
                           " in app name:" + data->name + " ");
    // Keeps the id of the credential found, not the id from the parameters, so the stored approval
    // names the one in use.
    node->CredId = cred->Id;
    if (cred->Template == "telegram") {
      auto kind = credentials::NewCredentialFromText(cred->Template, cred->Parameters);
      if (!kind.ok()) {
        base.WorkflowError("NewCredential error:", kind.status().message());
        return kind.status();
      }
      if (const auto* token = credentials::As<credentials::TelegramToken>(*kind))
        node->TelegramCred = *token;
    }
  }
  return base::Checked(*data, std::move(node));
}

}  // namespace

std::span<const base::NodeType> ApprovalApps() {
  // Static storage keeps the table alive after the return; the span merely points into it.
  static constexpr base::NodeType kRows[] = {
      // Only the web channel: the sample waits for its approver.
      {.template_ = "approval",
       .construct = &NewApproval,
       .awaits = base::Awaits::kApproval,
       .expires_instance_keys = true,
       .queued_doing = true,
       .standard_only = true,
       .fans_out = true,
       .successors = base::Successors::kByApproval,
       .on_cancel = base::OnCancel::kCancelApproval,
       .sample = {R"({"title":"t","content":"c","attr":"Any","members":["alice"],"channel":["Web"],"timeout":0})"}},
  };
  return kRows;
}

}  // namespace vireon::apps::approval
