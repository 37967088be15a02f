// "send-weixin-kefu-message": one send_msg call answering the run's customer-service message.
// Media come from the owner's file space ("space/<user>", never outside it) or from a web
// address, downloaded into "media/<user>" and deleted once uploaded. The output is WeChat
// Work's reply, whatever its errcode.

#include <filesystem>
#include <system_error>

#include "apps/weixin-kefu/weixin_kefu.h"
#include "base/app_params.h"
#include "base/weixin_kefu_reply.h"
#include "models/chatbot.h"
#include "models/credential.h"
#include "models/credential_cache.h"
#include "models/http_exchange.h"
#include "models/user.h"
#include "models/user_space.h"
#include "pkg/weixin/client.h"
#include "utils/crypto.h"
#include "utils/values.h"

namespace vireon::apps::weixin_kefu {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// A text parameter: absent gives "", anything else its formatted text.
std::string TextParam(const Json& params, std::string_view key) {
  // The null test comes first because ParamFormatted would turn an absent key into "%!s(<nil>)". A
  // number is not read as plain text either: 3 arrives as "%!s(number=3)".
  return base::ParamValue(params, key).is_null() ? std::string() : base::ParamFormatted(params, key);
}

// A local file to upload: the owner's space path, or a download that is removed afterwards.
struct LocalMedia {
  std::string path;
  bool downloaded = false;
  // The error code overload keeps a failed removal, such as a file that was never created, from
  // throwing out of the destructor. A path in the owner's space has downloaded false and is left
  // alone.
  ~LocalMedia() {
    std::error_code ec;
    if (downloaded) std::filesystem::remove(path, ec);
  }
};

// Sets out->path to a file ready for upload. A source that starts with "http" is downloaded,
// anything else is resolved by UserSpacePath within the user's space.
Status Fetch(const std::string& user, const std::string& source, LocalMedia* out) {
  if (!source.starts_with("http")) {
    auto path = models::UserSpacePath(user, source);
    if (!path.ok()) return path.status();
    out->path = *path;
    return {};
  }
  // The name becomes a folder in the path below, so it is checked before any directory is made.
  if (!models::ValidUserName(user)) return Status::Error("invalid user name for the media folder");
  const std::string folder = "media/" + user;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::Error("mkdir " + folder + ": " + ec.message());
  // A fresh UUID per download keeps two runs of the same user from writing to one file.
  out->path = folder + "/" + utils::UUID();
  // Set before the exchange, so that a partial file left by a failed download or a status other
  // than 200 is removed too.
  out->downloaded = true;
  models::HttpCall call;
  call.url = source;
  call.to_file = out->path;
  call.timeout_ms = weixin::CallTimeoutMs();
  auto answer = models::HttpExchange(call);
  if (!answer.ok()) return answer.status();
  if (answer->status != 200) return Status::Error("download: status " + std::to_string(answer->status));
  return {};
}

// The constructor reads the parameters, SetReplyTarget then supplies the customer and the account,
// and Run does the sending. Run refuses to send if either of those two ids is still empty.
class SendMessage : public IApp, public base::IWeiXinKefuReply {
 public:
  SendMessage(BaseApp base, const Json& p) : IApp(std::move(base)) {
    MsgType = TextParam(p, "msg_type");
    Text = TextParam(p, "text");
    Image = TextParam(p, "image");
    File = TextParam(p, "file");
    Video = TextParam(p, "video");
    LinkTitle = TextParam(p, "link_title");
    LinkDesc = TextParam(p, "link_desc");
    LinkUrl = TextParam(p, "link_url");
    LinkThumbMedia = TextParam(p, "link_thumb_media");
  }

  void SetReplyTarget(const std::string& msg_id, const std::string& external_user_id,
                      const std::string& open_kf_id) override {
    MsgId = msg_id;
    ExternalUserid = external_user_id;
    OpenKfid = open_kf_id;
  }

