/*
 * Runs the approval node in two passes over the same class. The first pass stores one operation
 * with its own token per member, mails the links, writes the approval row and hands a Wait to the
 * waiter, answering "not finished" with a Waiting mark in the output. Between the passes the
 * waiter applies Decide to the stored answers, records the end and queues the node again. On the
 * second pass the constructor finds the mark and Run goes to Answer, which reads the result from
 * the approval's rows.
 */
#include <atomic>
#include <optional>
#include <vector>

#include "apps/email/email.h"
#include "apps/email/waits.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "models/credential.h"
#include "models/email_approval.h"
#include "models/user_space.h"
#include "pkg/smtp/smtp.h"
#include "utils/crypto.h"
#include "utils/html_template.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"

namespace vireon::apps::email {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

constexpr std::chrono::milliseconds kSendLimit{10000};
// Atomic, as the setter may run while other threads are sending; Mail reads it anew for each
// message.
std::atomic<int64_t> send_limit_ms{kSendLimit.count()};

std::string Trimmed(std::string s) {
  const char* ws = " \t\r\n\f\v";
  // On all-blank text the first erase empties the string; the second then gets npos + 1, which is
  // 0, and erases nothing.
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// A value that is not an array gives an empty list, which Check refuses for members but lets pass
// for followers and attachments.
std::vector<std::string> TextList(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& v : value) out.push_back(base::PlainValue(v));
  return out;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& i : items) {
    // The comma depends on the text so far, not on the position: {"a","b"} gives "a,b", while
    // {"","b"} gives just "b".
    if (!out.empty()) out.push_back(',');
    out += i;
  }
  return out;
}

