#pragma once
// Loop markers: "for-loop" publishes its count, "end-for-loop" marks where a body ends.
// Repetition itself is the executor's (a node's loop handler).

#include <span>
#include <string>

#include "base/app.h"
#include "base/node_type.h"

namespace vireon::apps::logic {

class ForLoop : public base::IApp {
 public:
  ForLoop(const base::AppData& data, base::BaseApp base);
  Status Check() override;
  base::RunResult Run() override;
  int64_t GetLoopCounts() const { return Loops; }
  std::string String() const;

  int64_t Loops = 0;
};

// The rows of "for-loop" and "end-for-loop".
std::span<const base::NodeType> LoopNodes();

}  // namespace vireon::apps::logic
