#pragma once
// A stand-in on 127.0.0.1 for the WeChat Work API of the customer-service parts: tokens
// (counted), the message sync paged by cursor, replies (recorded), the account calls and
// temporary media down and up. Every call but the token's wants a token handed out before
// (else errcode 40014). Any path can be made to answer an errcode.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_http.h"

namespace vireon::testing {

class FakeWeiXinWorkApi {
 public:
  struct Account {
    std::string open_kfid, name, avatar;
  };

  FakeWeiXinWorkApi();
  // The base address, with its trailing "/" as the setting's default has it.
  std::string Base() const { return server_->Url("/"); }
  std::vector<HttpRequest> requests() const { return server_->requests(); }
  // The requests whose path starts with "/<path>".
  std::vector<HttpRequest> RequestsTo(const std::string& path) const;
  int token_calls() const { return token_calls_; }

  // The corp secret the token call accepts (else errcode 40001).
  void SetSecret(std::string corp_secret);
  // Messages of one account, in order; a sync page holds page_size of them from the cursor
  // ("" = the start, else "cur-<index>"); next_cursor is "cur-<index after the page>".
  void SetMessages(const std::string& open_kfid, std::vector<nlohmann::json> messages);
  void SetPageSize(int n);
  // Every call to the path answers this errcode and errmsg (0 clears it).
  void FailPath(const std::string& path, int errcode, std::string errmsg = "failed");
  // The offset of the account list at which the listing fails with errcode 45009.
  void FailAccountListAt(int offset);
  void SetAccounts(std::vector<Account> accounts);
  std::vector<Account> accounts() const;
  // What cgi-bin/media/get answers for the media id; unknown ids answer errcode 40007.
  void SetMedia(const std::string& media_id, std::string bytes, std::string filename);
  // The bodies of the send_msg calls, parsed.
  std::vector<nlohmann::json> replies() const;
  // The multipart bodies of the media uploads.
  std::vector<std::string> uploads() const;

 private:
  HttpResponse Handle(const HttpRequest& r);
  HttpResponse Sync(const nlohmann::json& body);
  HttpResponse AccountCall(const std::string& path, const nlohmann::json& body);

  std::atomic<int> token_calls_{0};
  mutable std::mutex mu_;
  std::string secret_ = "corp-secret";
  std::set<std::string> tokens_;
  std::map<std::string, std::vector<nlohmann::json>> messages_;
  int page_size_ = 100;
  std::map<std::string, std::pair<int, std::string>> failing_;
  int fail_list_at_ = -1;
  std::vector<Account> accounts_;
  int next_account_ = 0;
  int next_media_ = 0;
  std::map<std::string, std::pair<std::string, std::string>> media_;
  std::vector<nlohmann::json> replies_;
  std::vector<std::string> uploads_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace vireon::testing
