#pragma once
// Loop markers: "for-loop" publishes its count, "end-for-loop" marks where a body ends.
// Repetition itself is the executor's (a node's loop handler).

#include <string>

#include "base/app.h"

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

Result<std::unique_ptr<base::IApp>> NewForLoop(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewEndForLoop(const base::AppData* data, base::BaseApp base);

}  // namespace vireon::apps::logic
