#pragma once
// The mirror of a user's WeChat Work customer-service accounts (table "weixin_kefu"): one row
// per account, unique on its open_kfid, with the contact link customers reach it by. The
// calls at WeChat Work that fill and change it live in pkg/weixin.

#include <cstdint>
#include <string>

#include "models/chatbot.h"
#include "utils/status.h"
#include "utils/time_source.h"

namespace vireon::models {

struct WeiXinKeFu {
  int64_t Id = 0;
  std::string User;
  std::string OpenKfId;
  std::string Name;
  std::string Avatar;
  std::string Link;
  std::string CreateAt;
  std::string UpdateAt;
};

Status RegisterWeiXinKeFuModels();

// The user's rows, newest first, each as a chatbot record: the user's "weixin-kefu" chatbot of
// that open_kfid with the row's name, avatar and link, else a blank record carrying them
// (id 0, workflow 0, disabled). A row whose chatbot lookup fails otherwise is left out.
Result<ChatbotPage> GetWeiXinKeFuList(const std::string& user, int64_t limit, int64_t offset);

// The row of that account, whoever owns it.
Result<WeiXinKeFu> GetWeiXinKeFuByOpenKfId(const std::string& open_kfid);
// The user's row of that account.
Result<WeiXinKeFu> GetUserWeiXinKeFu(const std::string& user, const std::string& open_kfid);
Result<int64_t> AddWeiXinKeFuRow(const WeiXinKeFu& row);
// Writes name, avatar and link of the row with that id; its update_at becomes now.
Status UpdateWeiXinKeFuRow(const WeiXinKeFu& row);
// Deletes the user's rows last written at or before that time.
Status DeleteWeiXinKeFuNotWrittenSince(const std::string& user, utils::TimePoint since);
Status DeleteWeiXinKeFuRow(const std::string& user, const std::string& open_kfid);

}  // namespace vireon::models
