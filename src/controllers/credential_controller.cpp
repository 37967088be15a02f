/*
 * Handles requests to create, change, show, list, delete and switch the default of the signed-in
 * user's credentials. Secret parameters leave in the detail answer as a placeholder; when a change
 * sends the placeholder back, the stored value is put in its place before the parameters are
 * checked and saved. Creating and changing both have the credential kind check the parameters
 * before anything is written. Caches that depend on a credential are refreshed only after the
 * store has accepted the write. The owner is taken from the session, not from the request body.
 */
#include "controllers/credential_controller.h"

#include <vector>

#include "controllers/controller_util.h"
#include "controllers/time_text.h"
#include "credentials/base_credential.h"
#include "models/credential.h"
#include "models/credential_cache.h"
#include "models/telegram_webhook.h"
#include "models/workflow.h"
#include "utils/list.h"
#include "utils/vocabulary.h"

namespace vireon::controllers {
namespace {

// Create() and Modify() share this body. Only Modify() uses id, and neither uses user: the owner
// comes from the session.
struct CredentialBody {
  int64_t id = 0;
  // template is a C++ keyword, so the member is called templ while its JSON key stays "template".
  std::string name, desc, templ, user;
  bool isDefault = false;
  json::Json parameters;
  static constexpr auto JsonFields() {
    using B = CredentialBody;
    return std::make_tuple(json::Field("id", &B::id), json::Field("name", &B::name), json::Field("desc", &B::desc),
                           json::Field("template", &B::templ), json::Field("user", &B::user),
                           json::Field("default", &B::isDefault), json::Field("parameters", &B::parameters));
  }
};

struct CredentialListBody {
  uint64_t limit = 0, offset = 0;
  std::string keyword;
  std::vector<std::string> templates;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("limit", &CredentialListBody::limit),
                           json::Field("offset", &CredentialListBody::offset),
                           json::Field("keyword", &CredentialListBody::keyword),
                           json::Field("templates", &CredentialListBody::templates));
  }
};

struct CredentialDetailAnswer {
  int64_t id = 0;
  std::string name, desc, user, templ;
  bool isDefault = false;
  std::string createAt, updateAt;
  // Stays null when the stored text does not parse as an object; otherwise it holds the masked
  // parameters.
  json::Json parameters;
  static constexpr auto JsonFields() {
    using A = CredentialDetailAnswer;
    return std::make_tuple(json::Field("id", &A::id), json::Field("name", &A::name), json::Field("desc", &A::desc),
                           json::Field("user", &A::user), json::Field("template", &A::templ),
                           json::Field("default", &A::isDefault), json::Field("createAt", &A::createAt),
                           json::Field("updateAt", &A::updateAt), json::Field("parameters", &A::parameters));
  }
};
// Carries no parameters, so a list needs no masking. List() fills it by position, so the order of
// the members matters.
struct CredentialListItem {
  int64_t id = 0;
  std::string name, desc, templ, templateName;
  bool isDefault = false;
  std::string createAt, updateAt;
  static constexpr auto JsonFields() {
    using I = CredentialListItem;
    return std::make_tuple(json::Field("id", &I::id), json::Field("name", &I::name), json::Field("desc", &I::desc),
                           json::Field("template", &I::templ), json::Field("templateName", &I::templateName),
                           json::Field("default", &I::isDefault), json::Field("createAt", &I::createAt),
                           json::Field("updateAt", &I::updateAt));
  }
};
struct CredentialListAnswer {
  int64_t total = 0;
  List<CredentialListItem> list;
  std::string user;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("total", &CredentialListAnswer::total),
                           json::Field("list", &CredentialListAnswer::list),
                           json::Field("user", &CredentialListAnswer::user));
  }
};
struct CredentialDeleteAnswer {
  int64_t successNum = 0, failedNum = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("successNum", &CredentialDeleteAnswer::successNum),
                           json::Field("failedNum", &CredentialDeleteAnswer::failedNum));
  }
};

// The decoder quotes what it last read, which may be a secret of the body: only the place of
// the failure is answered.
std::string WithoutExcerpt(std::string m) {
  // A message such as "bad value; last read: 'abc'" becomes "bad value"; one without the marker
  // passes unchanged. The cut depends on the decoder's wording, so it must follow any change
  // there.
  if (auto cut = m.find("; last read"); cut != std::string::npos) m.resize(cut);
  return m;
}

bool IsSecretKey(std::string_view templ, std::string_view key) {
  // Which keys are secret depends on the template. The match is exact, so a key spelled in another
  // case is not treated as secret.
  for (auto k : credentials::SecretKeys(templ)) {
    if (k == key) return true;
  }
  return false;
}

