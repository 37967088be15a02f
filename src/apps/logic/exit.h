#pragma once
// Variable, output and exit nodes: "local-variable", "workflow-output", "stop",
// "throw-exception" and "de-duplicate".

#include "base/app.h"

namespace vireon::apps::logic {

Result<std::unique_ptr<base::IApp>> NewLocalVariable(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewWorkflowOutput(const base::AppData* data,
                                                      base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewStop(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewThrowException(const base::AppData* data,
                                                      base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewDeDuplicate(const base::AppData* data, base::BaseApp base);

}  // namespace vireon::apps::logic
