// "database" and "mysql": one statement against the owner's own database, its rows, counts or "ok".

#include <algorithm>
#include <cctype>
#include <charconv>

#include <re2/re2.h>

#include "apps/db/db.h"
#include "base/app_params.h"
#include "credentials/base_credential.h"
#include "models/credential.h"

namespace vireon::apps::db {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

// Used twice: against the LIMIT written in the statement and against the rows really read. The
// second is needed because the first "limit" may belong to a subquery, or its number may be an
// offset: "limit 5, 2000" passes the text check with 5.
constexpr size_t kMaxRows = 1000;

// A text of nothing but white space gives "". Leading space has to go because Run tells the kind
// of statement from its first six characters.
std::string Trim(std::string s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The statement's LIMIT: the first "limit <digits>" anywhere in it, at most 1000.
Status ExtractLimit(const std::string& sql) {
  // Compiled once, on the first call; "LIMIT 10" and "limit 10" both match.
  static const RE2 kLimit(R"((?i)limit\s+(\d+))");
  std::string digits;
  if (!RE2::PartialMatch(sql, kLimit, &digits)) return Status::Error("no limit found in sql statement");
  int64_t limit = 0;
  // The pattern yields digits only, so what fails here is a number too large for 64 bits.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
  if (ec != std::errc() || end != digits.data() + digits.size())
    return Status::Error("strconv.ParseInt: parsing \"" + digits + "\": value out of range");
  // 1000 itself passes and 1001 is refused.
  if (limit > static_cast<int64_t>(kMaxRows)) return Status::Error(kLimitTooLarge);
  return {};
}

// Run opens a connection for its one statement and drops it at the end; nothing stays open between
// runs.
class DatabaseApp : public IApp {
 public:
  DatabaseApp(const AppData& data, BaseApp base, std::optional<credentials::Database> cred)
      : IApp(std::move(base)), Cred(std::move(cred)) {
    const Json& p = base::ResolvedParams(data);
    Sql = Trim(base::ParamText(p, "sql"));
    DbType = base::ParamText(p, "db_type");
    if (DbType.empty()) DbType = "mysql";
    double timeout = base::ParamNumber(p, "timeout");
    // Values outside the range above 0.1 up to 20 become 20 seconds, and fractions are cut: 0 and
    // 25 both give 20, and 5.9 gives 5.
    if (timeout <= 0.1 || timeout > 20) timeout = 20;
    Timeout = static_cast<int64_t>(timeout);
  }

  Status Check() override {
    if (!Cred) {
      base_.WorkflowError("mysql credential should be set");
      return Status::Error("mysql credential should be set");
    }
    if (Status st = Cred->Check(); !st.ok()) return st;
    // Six characters is the length of "select", "insert", "update" and "delete", the words Run
    // compares with.
    if (Sql.size() < 6) {
      base_.WorkflowError("invalid sql");
      return Status::Error("invalid sql");
    }
    return {};
  }

  RunResult Run() override {
    if (Status st = Check(); !st.ok()) return {true, Json(), st};
    // An empty charset becomes "utf8" and a connect time-out of 0 or less becomes 10 seconds. The
    // read time-out is the node's own Timeout, not the credential's ReadTimeout.
    Target t{Cred->Host, Cred->Port, Cred->User, Cred->Password, Cred->Database,
             Cred->Charset.empty() ? "utf8" : Cred->Charset, Cred->ConnectTimeout > 0 ? Cred->ConnectTimeout : 10,
             Timeout};
    // Starts as the error for an unknown type, so the last branch can return it without opening
    // anything. The names are compared exactly: "MySQL" is unsupported.
    Result<std::unique_ptr<Client>> opened = Status::Error("unsupported database type:" + DbType);
    if (DbType == "mysql") {
      opened = OpenMysql(t);
    } else if (DbType == "postgres") {
      opened = OpenPostgres(t);
    } else if (DbType == "mssql") {
      opened = OpenMssql(t);
    } else {
      return {true, Json(), opened.status()};
    }
    if (!opened.ok()) {
      base_.WorkflowError("Open error:" + opened.status().message());
      return {true, Json(), opened.status()};
    }
    std::unique_ptr<Client> client = std::move(opened.value());  // closed on every way out

    // Whatever does not begin with one of the four known words, such as "show" or "with", goes
    // through Exec and answers "ok" instead of rows.
    std::string kind = Sql.substr(0, 6);
    // The unsigned char matters: tolower is undefined for the negative values that a plain char
    // can hold.
    std::transform(kind.begin(), kind.end(), kind.begin(), [](unsigned char c) { return std::tolower(c); });
    if (kind == "select") {
      // A select without a usable LIMIT is turned away before it is sent to the server.
      if (Status st = ExtractLimit(Sql); !st.ok()) return {true, Json(), st};
      auto rows = client->Query(Sql, kMaxRows);
      if (!rows.ok()) {
        base_.WorkflowError("Query error:" + rows.status().message());
        return {true, Json(), rows.status()};
      }
      return {true, std::move(rows.value()), {}};
    }
    auto done = client->Exec(Sql);
    if (!done.ok()) {
      base_.WorkflowError("Exec error:" + done.status().message());
      return {true, Json(), done.status()};
    }
    if (kind == "insert" || kind == "update" || kind == "delete") {
      // The counts go out together with the count's own error, so this result can carry an output
      // and a failed status at once.
      Json out = {{"LastInsertId", done->last_insert_id}, {"RowAffected", done->rows_affected}};
      return {true, std::move(out), done->error};
    }
    return {true, Json("ok"), {}};
  }

  // The record as JSON; the credential's password is left out.
  std::string String() const {
    // Stays null when there is no credential.
    Json cred = nullptr;
    if (Cred) {
      cred = {{"Host", Cred->Host},         {"Port", Cred->Port},
              {"User", Cred->User},         {"Database", Cred->Database},
              {"ConnectTimeout", Cred->ConnectTimeout}, {"ReadTimeout", Cred->ReadTimeout},
              {"Charset", Cred->Charset}};
    }
    Json j = {{"BaseApp", base::BaseAppJson(base_)}, {"Cred", cred}, {"Sql", Sql}, {"DbType", DbType}, {"Timeout", Timeout}};
    return j.dump();
  }

  std::optional<credentials::Database> Cred;
  std::string Sql, DbType;
  int64_t Timeout = 20;
};

// Serves both templates; the "db_type" parameter, not the template's name, decides which client is
// opened.
Result<std::unique_ptr<IApp>> NewDatabaseApp(const AppData* data, BaseApp base) {
  if (!data) return base::NilAppData();
  const int64_t id = base::ParamInt(base::ResolvedParams(*data), "cred");
  auto record = models::NodeCredential<credentials::Database>(base.User, id, "database-config",
                                                              models::MissingCredentialById(id, data->name));
  if (!record.ok()) return record.status();
  return base::Checked(*data, std::make_unique<DatabaseApp>(*data, std::move(base), std::move(*record)));
}

}  // namespace

std::string DatabaseAppString(const IApp& app) {
  const auto* d = dynamic_cast<const DatabaseApp*>(&app);
  return d ? d->String() : std::string();
}

std::span<const base::NodeType> DbApps() {
  // The sample's store has no credential: the node fails on it.
  static constexpr base::NodeType kRows[] = {
      {.template_ = "database",
       .construct = &NewDatabaseApp,
       .sample = {R"({"cred":1,"sql":"select 1 limit 1","db_type":"mysql","timeout":5})", true}},
      {.template_ = "mysql",
       .construct = &NewDatabaseApp,
       .sample = {R"({"cred":1,"sql":"select 1 limit 1","db_type":"mysql","timeout":5})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::db
