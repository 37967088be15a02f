#pragma once
// The registry of named databases ("default" and the shards). Registration happens at
// start; lookups are safe from any thread. A Database lives until the registry is reset.
// Callers include storage/database.h, which includes this.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace vireon::storage {

class Database;

Status RegisterDataBase(const std::string& name, std::unique_ptr<Database> db);
Database* GetDatabase(std::string_view name);
Database* DefaultDatabase();  // nullptr before registration
std::vector<std::string> RegisteredDatabaseNames();
// Closes every database (tests and shutdown).
void ResetDatabases();

}  // namespace vireon::storage
