#pragma once
// The inbox: short notices the system writes for a user (table "message"), at most one row
// per user, notice text and local day. A repeat of the same notice on the same day is dropped
// while its guard key lives in the cache, and counted on the day's row once the key is gone.
// All rows live in the default database.
//
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::models {

inline constexpr int64_t kMessageUnread = -1;
inline constexpr int64_t kMessageRead = 1;

struct Message {
  int64_t Id = 0;
  std::string User;
  std::string Title;
  std::string Md5;  // MD5 of title, content and date
  std::string MsgType;
  std::string Date;  // local day, YYYYMMDD
  std::string Content;
  int64_t Count = 0;                              // times the notice was added that day
  int64_t Status = 0;                             // kMessageUnread or kMessageRead
  std::string CreateAt = "0001-01-01T00:00:00Z";  // RFC 3339
  std::string UpdateAt = "0001-01-01T00:00:00Z";

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &Message::Id), json::Field("user", &Message::User),
        json::Field("title", &Message::Title), json::Field("md5", &Message::Md5),
        json::Field("msgType", &Message::MsgType), json::Field("date", &Message::Date),
        json::Field("content", &Message::Content), json::Field("count", &Message::Count),
        json::Field("status", &Message::Status), json::Field("createAt", &Message::CreateAt),
        json::Field("updateAt", &Message::UpdateAt));
  }
};

struct MessagePage {
  std::vector<Message> list;
  int64_t total = 0;
};

Status RegisterMessageModels();

// The guard key of one notice of one user on one day.
std::string MessageGuardKey(const std::string& user, const std::string& md5);

Status AddOrUpdateMessage(const std::string& user, const std::string& msg_type,
                          const std::string& title, const std::string& content);
// The user's notice, marked read; the store's not-found error for another user's notice.
Result<Message> GetMessage(int64_t id, const std::string& user);
int64_t GetUnReadMessageCount(const std::string& user);
// status 0 lists all; the page carries id, title, msgType, status and createAt only.
MessagePage GetMessageList(const std::string& user, int64_t status, int64_t limit, int64_t offset);
Status SetMessageStatus(const std::string& user, const std::vector<int64_t>& ids, bool all);
Status DeleteMessages(const std::string& user, const std::vector<int64_t>& ids, bool all);

}  // namespace vireon::models
