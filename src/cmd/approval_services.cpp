#include "cmd/approval_services.h"

#include "apps/logic/forms.h"
#include "controllers/form_controller.h"
#include "engine/loop_engine.h"
#include "models/approval.h"

namespace vireon::cmd {

void InstallApprovalServices() {
  apps::logic::UseFormStore();
  engine::SetApprovalCancelHook(models::CancelApproval);
  controllers::InstallFormTriggerAddress();
}

}  // namespace vireon::cmd
