#pragma once
// The database steps of start-up: register the default database (SQLite or MySQL) and the
// shards, create or migrate the schema, and create the weekly tables. Called once on the
// main thread; a failure is returned and ends the start-up.

#include <string>

#include "utils/status.h"

namespace vireon::storage {

class MigrateLock;

struct StorageOptions {
  std::string sqlite_path = "./vireon.db";
  std::string session_dir = "./session";
  std::string sql_dir = "sql";
  MigrateLock* migrate_lock = nullptr;  // with Redis: the cluster's "Migrate" lock
  std::string node;                     // this node's address, for log lines
};

// Where the web framework keeps its sessions: "file" (config: the folder), "redis"
// ("host:port,10000,password") or "mysql" (the connection text). The config may hold a
// password: never log it.
struct SessionStoreConfig {
  std::string provider;
  std::string config;
};

// Registers the storage layer's own tables (database_lock) with the model registry.
Status RegisterStorageModels();

// Everything above, by DbDriver of the settings. Later subsystems register their models
// before it runs.
Result<SessionStoreConfig> InitStorage(const StorageOptions& options = {});

}  // namespace vireon::storage