  RunResult Run() override {
    auto corp = models::GetCorpIdAndAgentIdByWorkflowId(base_.WorkflowId);
    if (!corp.ok()) return {true, Json(), corp.status()};
    // The owner's credential for that corp: no other user's secret answers for this workflow.
    auto cred = models::GetCreditByOthers("/" + corp->first + "/" + corp->second, "weixin-work");
    // cred.ok() has to be tested first, since cred->User exists only on success. The lookup itself
    // is by corp, so the owner is compared here.
    if (!cred.ok() || cred->User != base_.User)
      return {true, Json(), Status::Error("no weixin-work credential of corp " + corp->first + " for " + base_.User)};
    models::WeiXinWorkCache w;
    if (Status s = json::Unmarshal(cred->Parameters, &w); !s.ok()) return {true, Json(), s};
    auto token = weixin::GetWxWorkAccessToken(w.CorpId, w.CorpSecret);
    if (!token.ok()) return {true, Json(), token.status()};
    if (OpenKfid.empty() || ExternalUserid.empty())
      return {true, Json(), Status::Error("open kfid or external userid required")};
    nlohmann::ordered_json body{{"touser", ExternalUserid}, {"open_kfid", OpenKfid}, {"msgid", MsgId}};
    // Declared at the level of Run, so a downloaded file lives through the upload and goes on
    // every return after it, failed ones included.
    LocalMedia media;
    // Fetches and uploads in one step and gives the media id. It is called at most once per run,
    // as media holds a single path.
    auto upload = [&](const std::string& source, const char* type) -> Result<std::string> {
      if (Status s = Fetch(base_.User, source, &media); !s.ok()) return s;
      return weixin::UploadTmpFile(media.path, *token, type);
    };
    if (MsgType == "text") {
      body["text"] = {{"content", Text}};
    } else if (MsgType == "image" || MsgType == "file" || MsgType == "video") {
      // The three types differ only in the parameter that names the source. MsgType itself serves
      // as the upload type and as the key of the body's object.
      const std::string& source = MsgType == "image" ? Image : MsgType == "file" ? File : Video;
      auto id = upload(source, MsgType.c_str());
      if (!id.ok()) return {true, Json(), id.status()};
      body[MsgType] = {{"media_id", *id}};
    } else if (MsgType == "link") {
      // A link needs its thumbnail as an uploaded image, so a missing or failing thumbnail fails
      // the whole message.
      auto id = upload(LinkThumbMedia, "image");
      if (!id.ok()) return {true, Json(), id.status()};
      body["link"] = {{"title", LinkTitle}, {"desc", LinkDesc}, {"url", LinkUrl}, {"thumb_media_id", *id}};
    } else {
      // An unknown type, "" included, sends nothing and still ends the run without an error and
      // with a null output.
      return {true, Json(), {}};
    }
    body["msgtype"] = MsgType;
    auto reply = weixin::PostJsonText("cgi-bin/kf/send_msg", *token, body.dump(), weixin::CallTimeoutMs());
    // A failed call records an empty text as output, where the earlier failures record null.
    if (!reply.ok()) return {true, Json(""), reply.status()};
    return {true, utils::StrToJsonObj(*reply), {}};
  }

  std::string MsgType, Text, Image, File, Video, LinkTitle, LinkDesc, LinkUrl, LinkThumbMedia;
  std::string MsgId, ExternalUserid, OpenKfid;
};

// Only a missing description is refused here. The parameters get no check at construction, so a
// bad source or type shows up in Run.
Result<std::unique_ptr<IApp>> NewSendMessage(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  return std::unique_ptr<IApp>(std::make_unique<SendMessage>(std::move(base), base::ResolvedParams(*data)));
}

}  // namespace

std::span<const base::NodeType> WeiXinKeFuApps() {
  // Static storage, because the returned span only points at the rows.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "send-weixin-kefu-message",
       .construct = &NewSendMessage,
       .reply_target = true,
       .sample = {R"({"msg_type":"text","text":"hi"})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::weixin_kefu
