/*
 * Serves the pages of an e-mail approval: its current state, the question behind a decision link,
 * and the recorded decision. Confirm and Record both pass the link's data through ReadLink, which
 * accepts either a token with a decision word or DES-encrypted hexadecimal text and yields an
 * operation id and a status. Confirm only reads; Record stores the decision first and then loads
 * the operation again, so its page shows what the store holds.
 */
#include "controllers/email_approval_controller.h"

#include <charconv>

#include "controllers/time_text.h"
#include "env/settings.h"
#include "models/email_approval.h"
#include "utils/crypto.h"
#include "utils/html_template.h"

namespace vireon::controllers {
namespace {

constexpr std::string_view kHtml = "text/html; charset=UTF-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";

// Messages go out with HTTP status 200 also when they report a failure, so only the text tells the
// two apart.
void Text(BaseController& c, std::string_view body) {
  c.ctx.Write(200, std::string(kPlain), std::string(body));
}

// A missing or broken template gives an empty page.
void Page(BaseController& c, const std::string& view, const json::Json& data) {
  auto html = utils::RenderHtmlTemplate(utils::ReadView(view), data);
  c.ctx.Write(200, std::string(kHtml), html.ok() ? std::move(*html) : std::string());
}

// Splits at each comma without trimming or dropping empty parts: "a,,b" gives three entries, and
// an empty string gives one empty entry.
json::Json Names(const std::string& joined) {
  json::Json list = json::Json::array();
  size_t start = 0;
  while (true) {
    size_t comma = joined.find(',', start);
    list.push_back(joined.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return list;
}

std::string ContextParam(BaseController& c, const char* name) {
  auto it = c.ctx.request.params.find(name);
  return it == c.ctx.request.params.end() ? std::string() : it->second;
}

// The status is 1 for a "true" link, -1 for a "false" link and 0 for any other word.
struct Decision {
  int64_t op_id = 0;
  int64_t status = 0;
};

// Reads a decision link; on failure the page has been answered.
std::optional<Decision> ReadLink(BaseController& c) {
  const std::string data = ContextParam(c, "data");
  std::string word;
  Decision d;
  // Hexadecimal text has no dot, so a dot marks a token link. The last one separates the word, so
  // a token may itself contain dots.
  if (size_t dot = data.rfind('.'); dot != std::string::npos) {
    auto op = models::GetEmailApprovalOperationByToken(data.substr(0, dot));
    if (!op.ok()) {
      Text(c, "Invalid Data");
      return std::nullopt;
    }
    d.op_id = op->Id;
    word = data.substr(dot + 1);
  } else {
    auto text = DecodeDesLinkData(data, env::RunTimeCmdFlag.EmailApprovalLinkKey);
    if (!text.ok()) {
      Text(c, "Invalid Data");
      return std::nullopt;
    }
    const size_t hash = text->find('#');
    // Exactly one '#' is required: "12#true" goes on, while "12" and "12#true#x" get the plain OK
    // answer and decide nothing.
    if (hash == std::string::npos || text->find('#', hash + 1) != std::string::npos) {
      c.ResponseJsonOK();
      return std::nullopt;
    }
    const std::string id = text->substr(0, hash);
    auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), d.op_id);
    // The whole part before the '#' must be a number: "12x" stops the parser early, and a value
    // too large for int64_t sets ec.
    if (id.empty() || ec != std::errc() || p != id.data() + id.size()) {
      Text(c, "Invalid Id");
      return std::nullopt;
    }
    // An answer that has a token is decided only through its token's links.
    auto op = models::GetEmailApprovalOperationById(d.op_id);
    if (op.ok() && !op->Token.empty()) {
      Text(c, "Invalid Data");
      return std::nullopt;
    }
    word = text->substr(hash + 1);
  }
  d.status = word == "true" ? 1 : word == "false" ? -1 : 0;
  return d;
}

// Turns a status into the wording of this approval; it takes both a link's decision and a stored
// status.
std::string Select(const models::EmailApproval& a, int64_t status) {
  if (status == 1) return a.TrueText;
  if (status == -1) return a.FalseText;
  if (status == 0) return "ignore";
  return "";
}

json::Json Common(const models::EmailApproval& a) {
  return json::Json{{"Title", a.Title},
                    {"Content", a.Content},
                    {"Type", a.Type},
                    {"Members", Names(a.Members)},
                    {"Followers", Names(a.Followers)}};
}

}  // namespace

Result<std::string> DecodeDesLinkData(const std::string& data, const std::string& key) {
  const Status invalid = Status::Error("Invalid Data");
  // Sixteen digits make one 8-byte DES block. Digits after the last whole block are ignored: 20
  // characters decode as one block.
  if (key.size() != 8 || data.size() < 16) return invalid;
  const size_t blocks = data.size() / 16;
  std::string cipher;
  cipher.reserve(blocks * 8);
  auto digit = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < blocks * 16; i += 2) {
    int hi = digit(data[i]);
    int lo = digit(data[i + 1]);
    if (hi < 0 || lo < 0) return invalid;
    cipher.push_back(static_cast<char>(hi * 16 + lo));
  }
  auto plain = utils::DesEcb(key, cipher, false);
  if (!plain.ok() || plain->empty()) return invalid;
  // The last byte is the padding count as an ASCII digit, not as a raw number: "12#true" has seven
  // characters, so its block is "12#true1", and the '1' removes one byte. The check keeps the
  // resize below from going under zero.
  const int pad = static_cast<unsigned char>(plain->back()) - '0';
  if (pad < 1 || pad > 8 || static_cast<size_t>(pad) > plain->size()) return invalid;
  plain->resize(plain->size() - static_cast<size_t>(pad));
  return std::move(*plain);
}

