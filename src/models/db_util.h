#pragma once
// Small helpers shared by the store files of this folder.

#include <string>
#include <vector>

#include "storage/database.h"
#include "utils/status.h"

namespace vireon::models {

// The default database, or an error when start-up has not registered it.
Result<storage::Database*> DefaultDb();
// "?,?,?" for n placeholders.
std::string Placeholders(size_t n);
// "%" + text + "%" for LIKE patterns.
inline std::string Contains(const std::string& s) { return "%" + s + "%"; }

}  // namespace vireon::models
