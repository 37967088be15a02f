#pragma once
// The credential endpoints under "/v1/credential": the caller's own credentials only. A
// stored secret (each kind's secret keys, credentials::SecretKeys) never reaches the browser:
// get answers it as the placeholder "******", and a modify that sends the placeholder back
// keeps the stored value.

#include <cstdint>
#include <functional>
#include <string_view>

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct CredentialController {
  static void Create(BaseController& c);
  static void Modify(BaseController& c);
  static void Get(BaseController& c);
  static void List(BaseController& c);
  static void Delete(BaseController& c);
  static void ModifyDefault(BaseController& c);
};

inline constexpr std::string_view kSecretPlaceholder = "******";

// The parameters with every non-empty secret of the template replaced by the placeholder.
json::Json MaskSecrets(std::string_view template_name, json::Json parameters);
// Puts the stored value back wherever a secret key of the template holds the placeholder.
// stored: the stored parameters of the same credential and template (null when there are
// none); a placeholder without a stored value is an error.
Status RestoreSecrets(std::string_view template_name, const json::Json& stored, json::Json* parameters);

}  // namespace vireon::controllers
