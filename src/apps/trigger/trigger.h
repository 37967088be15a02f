#pragma once
// Trigger nodes: they start workflows and output what started the run.

#include <span>

#include "base/app.h"

namespace vireon::apps::trigger {

// The factory rows of this family.
std::span<const base::TemplateConstructor> TriggerApps();

Result<std::unique_ptr<base::IApp>> NewStart(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewSyncAPI(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewAsyncAPI(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewErrorTrigger(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewForm(const base::AppData* data, base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewVoiceAssistant(const base::AppData* data,
                                                      base::BaseApp base);
Result<std::unique_ptr<base::IApp>> NewWeiXinOfficialAccount(const base::AppData* data,
                                                             base::BaseApp base);

}  // namespace vireon::apps::trigger