// Slashes go from both ends because callers append "/v1/...": "/host/" becomes "host" and the link
// gets a single slash there. No scheme is added here.
std::string PublicBase() {
  std::string host = env::RunTimeCmdFlag.PublicHost;
  while (!host.empty() && host.front() == '/') host.erase(0, 1);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

Json OperationsJson(const std::vector<models::EmailApprovalOperation>& ops) {
  Json list = Json::array();
  for (const auto& op : ops) {
    // StartAt is when the member's row was made, EndAt its last update. The token, from which the
    // decision links are built, stays out of the node's output.
    list.push_back({{"User", op.User}, {"Status", op.Status}, {"Comment", op.Comment},
                    {"StartAt", op.CreateAt}, {"EndAt", op.UpdateAt}});
  }
  return list;
}

class EmailApproval : public IApp {
 public:
  EmailApproval(const AppData& data, BaseApp base, credentials::Smtp cred) : IApp(std::move(base)), Cred(std::move(cred)) {
    const Json& p = base::ResolvedParams(data);
    Title = base::ParamText(p, "title");
    TextContent = Trimmed(base::ParamText(p, "text_content"));
    Type = Trimmed(base::ParamText(p, "type"));
    Members = TextList(base::ParamValue(p, "members"));
    Followers = TextList(base::ParamValue(p, "followers"));
    Attachments = TextList(base::ParamValue(p, "attachments"));
    TrueText = Trimmed(base::ParamText(p, "true_text"));
    FalseText = Trimmed(base::ParamText(p, "false_text"));
    ApprovalId = base::ParamText(p, "approval_id");
    const double timeout = base::ParamNumber(p, "timeout");
    // Whole seconds: 90.7 becomes 90, while 0, a negative number or anything up to 0.1 means one
    // day.
    Timeout = timeout <= 0.1 ? 86400 : static_cast<int64_t>(timeout);
    // A node queued again by its waiter: its stored output names the approval it waited on.
    if (data.runtime && data.runtime->status == "doing" && !data.runtime->output.empty()) {
      // Both indexes must match this instance, so a pass of a loop does not take up the approval
      // of another pass and starts its own instead.
      const Json& out = data.runtime->output[0];
      if (out.is_object() && out.contains("Waiting") && out["Waiting"].is_object() &&
          out["Waiting"].value("Index", int64_t{-1}) == base_.Index &&
          out["Waiting"].value("LoopIndex", int64_t{-1}) == base_.LoopIndex && out.contains("ApprovalId")) {
        waited_ = out;
      }
    }
  }

  Status Check() override {
    // Type is compared exactly after trimming: " any " passes, "ANY" does not. Title is not
    // trimmed, so a blank one counts as given.
    if (Title.empty() || Members.empty() || (Type != "any" && Type != "and" && Type != "or"))
      return Status::Error("title/members/type is required");
    return {};
  }

  RunResult Run() override {
    if (waited_) return Answer();
    Json output = {{"ApprovalId", ""}, {"Operations", Json::array()}, {"Status", 0},
                   {"StartAt", ""},    {"EndAt", ""},                 {"Type", ""}};
    // With an approval id given, nothing is mailed or stored: the node only joins the wait on that
    // existing approval.
    if (!ApprovalId.empty()) {
      auto row = models::GetEmailApproval(ApprovalId);
      if (!row.ok()) return {true, Json(), row.status()};
      // Only an approval of this workflow: another's would show its people and answers.
      if (row->WorkflowId != base_.WorkflowId) return {true, Json(), Status::Error("invalid approval id:" + ApprovalId)};
      return StartWait(std::move(output));
    }
    ApprovalId = utils::MD5(utils::UUID() + Title + "-" +
                            std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               utils::Now().time_since_epoch())
                                               .count()));
    output["ApprovalId"] = ApprovalId;
    output["Type"] = Type;
    const auto now = utils::Now();
    const std::string start = utils::FormatLocalTime(now);
    const std::string end = utils::FormatLocalTime(now + std::chrono::seconds(Timeout));
    models::EmailApproval row;
    row.WorkflowId = base_.WorkflowId;
    row.ExecutionUid = base_.ExecutionUid;
    row.ApprovalId = ApprovalId;
    row.StartAt = start;
    row.Type = Type;
    row.Title = Title;
    row.Content = TextContent;
    row.Members = Joined(Members);
    row.Followers = Joined(Followers);
    row.TrueText = TrueText;
    row.FalseText = FalseText;
    Json data = {{"Title", Title},   {"Content", TextContent}, {"Type", Type},  {"Members", Members},
                 {"Followers", Followers}, {"StartAt", start},   {"EndAt", end},
                 {"InfoLink", PublicBase() + "/v1/webhook/email_approval_info/" + ApprovalId}};
    // Read once, before the first mail, so every recipient gets the same files.
    std::vector<smtp::Attachment> files = ReadAttachments();
    for (const std::string& member : Members) {
      models::EmailApprovalOperation op;
      op.ApprovalId = ApprovalId;
      op.User = member;
      op.Token = models::NewEmailApprovalToken();
      // Stored before the mail goes out, so the token in a delivered link already has its row.
      if (auto id = models::AddEmailApprovalOperation(op); !id.ok()) {
        base_.WorkflowError(member, Title, "error:" + id.status().message());
        return {true, output, id.status()};
      }
      // A copy for each member: the links carry that member's token and must not reach the other
      // members or the followers, who are mailed the shared data.
      Json personal = data;
      const std::string link = PublicBase() + "/v1/webhook/email_approval/";
      personal["TrueLink"] = link + models::EmailApprovalLinkData(op.Token, true);
      personal["TrueText"] = TrueText;
      personal["FalseLink"] = link + models::EmailApprovalLinkData(op.Token, false);
      personal["FalseText"] = FalseText;
      // One failed member ends the node, as that person could never answer; members mailed earlier
      // keep their messages.
      if (Status st = Mail(member, personal, files); !st.ok()) {
        base_.WorkflowError(member, Title, "error:" + st.message());
        return {true, output, st};
      }
      base_.WorkflowInfo(member, Title, TextContent, "send success");
    }
    for (const std::string& follower : Followers) {
      // A follower decides nothing, so a failed mail is logged and the rest still go out.
      if (Status st = Mail(follower, data, files); !st.ok()) {
        base_.WorkflowError(follower, Title, "error:" + st.message());
        continue;
      }
      base_.WorkflowInfo(follower, Title, TextContent, "send success");
    }
    // Written after all the mails, so a run that failed on a member leaves no approval row.
    // StartAt enters the output only once this has succeeded.
    if (auto id = models::AddEmailApproval(row); !id.ok()) return {true, output, id.status()};
    output["StartAt"] = start;
    return StartWait(std::move(output));
  }

  credentials::Smtp Cred;
  std::string Title, TextContent, Type;
  std::vector<std::string> Members, Followers, Attachments;
  std::string TrueText, FalseText;
  int64_t Timeout = 86400;
  std::string ApprovalId;

 private:
  // The waiter holds the wait; the node answers "not finished" with what its next run needs.
  RunResult StartWait(Json output) {
    Wait w;
    w.user = base_.User;
    w.uid = base_.ExecutionUid;
    w.engine = base_.Engine;
    w.node_id = base_.AppInstId;
    w.index = base_.Index;
    w.loop_index = base_.LoopIndex;
    w.approval_id = ApprovalId;
    w.title = Title;
    // The waiter decides by this node's type, also when the approval was started by another node
    // with its own.
    w.type = Type;
    // Compared with a counter that grows 5 per look and must exceed it: with 90, the wait still
    // stands after 18 looks (90) and ends after 19 (95).
    w.timeout = Timeout;
    output["ApprovalId"] = ApprovalId;
    // The constructor looks for exactly these keys when the node is queued again; change both
    // places together.
    output["Waiting"] = {{"Index", base_.Index}, {"LoopIndex", base_.LoopIndex}};
    AddWait(std::move(w));
    return {false, std::move(output), {}};
  }

  // Run again after the wait: the approval as it ended. One still open (this process did not
  // hold its wait, e.g. after a restart) is waited on here again.
  RunResult Answer() {
    Json output = *waited_;
    // A generated id is not among the node's parameters, so it has to come back from the stored
    // output.
    ApprovalId = output.value("ApprovalId", "");
    auto row = models::GetEmailApproval(ApprovalId);
    if (!row.ok()) return {true, Json(), row.status()};
    // Both tests are needed: a wait that ended on a read error also has status 0, but its EndAt is
    // filled. A wait begun again here counts from 0, so the full timeout applies anew.
    if (row->Status == 0 && row->EndAt.empty()) {
      output.erase("Waiting");
      return StartWait(std::move(output));
    }
    output.erase("Waiting");
    auto ops = models::GetEmailApprovalOperationsByApprovalId(ApprovalId);
    output["Operations"] = ops.ok() ? OperationsJson(*ops) : Json::array();
    // 1 or -1 for a decision, kStopped (99) for a time-out or a stop; a time-out is thus answered
    // as a status, not as an error.
    output["Status"] = row->Status;
    output["EndAt"] = row->EndAt;
    if (!ops.ok()) return {true, std::move(output), ops.status()};
    // Ended without a decision nor a stop: its answers could not be read.
    if (row->Status == 0) return {true, std::move(output), Status::Error("the approval's answers could not be read")};
    return {true, std::move(output), {}};
  }

  // A file that cannot be read is logged and left out; the mail still goes with the others.
  std::vector<smtp::Attachment> ReadAttachments() const {
    std::vector<smtp::Attachment> files;
    for (const std::string& path : Attachments) {
      auto bytes = models::ReadUserSpaceFile(base_.User, path);
      if (!bytes.ok()) {
        base_.WorkflowError("attach file is not exist", path, bytes.status().message());
        continue;
      }
      // Recipients see only the last part of the path: "docs/a.pdf" is attached as "a.pdf".
      const size_t slash = path.rfind('/');
      files.push_back({slash == std::string::npos ? path : path.substr(slash + 1), std::move(*bytes)});
    }
    return files;
  }

  Status Mail(const std::string& to, const Json& data, const std::vector<smtp::Attachment>& files) const {
    auto html = utils::RenderHtmlTemplate(utils::ReadView("email_approval.tpl"), data);
    if (!html.ok()) return html.status();
    smtp::Server server;
    server.host = Cred.Host;
    server.port = Cred.Port;
    // Port 465 expects TLS from the first byte, so the port alone selects it.
    server.implicit_tls = Cred.Port == 465;
    server.user = Cred.From;
    server.password = Cred.Password;
    server.send_timeout = std::chrono::milliseconds(send_limit_ms.load());
    smtp::Mail mail{Cred.From, "发件人", to, Title, std::move(*html), files};
    Status st = smtp::Send(server, mail);
    if (!st.ok()) {
      base_.WorkflowError("DialAndSend error:", st.message());
      return st;
    }
    base_.WorkflowInfo("DialAndSend success");
    return {};
  }

  // Set only by the constructor; its presence is what sends Run to Answer instead of mailing
  // again.
  std::optional<Json> waited_;
};

