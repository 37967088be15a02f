#pragma once
// Delayed node instances (rows of "delay_appinst_queue" and, for the standard engine with
// Redis, members of the sorted set of the same name) and the de-duplication marks.
// Thread-safety: every function may be called from any thread.

#include <cstdint>
#include <string>

#include "utils/status.h"

namespace vireon::models {

inline constexpr std::string_view kDelayZSet = "delay_appinst_queue";

struct DelayAppinstQueue {
  int64_t Id = 0;
  int64_t Index = 0;
  int64_t LoopIndex = 0;
  std::string Engine;
  std::string ExecutionUid;
  int64_t WorkflowId = 0;
  std::string WorkflowUser;
  std::string AppInstId;
  std::string Name;
  int64_t Ts = 0;
  std::string CreateAt;  // "" : now
};

Result<int64_t> AddDelayAppinstQueue(const DelayAppinstQueue& record);
Result<DelayAppinstQueue> GetExpiredDelayAppinst(int64_t now_unix);
Status DeleteDelayAppInstQueue(int64_t id);
Result<int64_t> DeleteDelayAppInst(const std::string& execution_uid, const std::string& node_id);
// Rows plus sorted-set members removed, and the error of the row delete.
std::pair<int64_t, Status> DeleteAllDelayZSet(std::string_view engine, int64_t workflow_id,
                                              const std::string& execution_uid,
                                              const std::string& node_id);

// Releases one due row: deletes it and pushes its node-instance element only when this
// process's delete removed it, so two processes never both release it. Answers whether a
// row was released; Status::NotFound when none is due.
Result<bool> ReleaseExpiredDelayAppInst(int64_t now_unix);
// The same for one due member of the Redis sorted set (standard engine).
Result<bool> ReleaseExpiredDelayMember(int64_t now_unix);

bool IsDuplicated(int64_t workflow_id, const std::string& data);
Status Add(int64_t workflow_id, const std::string& data);

Status RegisterDelayModels();

}  // namespace vireon::models