// Null and the empty string count as no value; 0, false and an empty object count as one.
bool HoldsValue(const json::Json& v) { return !v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty()); }

// Both caches are called whatever the template is. They get only the id, so the row must be
// written before this runs.
void RefreshCaches(int64_t id) {
  models::CacheWeiXinWorkCredential(id);
  models::CacheWeiXinOfficialAccountCredential(id);
}

}  // namespace

// Works on its own copy and returns it, leaving the caller's object as it was. Only top-level keys
// are looked at, so a secret nested in an inner object would not be masked.
json::Json MaskSecrets(std::string_view templ, json::Json parameters) {
  if (!parameters.is_object()) return parameters;
  for (auto& [key, value] : parameters.items()) {
    // An empty secret stays empty, so the reader can tell a secret that is set from one that is
    // not.
    if (IsSecretKey(templ, key) && HoldsValue(value)) value = std::string(kSecretPlaceholder);
  }
  return parameters;
}

// The counterpart of MaskSecrets(), changing the parameters in place. On an error, keys visited
// earlier may already hold their stored values, so the caller must not go on to use or answer the
// object.
Status RestoreSecrets(std::string_view templ, const json::Json& stored, json::Json* parameters) {
  if (!parameters->is_object()) return {};
  for (auto& [key, value] : parameters->items()) {
    // Only the exact placeholder under a secret key is replaced. Any other text is taken as the
    // new secret, and an empty string clears the old one.
    if (!IsSecretKey(templ, key) || !value.is_string() || value.get_ref<const std::string&>() != kSecretPlaceholder)
      continue;
    auto it = stored.is_object() ? stored.find(key) : stored.end();
    // stored is null when the row was not found or has another template. Failing here keeps the
    // placeholder itself from being saved as if it were the secret.
    if (!stored.is_object() || it == stored.end() || !HoldsValue(*it)) {
      // The message names the key only, never a value.
      return Status::Error(key + " holds the placeholder " + std::string(kSecretPlaceholder) +
                           " but no value of it is stored");
    }
    // The stored value is copied with its JSON type, so a secret that is not a string comes back
    // unchanged.
    value = *it;
  }
  return {};
}

void CredentialController::Create(BaseController& c) {
  CredentialBody r;
  if (Status s = c.DecodeBody(&r); !s.ok())
    return c.ResponseJsonError(kInvalidParams, "Unmarshal:" + WithoutExcerpt(s.message()));
  auto text = json::Marshal(r.parameters);
  if (!text.ok()) return c.ResponseJsonError(kInvalidParams, "Marshal:" + text.status().message());
  // The kind serves only as a check here: parameters it rejects never reach the store.
  auto kind = credentials::NewCredential(r.templ, r.parameters);
  if (!kind.ok()) return c.ResponseJsonError(kInvalidParams, "NewCredential:" + kind.status().message());
  models::Credential cred;
  cred.Name = r.name;
  cred.Desc = r.desc;
  cred.User = c.User;
  cred.Template = r.templ;
  cred.Default = r.isDefault;
  cred.Parameters = *text;
  auto added = models::AddCred(cred);
  if (!added.ok()) return c.ResponseJsonError(kInternalError, "AddCreditTrans:" + added.error.message());
  // The answer is given before the caches are refreshed, so the refresh has no say in it.
  c.ResponseJsonOK(IdAnswer{added.value});
  RefreshCaches(added.value);
}

void CredentialController::Modify(BaseController& c) {
  CredentialBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // The placeholders first: the kind checks the values that will be stored.
  json::Json stored;
  // A failed lookup is not answered here. It leaves stored null, so a request with a placeholder
  // is refused below, and one without goes on to the update.
  auto before = models::GetCreditByIdAndUser(c.User, r.id);
  // Stored secrets are reused only under the same template; after a change of template the client
  // must send them anew.
  if (before.ok() && before->Template == r.templ) {
    if (auto p = json::Parse(before->Parameters); p.ok()) stored = std::move(*p);
  }
  if (Status s = RestoreSecrets(r.templ, stored, &r.parameters); !s.ok())
    return c.ResponseJsonError(kInvalidParams, s.message());
  // Must come after RestoreSecrets(), or the saved text would contain the placeholder.
  auto text = json::Marshal(r.parameters);
  if (!text.ok()) return c.ResponseJsonError(kInvalidParams, "JSON_MARSHAL_ERROR");
  auto kind = credentials::NewCredential(r.templ, r.parameters);
  if (!kind.ok()) return c.ResponseJsonError(kInvalidParams, kind.status().message());
  models::Credential cred;
  cred.Id = r.id;
  cred.Name = r.name;
  cred.Desc = r.desc;
  cred.User = c.User;
  cred.Template = r.templ;
  cred.Default = r.isDefault;
  cred.Parameters = *text;
  auto updated = models::UpdateCreditTrans(cred, &*kind);
  if (!updated.ok()) return c.ResponseJsonError(kInternalError, updated.error.message());
  RefreshCaches(r.id);
  c.ResponseJsonOK();
}

