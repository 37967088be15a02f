// SQL Server through unixODBC and FreeTDS's driver: values are read as text.

#include <sql.h>
#include <sqlext.h>

#include <mutex>
#include <string>

#include "apps/db/db.h"

namespace vireon::apps::db {
namespace {

// Guards the driver name, which SetMssqlDriver writes and MssqlConnectionText reads.
std::mutex driver_mu;
// Returns a reference to the shared name, so callers hold driver_mu while they use it. The static
// is made on first use.
std::string& Driver() {
  static std::string driver = "FreeTDS";
  return driver;
}

// ODBC numbers its records from 1; they are joined as "state: text; state: text". The handle must
// still be allocated, so call this before freeing it.
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string out;
  SQLCHAR state[6], text[1024];
  SQLINTEGER native = 0;
  SQLSMALLINT len = 0;
  for (SQLSMALLINT i = 1; SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len) == SQL_SUCCESS; ++i) {
    if (!out.empty()) out += "; ";
    out += std::string(reinterpret_cast<char*>(state)) + ": " + reinterpret_cast<char*>(text);
  }
  return out.empty() ? "mssql: unknown error" : out;
}

// SQL_NO_DATA does not count as ok, so callers for whom it is a normal end test for it separately.
bool Ok(SQLRETURN r) { return r == SQL_SUCCESS || r == SQL_SUCCESS_WITH_INFO; }

// A braced ODBC value. FreeTDS ends a braced value at the first "};" and takes every other
// "}" as it stands (no "}}" escape), so only "};" and NUL cannot be carried.
Result<std::string> Braced(std::string_view key, const std::string& value) {
  if (value.find("};") != std::string::npos)
    return Status::Error("the SQL Server " + std::string(key) + " holds what the connection cannot carry: \"};\"");
  if (value.find('\0') != std::string::npos)
    return Status::Error("the SQL Server " + std::string(key) + " holds what the connection cannot carry: a NUL");
  return "{" + value + "}";
}

// Owns both handles from construction on; they must be allocated and connected already.
class MssqlClient : public Client {
 public:
  MssqlClient(SQLHENV env, SQLHDBC dbc) : env_(env), dbc_(dbc) {}
  ~MssqlClient() override {
    // ODBC requires this order: disconnect, then free the connection, then the environment it was
    // allocated from.
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
  }

  Result<json::Json> Query(const std::string& sql, size_t max_rows) override {
    // Freed by its destructor on every return below, and so before the connection is closed.
    Statement st(dbc_);
    if (!st.ok()) return Status::Error(Diagnostics(SQL_HANDLE_DBC, dbc_));
    if (!Ok(SQLExecDirect(st.h, (SQLCHAR*)sql.c_str(), SQL_NTS))) return Status::Error(Diagnostics(SQL_HANDLE_STMT, st.h));
    SQLSMALLINT n = 0;
    SQLNumResultCols(st.h, &n);
    std::vector<std::string> names;
    // ODBC columns count from 1 but the vector from 0, hence names[i - 1] below.
    for (SQLSMALLINT i = 1; i <= n; ++i) {
      SQLCHAR name[256];
      SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLDescribeCol(st.h, i, name, sizeof name, &len, &type, &size, &digits, &nullable);
      names.emplace_back(reinterpret_cast<char*>(name));
    }
    json::Json rows = json::Json::array();
    SQLRETURN r;
    while (Ok(r = SQLFetch(st.h))) {
      // Tested before the row is added: with max_rows 1000, a result of exactly 1000 rows passes
      // and the fetch of row 1001 fails.
      if (rows.size() >= max_rows) return Status::Error(kLimitTooLarge);
      json::Json row = json::Json::object();
      for (SQLSMALLINT i = 1; i <= n; ++i) {
        std::string value;
        char buf[4096];
        SQLLEN got = 0;
        SQLRETURN g;
        // Each call delivers the next piece of the same column. SQL_SUCCESS marks the last piece,
        // and SQL_SUCCESS_WITH_INFO means the buffer was too small and more follows.
        while (Ok(g = SQLGetData(st.h, i, SQL_C_CHAR, buf, sizeof buf, &got))) {
          // The value is still empty here, so NULL comes out as "".
          if (got == SQL_NULL_DATA) break;
          // The length reported is what was left before this call, and a full buffer holds 4095
          // bytes plus a NUL. A text of 10000 bytes reports 10000, 5905 and 1810, and 4095, 4095
          // and 1810 bytes are appended.
          size_t piece = (got == SQL_NO_TOTAL || got >= static_cast<SQLLEN>(sizeof buf)) ? sizeof buf - 1 : got;
          value.append(buf, piece);
          if (g == SQL_SUCCESS) break;
        }
        if (!Ok(g) && g != SQL_NO_DATA) return Status::Error(Diagnostics(SQL_HANDLE_STMT, st.h));
        // Of columns with the same name, the last one's value remains.
        row[names[i - 1]] = std::move(value);
      }
      rows.push_back(std::move(row));
    }
    // The loop also stops on a fetch error; only SQL_NO_DATA means that all rows were read.
    if (r != SQL_NO_DATA) return Status::Error(Diagnostics(SQL_HANDLE_STMT, st.h));
    return rows;
  }

