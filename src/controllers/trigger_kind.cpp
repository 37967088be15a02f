/*
 * Maps trigger template names to shared kind objects and runs their start-up step. Access goes
 * through Kinds, which registers the built-in kinds on first use, so a later registration under
 * the same name wins. Lookups share the lock and registrations take it alone.
 */
#include "controllers/trigger_kind.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "utils/logger.h"

namespace vireon::controllers {

namespace {

struct Registry {
  std::shared_mutex mu;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, std::shared_ptr<TriggerKind>, std::less<>> kinds;
  std::once_flag builtins;
};

Registry& TheRegistry() {
  static Registry* r = new Registry();  // outlives every request thread
  return *r;
}

// Set while the built-ins register themselves, whose registrations go straight in.
thread_local bool registering_builtins = false;

// The built-ins are there from the first use on, for start-up and tests alike, and a later
// registration replaces them.
Registry& Kinds() {
  Registry& r = TheRegistry();
  // Registering the built-ins comes back here on the same thread, and entering call_once again on
  // a running flag would deadlock. The marker is per thread, so other threads still wait until the
  // built-ins are in.
  if (registering_builtins) return r;
  std::call_once(r.builtins, [] {
    registering_builtins = true;
    RegisterBuiltinTriggerKinds(models::NoWorkflowSubsystems());
    registering_builtins = false;
  });
  return r;
}

}  // namespace

void RegisterTriggerKind(std::initializer_list<std::string_view> templates,
                         std::shared_ptr<TriggerKind> kind) {
  Registry& r = Kinds();
  std::unique_lock lock(r.mu);
  for (auto name : templates) r.kinds[std::string(name)] = kind;
}

std::shared_ptr<TriggerKind> TriggerKindOf(std::string_view template_name) {
  static const auto defaults = std::make_shared<TriggerKind>();
  Registry& r = Kinds();
  std::shared_lock lock(r.mu);
  auto it = r.kinds.find(template_name);
  // Never null for an unknown name. The shared pointer keeps a kind alive for its caller even if
  // the name is registered anew meanwhile.
  return it == r.kinds.end() ? defaults : it->second;
}

Status StartTriggerKinds() {
  // Copied under the lock and started after it is released, so a Start may itself register or look
  // up kinds.
  std::vector<std::pair<std::string, std::shared_ptr<TriggerKind>>> once;
  {
    Registry& r = Kinds();
    std::shared_lock lock(r.mu);
    for (const auto& [name, kind] : r.kinds) {
      bool seen = false;
      for (const auto& [_, k] : once) seen = seen || k == kind;
      if (!seen) once.emplace_back(name, kind);
    }
  }
  Status first;
  for (const auto& [name, kind] : once) {
    if (Status s = kind->Start(); !s.ok()) {
      log::Error("start trigger kind ", name, " error:", s);
      if (first.ok()) first = s;
    }
  }
  return first;
}

void ResetTriggerKinds() {
  // Going through Kinds uses up the once flag first; otherwise a later first use would register
  // the built-ins again over newer kinds.
  Registry& r = Kinds();
  {
    std::unique_lock lock(r.mu);
    r.kinds.clear();
  }
  registering_builtins = true;
  RegisterBuiltinTriggerKinds(models::NoWorkflowSubsystems());
  registering_builtins = false;
}

}  // namespace vireon::controllers