void EmailApprovalController::Info(BaseController& c) {
  auto a = models::GetEmailApproval(ContextParam(c, "approvalId"));
  if (!a.ok()) return Text(c, "Not Exist");
  auto ops = models::GetEmailApprovalOperationsByApprovalId(a->ApprovalId);
  if (!ops.ok()) return Text(c, "Get Error");
  json::Json details = json::Json::array();
  for (const auto& op : *ops) {
    // Decided operations show the time of their last update. Undecided ones are left out while the
    // approval runs (status 0) and appear as "ignore", with their creation time, once it has
    // ended.
    if (op.Status == 1 || op.Status == -1) {
      details.push_back({{"User", op.User},
                         {"Time", StoredTimeToLocalText(op.UpdateAt)},
                         {"Comment", op.Comment},
                         {"Result", op.Status == 1 ? a->TrueText : a->FalseText}});
    } else if (a->Status != 0) {
      details.push_back({{"User", op.User},
                         {"Time", StoredTimeToLocalText(op.CreateAt)},
                         {"Comment", op.Comment},
                         {"Result", "ignore"}});
    }
  }
  std::string result;
  switch (a->Status) {
    case 1: result = a->TrueText; break;
    case -1: result = a->FalseText; break;
    case 99: result = "terminate"; break;
    case 0: result = "running"; break;
    // An unknown status leaves the result text empty.
    default: break;
  }
  json::Json data = Common(*a);
  data["StartAt"] = a->StartAt;
  data["EndAt"] = a->EndAt;
  data["Result"] = result;
  data["Details"] = std::move(details);
  Page(c, "approval_info.tpl", data);
}

void EmailApprovalController::Confirm(BaseController& c) {
  auto d = ReadLink(c);
  if (!d) return;
  auto op = models::GetEmailApprovalOperationById(d->op_id);
  if (!op.ok()) return Text(c, op.status().message());
  auto a = models::GetEmailApproval(op->ApprovalId);
  if (!a.ok()) return Text(c, "Internal Error");
  // The approval's own status is tested first, so an open operation of a finished approval is
  // reported as finished and not as a repeat.
  if (a->Status != 0) return Text(c, "approval is finished");
  if (op->Status != 0) return Text(c, "repeat operation");
  json::Json data = Common(*a);
  data["Decision"] = Select(*a, d->status);
  Page(c, "approval_confirm.tpl", data);
}

void EmailApprovalController::Record(BaseController& c) {
  auto d = ReadLink(c);
  if (!d) return;
  if (Status s = models::UpdateEmailApprovalOperationById(d->op_id, d->status, ""); !s.ok()) {
    return Text(c, s.message());
  }
  auto op = models::GetEmailApprovalOperationById(d->op_id);
  if (!op.ok()) return Text(c, op.status().message());
  auto a = models::GetEmailApproval(op->ApprovalId);
  if (!a.ok()) return Text(c, "Internal Error");
  json::Json data = Common(*a);
  // Uses the status read back from the store, not the one in the link.
  data["Select"] = Select(*a, op->Status);
  data["Time"] = StoredTimeToLocalText(op->UpdateAt);
  Page(c, "approval_operation.tpl", data);
}

}  // namespace vireon::controllers
