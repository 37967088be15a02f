#pragma once
// Table database_lock: one row per held lock of kind "db" (the lock library in pkg/lock).

#include "utils/status.h"

namespace vireon::models {

Status RegisterDatabaseLockModels();

}  // namespace vireon::models
