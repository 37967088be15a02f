#pragma once
// Between the e-mail approval node and its waiter (this folder only).

#include <cstdint>
#include <string>

#include "utils/status.h"

namespace vireon::apps::email {

inline constexpr int64_t kStopped = 99;

// One waiting approval and the node instance it resumes.
struct Wait {
  std::string user, uid, engine, node_id;
  int64_t index = 0, loop_index = 0;
  std::string approval_id, title, type;
  int64_t timeout = 86400;  // seconds
  int64_t counter = 0;      // seconds waited, 5 per look
  std::string Key() const {
    return uid + "#" + node_id + "#" + std::to_string(index) + "#" + std::to_string(loop_index);
  }
};

void AddWait(Wait w);
// The approval row gets the status and now as its end; answers the write's error, else
// read_error.
Status EndApproval(const std::string& approval_id, int64_t status, const Status& read_error);

}  // namespace vireon::apps::email
