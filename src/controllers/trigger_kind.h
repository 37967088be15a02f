#pragma once
// A trigger kind: what saving, enabling, disabling and deleting a workflow does for the
// template of its trigger node, and what it keeps beside the workflow row. The workflow
// endpoints look the kind up by the workflow's trigger template and call its steps; a
// template that no kind registered gets the defaults, which do nothing and report no error.
//
// A new kind is one file with a subclass and one RegisterTriggerKind call (at start-up, or
// from the built-ins' list in builtin_trigger_kinds.cpp). A kind that starts something outside
// the store (a timer, a listener, processes) does it in the subsystems it was built with
// (models/workflow_subsystems.h), which cmd hands to RegisterBuiltinTriggerKinds.
//
// Order of the steps (workflow_controller.cpp):
//   create/modify: Check (with the graph's own check); Prepare; transaction { [modify, kind changed: previous kind's Release];
//                  workflow row; Store } (failed: Abandoned); commit; Go plug-ins; change announcement; Telegram
//                  token list; [modify, kind changed: previous kind's Left]; Saved.
//   enable:        Check; Go plug-ins; Enable; enabled flag stored; announcement; Switched.
//   disable:       enabled flag stored; announcement; Disable; Switched.
//   delete:        rows deleted; Deleted for each deleted workflow.
//
// Thread-safety: kinds are registered at start-up before requests are served (tests may
// register between requests); the steps run on request threads and may run concurrently.
// Until start-up registers them, the built-ins are there with the default subsystems (which
// start nothing).

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/workflow.h"
#include "models/workflow.h"
#include "utils/status.h"

namespace vireon::storage {
class Session;
}

namespace vireon::controllers {

// One save (create or modify) as the kinds see it.
struct TriggerSave {
  std::string user;                          // the owner: the caller
  models::Workflow& row;                     // the row being stored; its Id is set before Store
  base::WorkflowData& graph;                 // the definition as stored
  models::TriggerSettings& settings;         // what Prepare read from the trigger's node
  const models::Workflow* stored = nullptr;  // the row before a modify; null on create
  std::string previous_trigger;              // the stored trigger of a modify; "" on create
  std::shared_ptr<void> prepared{};          // what the kind's Prepare keeps for Store
  // A copy made from a template: its endpoint's token and password were left behind, and
  // its owner sets their own (the endpoint refuses every caller until then).
  bool secrets_unset = false;

  bool creating() const { return stored == nullptr; }
};

class TriggerKind {
 public:
  virtual ~TriggerKind() = default;

  // Refuses a definition the trigger cannot serve, before a save and before enabling; the
  // error is answered as invalid parameters and nothing changes.
  virtual Status Check(const base::WorkflowData&) { return {}; }

  // Before the save's transaction: reads and checks what the kind keeps (settings, the
  // row's TriggerToken). An error refuses the save; nothing is stored.
  virtual Status Prepare(TriggerSave&) { return {}; }
  // Inside the save's transaction, after the workflow row is written: the kind's own rows,
  // on tx only. An error rolls the whole save back. A transaction that MySQL rolled back to
  // end a deadlock runs again, this step with it (models/db_util.h).
  virtual Status Store(storage::Session&, TriggerSave&) { return {}; }
  // After a save whose transaction failed: undoes what Prepare did outside the store.
  virtual void Abandoned(const TriggerSave&) {}
  // Inside a modify's transaction, on the kind of the previous trigger when the workflow
  // moved to another kind: drops the rows kept for the old trigger.
  virtual Status Release(storage::Session&, TriggerSave&) { return {}; }
  // After a modify's commit, on the previous trigger's kind when the workflow moved to
  // another kind: stops what ran for the old trigger.
  virtual void Left(const TriggerSave&) {}
  // After the commit of a create or modify: registers what reaches outside the store. An
  // error is the answer (the save stays committed).
  virtual Status Saved(const TriggerSave&) { return {}; }
  // Before the enabled flag is stored: starts what an enabled workflow runs. An error
  // leaves the workflow disabled and is the answer.
  virtual Status Enable(const models::Workflow&) { return {}; }
  // After the flag is stored as disabled (also to undo Enable when storing failed).
  virtual void Disable(const models::Workflow&) {}
  // After the flag is stored, either way (w.Enabled is the new flag).
  virtual void Switched(const models::Workflow&) {}
  // After the workflow and its rows are deleted.
  virtual void Deleted(const models::Workflow&) {}
  // Once at start-up, after the store is open.
  virtual Status Start() { return {}; }
  // The public address of the workflow's trigger for the lists; "" for none.
  virtual std::string Address(const models::Workflow&) { return ""; }
};

// Registers the kind under each template name, replacing what the name had.
void RegisterTriggerKind(std::initializer_list<std::string_view> templates,
                         std::shared_ptr<TriggerKind> kind);
// The kind of a template: the defaults when none is registered.
std::shared_ptr<TriggerKind> TriggerKindOf(std::string_view template_name);
// Runs every registered kind's Start once (a kind under several names once); answers the
// first error after trying all.
Status StartTriggerKinds();
// Back to the built-in kinds only, with the default subsystems (tests).
void ResetTriggerKinds();

// The kinds this server has now (builtin_trigger_kinds.cpp), starting and stopping what
// runs outside the store in subsystems, which must outlive them.
void RegisterBuiltinTriggerKinds(const models::WorkflowSubsystems& subsystems);
// "weixin-kefu-trigger" (weixin_kefu_kind.cpp).
void RegisterWeiXinKeFuKind();
// The user's WeChat Work customer-service accounts mirrored again, on utils::Background(); a
// failure is logged (weixin_kefu_kind.cpp).
void SyncKeFuAccountsLater(const std::string& user);

// PublicHost without its leading and trailing "/", the front of the links the API gives out.
std::string PublicHostText();

}  // namespace vireon::controllers
