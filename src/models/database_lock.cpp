#include "models/database_lock.h"

#include "storage/model.h"

namespace vireon::models {

Status RegisterDatabaseLockModels() {
  using namespace storage;  // NOLINT: the column helpers
  // resource is the lock's name, description its owner text; expire_at (Unix seconds, 0
  // never) lets a row left by a holder that died be taken over after its time-out.
  return RegisterModel(Model("database_lock",
                             {BigInt("id").AutoIncrement(), Varchar("resource", 32).Default(""),
                              Varchar("description", 200).Default(""),
                              Timestamp("create_at").AutoNowAdd(),
                              BigInt("expire_at").Default("0")},
                             {UniqueKey("database_lock_uniq", {"resource"})}));
}

}  // namespace vireon::models