void CredentialController::Get(BaseController& c) {
  IdBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // A body without an id leaves the default 0, which is refused before any lookup.
  if (r.id == 0) return c.ResponseJsonError(kInvalidParams, "REQUEST_ID_NULL");
  auto cred = models::GetCreditByIdAndUser(c.User, r.id);
  if (!cred.ok()) {
    // An unknown id counts as the client's error, any other failure as an internal one.
    if (cred.status().IsNotFound()) return c.ResponseJsonError(kInvalidParams, "ID_NOT_FOUND");
    return c.ResponseJsonError(kInternalError, "GET_CREDIT_FAIL");
  }
  CredentialDetailAnswer a;
  a.id = cred->Id;
  a.name = cred->Name;
  a.desc = cred->Desc;
  a.templ = cred->Template;
  a.isDefault = cred->Default;
  a.createAt = StoredTimeToLocalText(cred->CreateAt);
  a.updateAt = StoredTimeToLocalText(cred->UpdateAt);
  // The secret keys are chosen by the template stored with the row, and the parameters reach the
  // answer only through MaskSecrets().
  if (auto p = json::Parse(cred->Parameters); p.ok() && p->is_object()) a.parameters = MaskSecrets(cred->Template, std::move(*p));
  c.ResponseJsonOK(a);
}

void CredentialController::List(BaseController& c) {
  CredentialListBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // A limit out of range falls back to 20 instead of being cut to 100: 500 gives 20 rows.
  if (r.limit == 0 || r.limit > 100) r.limit = 20;
  // An offset above INT64_MAX would turn negative in the cast, so it is held at that maximum.
  int64_t offset = r.offset > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(r.offset);
  auto page = models::GetCreditList(c.User, static_cast<int64_t>(r.limit), offset, r.keyword, r.templates);
  if (!page.ok()) return c.ResponseJsonError(kInternalError, "LIST_APP_FAIL");
  CredentialListAnswer a;
  a.total = page->total;
  a.user = c.User;
  for (const auto& cred : page->credentials) {
    // The list gives its times in RFC 3339, while Get() gives local text; a client cannot parse
    // both alike.
    a.list.push_back({cred.Id, cred.Name, cred.Desc, cred.Template, utils::TemplateDisplayName(cred.Template),
                      cred.Default, StoredTimeToRfc3339(cred.CreateAt), StoredTimeToRfc3339(cred.UpdateAt)});
  }
  c.ResponseJsonOK(a);
}

void CredentialController::Delete(BaseController& c) {
  IdsBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // An empty list of ids becomes id 0.
  int64_t id = r.ids.empty() ? 0 : r.ids.front();  // one credential per request
  auto deleted = models::DelCredit(c.User, id);
  if (!deleted.ok()) return c.ResponseJsonError(kInternalError, deleted.status().message());
  // A Telegram credential gone: its bots leave the token list (offsets written back first).
  models::UpdateTelegramAccessTokenToWorkflowIds();
  models::ReloadTelegramAccessTokenToWorkflowIds();
  // Ids after the first count as failed: for ids 4 and 9 with 4 deleted, the answer is 1 success
  // and 1 failure.
  c.ResponseJsonOK(CredentialDeleteAnswer{*deleted, static_cast<int64_t>(r.ids.size()) - *deleted});
}

void CredentialController::ModifyDefault(BaseController& c) {
  IdBody r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, WithoutExcerpt(s.message()));
  auto cred = models::GetCreditByIdAndUserWithoutEncrypt(c.User, r.id);
  if (!cred.ok()) return c.ResponseJsonError(kInternalError, cred.status().message());
  // The request carries no wanted state, so the flag is flipped from its stored value. Sending the
  // same request twice brings back the first state.
  if (Status s = models::ModifyDefaultCred(*cred, !cred->Default); !s.ok())
    return c.ResponseJsonError(kInternalError, s.message());
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