// The parameters are read and logged before base is moved into the node, and a credential that
// fails to load returns before the node is built.
Result<std::unique_ptr<IApp>> NewEmailApproval(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const Json& p = base::ResolvedParams(*data);
  base.WorkflowInfo("email approval", base::ParamText(p, "title"), base::ParamNumber(p, "timeout"));
  const int64_t id = base::ParamInt(p, "cred");
  auto cred = models::NodeCredential<credentials::Smtp>(base.User, id, "smtp", models::MissingCredentialInApp(data->name));
  if (!cred.ok()) return cred.status();
  return base::Checked(*data, std::make_unique<EmailApproval>(*data, std::move(base), std::move(*cred)));
}

}  // namespace

// "any" takes the first answer in list order: {0,-1,1} gives -1. For "and" a single -1 settles it
// even with others pending: {1,0,-1} gives -1, {1,0} gives 0, {1,1} gives 1. "or" is the mirror
// image: {-1,0} gives 0, {-1,-1} gives -1.
int64_t Decide(const std::string& type, const std::vector<models::EmailApprovalOperation>& ops) {
  if (type == "any") {
    for (const auto& op : ops) {
      if (op.Status == 1 || op.Status == -1) return op.Status;
    }
    return 0;
  }
  if (type != "and" && type != "or") return 0;
  const int64_t decisive = type == "and" ? -1 : 1;
  bool pending = false;
  for (const auto& op : ops) {
    if (op.Status == decisive) return decisive;
    if (op.Status == 0) pending = true;
  }
  // Reached when no answer was decisive; with none pending, all gave the opposite one.
  return pending ? 0 : -decisive;
}

void SetSendTimeout(std::chrono::milliseconds limit) {
  // A negative limit restores the default just as zero does.
  send_limit_ms.store(limit.count() > 0 ? limit.count() : kSendLimit.count());
}

// The table is static because the span only points at it and must stay valid after the return.
std::span<const base::NodeType> EmailApps() {
  // The sample's owner has no credential 0: the node fails on it.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "email-approval",
       .construct = &NewEmailApproval,
       .awaits = base::Awaits::kMailedDecision,
       .successors = base::Successors::kByEmailApproval,
       .sample = {R"({"cred":0,"title":"t","members":["a@b.c"],"type":"any"})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::email
