#include "controllers/sync_api_calls.h"

namespace vireon::controllers {

std::shared_ptr<utils::ResultChannel> SyncApiCalls::Open(const std::string& uid) {
  auto slot = std::make_shared<utils::ResultChannel>();
  (void)calls_.Set(uid, slot);
  return slot;
}

void SyncApiCalls::Close(const std::string& uid) { (void)calls_.Remove(uid); }

Status SyncApiCalls::RunEnded(const models::ExecutionRuntime& run) {
  // The caller's continuation writes the answer and closes its call.
  if (auto slot = calls_.Get(run.Uid)) slot->Offer(run.Status);
  return {};
}

}  // namespace vireon::controllers