  Result<ExecAnswer> Exec(const std::string& sql) override {
    Statement st(dbc_);
    if (!st.ok()) return Status::Error(Diagnostics(SQL_HANDLE_DBC, dbc_));
    SQLRETURN r = SQLExecDirect(st.h, (SQLCHAR*)sql.c_str(), SQL_NTS);
    // An update or delete that touches no row may answer SQL_NO_DATA, which is no failure.
    if (!Ok(r) && r != SQL_NO_DATA) return Status::Error(Diagnostics(SQL_HANDLE_STMT, st.h));
    ExecAnswer a;  // the driver reports no insert id
    SQLLEN count = 0;
    if (Ok(SQLRowCount(st.h, &count))) {
      // A driver reports -1 when it does not know the count; it is given as 0.
      a.rows_affected = count < 0 ? 0 : count;
    } else {
      // The statement itself has succeeded by now, so the error travels inside the answer instead
      // of replacing it.
      a.error = Status::Error(Diagnostics(SQL_HANDLE_STMT, st.h));
    }
    return a;
  }

 private:
  // Ties the statement handle to a scope; ok() must be tested before h is used.
  struct Statement {
    explicit Statement(SQLHDBC dbc) { SQLAllocHandle(SQL_HANDLE_STMT, dbc, &h); }
    ~Statement() {
      if (h) SQLFreeHandle(SQL_HANDLE_STMT, h);
    }
    bool ok() const { return h != nullptr; }
    SQLHSTMT h = nullptr;
  };
  SQLHENV env_;
  SQLHDBC dbc_;
};

}  // namespace

void SetMssqlDriver(std::string driver) {
  std::lock_guard lock(driver_mu);
  Driver() = std::move(driver);
}

// For host "db", port 1433, user "u", password "p" and database "d" the text is
// DRIVER={FreeTDS};SERVER={db};PORT=1433;UID={u};PWD={p};DATABASE={d};
Result<std::string> MssqlConnectionText(const Target& t) {
  std::string driver;
  {
    // The name is copied so that the lock is not held while the text is built.
    std::lock_guard lock(driver_mu);
    driver = Driver();
  }
  std::string text = "DRIVER={" + driver + "};";
  for (auto [key, value] : {std::pair<std::string_view, const std::string*>{"SERVER", &t.host},
                            {"UID", &t.user},
                            {"PWD", &t.password},
                            {"DATABASE", &t.database}}) {
    // The error names the setting in plain words and never shows its value.
    auto braced = Braced(key == "PWD" ? "password" : key == "UID" ? "user" : key == "SERVER" ? "host" : "database", *value);
    if (!braced.ok()) return braced.status();
    text += std::string(key) + "=" + *braced + ";";
    if (key == "SERVER") text += "PORT=" + std::to_string(t.port) + ";";
  }
  return text;
}

Result<std::unique_ptr<Client>> OpenMssql(const Target& t) {
  auto text = MssqlConnectionText(t);
  if (!text.ok()) return text.status();
  SQLHENV env = nullptr;
  SQLHDBC dbc = nullptr;
  if (!Ok(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) return Status::Error("mssql: no ODBC environment");
  // The version has to be set before a connection handle can be allocated from the environment.
  SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
  if (!Ok(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc))) {
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return Status::Error("mssql: no ODBC connection");
  }
  // Takes effect only if set before connecting.
  SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)(intptr_t)t.connect_timeout, 0);
  SQLSMALLINT out_len = 0;
  SQLRETURN r = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)text->c_str(), SQL_NTS, nullptr, 0, &out_len,
                                 SQL_DRIVER_NOPROMPT);
  if (!Ok(r)) {
    // The message is read first, since freeing the handle discards its records.
    std::string error = Diagnostics(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return Status::Error(error);
  }
  // From here on the client owns both handles and frees them in its destructor.
  return std::unique_ptr<Client>(std::make_unique<MssqlClient>(env, dbc));
}

}  // namespace vireon::apps::db
