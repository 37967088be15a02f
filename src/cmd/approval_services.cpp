/*
 * Installs the form store, then checks the length of the e-mail approval link key.
 */
#include "cmd/approval_services.h"

#include "apps/logic/forms.h"
#include "env/settings.h"
#include "utils/logger.h"

namespace vireon::cmd {

void InstallApprovalServices() {
  apps::logic::UseFormStore();
  const std::string& key = env::RunTimeCmdFlag.EmailApprovalLinkKey;
  // An empty key passes silently; a wrong length only warns, and start-up continues.
  if (!key.empty() && key.size() != 8) {
    log::Warn("setting EmailApprovalLinkKey is not 8 characters long: older e-mail approval links will not decode");
  }
}

}  // namespace vireon::cmd
