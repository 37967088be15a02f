#pragma once
// The pages of e-mail approvals under "/v1/webhook" (no sign-in): the state of an approval,
// and an approver's decision link. A GET of a link only shows a page with a button, so a mail
// scanner that opens links decides nothing; the button's POST to the same address records
// the decision. Pages come from the templates of "views/" (written there from the copies in
// the executable when missing), read at each request.

#include <string>

#include "controllers/base_controller.h"
#include "utils/status.h"

namespace vireon::controllers {

struct EmailApprovalController {
  static void Info(BaseController& c);
  static void Confirm(BaseController& c);
  static void Record(BaseController& c);
};

// The text of a DES decision link ("<operation id>#true"), or "Invalid Data": blocks of 16
// lower-case hexadecimal digits, each decrypted with the key; the trailing count of padding
// bytes must lie in 1..8 and within the text.
Result<std::string> DecodeDesLinkData(const std::string& data, const std::string& key);

}  // namespace vireon::controllers
