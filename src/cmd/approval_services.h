#pragma once
// Start-up wiring of approvals and forms: the form store behind the form nodes, the engine's
// cancel of a losing branch's approval, and the form link of the workflow lists.

namespace vireon::cmd {

void InstallApprovalServices();

}  // namespace vireon::cmd
