/*
 * Declares the message table and appends rows to it. The insert names its columns and leaves out
 * the id and both timestamps, which the table definition fills in by itself.
 */
#include "models/official_account_msg.h"

#include "models/db_util.h"
#include "storage/model.h"
#include "utils/logger.h"

namespace vireon::models {

Status RegisterOfficialAccountMsgModels() {
  using namespace storage;
  return RegisterModel(Model(
      "weixin_official_account_msg",
      {BigInt("id").AutoIncrement(), Varchar("execution_uid", 32).Default(""), Varchar("appid", 255).Default(""),
       Varchar("msgid", 128).Default(""), UnsignedInt("create_time").Default("0"), Varchar("msgtype", 128).Default(""),
       Text("receive_msg"), Text("response_msg"), Varchar("from_user_name", 128).Default(""),
       Varchar("to_user_name", 128).Default(""), Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
      {Key({"execution_uid"}), Key({"appid"}), Key({"msgid"}), Key({"from_user_name"}), Key({"to_user_name"})}));
}

// Without a database the row is dropped silently; only a failed insert is logged.
void AddWeiXinOfficialAccountMsg(const WeiXinOfficialAccountMsg& m) {
  auto db = DefaultDb();
  if (!db.ok()) return;
  // The values are bound by position, so their order must follow the column list. The 32-bit time
  // is widened to int64_t, which holds its full unsigned range.
  auto r = (*db)->Exec(
      "INSERT INTO weixin_official_account_msg (execution_uid, appid, msgid, create_time, msgtype, receive_msg, "
      "response_msg, from_user_name, to_user_name) VALUES (?,?,?,?,?,?,?,?,?)",
      {m.ExecutionUid, m.AppId, m.MsgId, static_cast<int64_t>(m.CreateTime), m.MsgType, m.ReceiveMsg, m.ResponseMsg,
       m.FromUserName, m.ToUserName});
  if (!r.ok()) log::Error("AddWeiXinOfficialAccountMsg=>", r.status());
}

}  // namespace vireon::models
