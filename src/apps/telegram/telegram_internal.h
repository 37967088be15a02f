#pragma once
// What the Telegram nodes share: their base class, the credential lookup and a path helper.

#include <chrono>
#include <memory>
#include <string>

#include "base/app.h"
#include "base/app_params.h"
#include "credentials/kinds.h"
#include "utils/status.h"

namespace vireon::apps::telegram {

class TelegramNode : public base::IApp {
 public:
  TelegramNode(base::BaseApp base, credentials::TelegramToken cred)
      : IApp(std::move(base)), Cred(std::move(cred)) {}
  // Runs Send; a fault inside is "Telegram panic occurred" (finished, no output).
  base::RunResult Run() final;
  base::RunResult Resume(const base::Json&) final { return Run(); }
  // The fields for diagnostics, never the credential.
  virtual std::string String() const = 0;
  credentials::TelegramToken Cred;

 protected:
  virtual base::RunResult Send() = 0;
  // {"BaseApp": ..., then the fields}.
  std::string FieldsText(const base::Json& fields) const;
};

// The node's Telegram credential ("cred": an id, 0 or less the owner's default), judged with
// the nodes' texts; "NewCredential error:" reaches the execution log.
Result<credentials::TelegramToken> NodeTelegramCredential(const base::AppData& data,
                                                          const base::BaseApp& base,
                                                          const base::Json& params);

Result<std::unique_ptr<base::IApp>> NewForwardMessage(const base::AppData* data,
                                                      base::BaseApp base);
// A node of type T(BaseApp, params, cred) from a map of exactly `count` parameters (else
// `refused`), with the node's Telegram credential, once its Check passed.
template <class T>
Result<std::unique_ptr<base::IApp>> NewTelegramNode(const base::AppData* data, base::BaseApp base,
                                                    size_t count, const char* refused) {
  if (!data) return base::NilAppData();
  const base::Json& params = base::ResolvedParams(*data);
  if (base::ParamCount(params) != count) return Status::Error(refused);
  auto cred = NodeTelegramCredential(*data, base, params);
  if (!cred.ok()) return cred.status();
  return base::Checked(*data, std::make_unique<T>(std::move(base), params, std::move(*cred)));
}

// The part of a path after its last slash (the whole path without one).
inline std::string LastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The address's file in a folder of this run's node instance alone, under its own (decoded)
// name; only a 2xx answer within FetchTimeoutMs counts. Remove the file's folder when done.
Result<std::string> FetchForRun(const base::BaseApp& base, const std::string& url);

Result<std::unique_ptr<base::IApp>> NewSendTelegramMessage(const base::AppData* data,
                                                           base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewDownloadFile(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewUploadLocalFile(const base::AppData* data,
                                                       base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewReceiveInlineKeyboardEvent(const base::AppData* data,
                                                                  base::BaseApp base);

}  // namespace vireon::apps::telegram
