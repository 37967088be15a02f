#pragma once
// What the Telegram nodes share: their base class and the credential lookup.

#include <chrono>
#include <memory>
#include <string>

#include "base/app.h"
#include "credentials/kinds.h"
#include "utils/status.h"

namespace vireon::apps::telegram {

class TelegramNode : public base::IApp {
 public:
  TelegramNode(base::BaseApp base, credentials::TelegramToken cred)
      : IApp(std::move(base)), Cred(std::move(cred)) {}
  // The fields for diagnostics, never the credential.
  virtual std::string String() const = 0;
  credentials::TelegramToken Cred;
};

// The node's Telegram credential ("cred": an id, 0 or less the owner's default), judged with
// the nodes' texts; "NewCredential error:" reaches the execution log.
Result<credentials::TelegramToken> NodeTelegramCredential(const base::AppData& data,
                                                          const base::BaseApp& base,
                                                          const base::Json& params);

Result<std::unique_ptr<base::IApp>> NewForwardMessage(const base::AppData* data,
                                                      base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewUploadLocalFile(const base::AppData* data,
                                                       base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewReceiveInlineKeyboardEvent(const base::AppData* data,
                                                                  base::BaseApp base);

}  // namespace vireon::apps::telegram
