#pragma once
// Database nodes: "database" and "mysql" (one node) run one statement against the owner's
// own MySQL/MariaDB, PostgreSQL or SQL Server database, named by a "database-config" credential.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/node_type.h"
#include "utils/json.h"
#include "utils/status.h"

namespace vireon::apps::db {

// The node-type rows of this family.
std::span<const base::NodeType> DbApps();

// What a client is handed: the credential's values as they stand (never spliced into a text
// the driver parses again), the connect time-out and the read time-out in seconds.
struct Target {
  std::string host;
  int64_t port = 0;
  std::string user, password, database, charset;
  int64_t connect_timeout = 0;
  int64_t read_timeout = 0;
};

struct ExecAnswer {
  int64_t last_insert_id = 0;
  int64_t rows_affected = 0;
  Status error;  // the affected-row count's error
};

// One open connection; closed by its destructor.
class Client {
 public:
  virtual ~Client() = default;
  // Rows as maps of column name to text (NULL as ""); more than max_rows rows fail with
  // "limit too large, which should be less than 1000" before the rest is read.
  virtual Result<json::Json> Query(const std::string& sql, size_t max_rows) = 0;
  virtual Result<ExecAnswer> Exec(const std::string& sql) = 0;
};

Result<std::unique_ptr<Client>> OpenMysql(const Target& t);
Result<std::unique_ptr<Client>> OpenPostgres(const Target& t);
Result<std::unique_ptr<Client>> OpenMssql(const Target& t);

// The ODBC connection text for SQL Server, every value in braces; refused when a value holds
// what the driver cannot carry unchanged inside braces ("};" or a NUL).
Result<std::string> MssqlConnectionText(const Target& t);
// The ODBC driver SQL Server connections name ("FreeTDS", registered by tdsodbc).
void SetMssqlDriver(std::string driver);

inline constexpr const char* kLimitTooLarge = "limit too large, which should be less than 1000";

}  // namespace vireon::apps::db

namespace vireon::base {
class IApp;
}
namespace vireon::apps::db {
// A database node's record as JSON, without the credential's password ("" for another node).
std::string DatabaseAppString(const base::IApp& app);
}  // namespace vireon::apps::db
