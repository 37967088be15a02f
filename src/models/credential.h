#pragma once
// The credential store (table "credential"): each user's named parameter sets for outside
// services, kept encrypted with the CredentialKey setting. Writes keep the default flag
// unique per user and template, the chatbots' tokens, the token caches and the Telegram
// webhook in step.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/base_credential.h"
#include "utils/json.h"
#include "utils/status.h"

namespace vireon::storage {
class Session;
}

namespace vireon::models {

// The token of the built-in "default telegram" credential until its owner sets a real one:
// no bot has it, so nothing asks Telegram about it.
inline constexpr std::string_view kPlaceholderTelegramToken = "your-bot-token";

struct Credential {
  int64_t Id = 0;
  std::string Name;
  std::string Desc;
  std::string User;
  std::string Template;
  bool Default = false;
  std::string Others;      // duplicate fingerprint
  std::string Parameters;  // JSON text (encrypted in the table)
  std::string CreateAt;
  std::string UpdateAt;
};

struct CredentialPage {
  std::vector<Credential> credentials;
  int64_t total = 0;
};

struct TelegramTokenCredential {
  Credential credential;
  json::Json parameters;
  std::string token;
};

// A write's number (new id or rows written) beside its error: a committed Telegram
// credential whose webhook registration failed answers both.
struct WriteAnswer {
  int64_t value = 0;
  Status error;
  bool ok() const { return error.ok(); }
};

Status RegisterCredentialModels();

// value: the new id.
WriteAnswer AddCred(Credential cred);
// value: the rows written.
WriteAnswer UpdateCreditTrans(Credential cred, const credentials::Kind* kind);
// The rows deleted.
Result<int64_t> DelCredit(const std::string& user, int64_t id);
// cred as read by GetCreditByIdAndUserWithoutEncrypt.
Status ModifyDefaultCred(Credential cred, bool is_default);

Result<Credential> GetCreditByIdAndUser(const std::string& user, int64_t id);
Result<Credential> GetCreditByIdAndUserWithoutEncrypt(const std::string& user, int64_t id);
Result<Credential> GetCreditById(int64_t id);
// id > 0: the owner's credential of that id; else the owner's default of the template.
Result<Credential> GetCreditByIdOrDefaultCred(const std::string& user, const std::string& templ,
                                              int64_t id);
Result<Credential> GetCreditByIdOrDefaultCredTrans(storage::Session& session, const std::string& user,
                                                   const std::string& templ, int64_t id);
Result<TelegramTokenCredential> GetTelegramTokenByIdOrDefaultCred(const std::string& user,
                                                                  const std::string& templ,
                                                                  int64_t id);
Result<Credential> GetCreditByUserAndTemplate(const std::string& user, const std::string& templ);
// Credentials of the built-in user "system" are shared by all users.
Result<Credential> GetSystemCreditTemplate(const std::string& templ);
Result<Credential> GetCreditByOthers(const std::string& others, const std::string& templ);
// Every credential of the template, of all users (parameters decrypted).
Result<std::vector<Credential>> GetCreditsByTemplate(const std::string& templ);
Result<CredentialPage> GetCreditList(const std::string& user, int64_t limit, int64_t offset,
                                     const std::string& keyword,
                                     const std::vector<std::string>& templates);

// A node's credential lookup judged with the nodes' texts: the lookup's failure as "invalid
// credential id:<id> in app name:<name> ", another template as "<templ> credential is
// required, not <template> credential".
Status CheckNodeCredential(const Result<Credential>& cred, const std::string& templ, int64_t id,
                           const std::string& node_name);
// A node's credential: the owner's row of that id (another user's counts as missing and
// answers `missing`, the node's own wording), of the template (else "<template> credential
// is required, not <other> credential"), decoded into its kind (the decoder's error as it is).
template <class T>
Result<T> NodeCredential(const std::string& user, int64_t id, const std::string& templ, const std::string& missing) {
  auto cred = GetCreditByIdAndUser(user, id);
  if (!cred.ok()) return Status::Error(missing);
  if (cred->Template != templ)
    return Status::Error(templ + " credential is required, not " + cred->Template + " credential");
  auto kind = credentials::NewCredentialFromText(templ, cred->Parameters);
  if (!kind.ok()) return kind.status();
  const T* record = credentials::As<T>(*kind);
  if (!record) return Status::Error("invalid credential template");
  return *record;
}
// "invalid credential id:<id> in app name:<name> " and "invalid credential id in + app[<name>]",
// the two wordings of a missing credential.
std::string MissingCredentialById(int64_t id, const std::string& node_name);
std::string MissingCredentialInApp(const std::string& node_name);

// A value of a parameters object as text: texts as they are, numbers as decimal integers.
std::string ParamText(const json::Json& params, const char* key);

}  // namespace vireon::models
