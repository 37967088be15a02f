// MySQL and MariaDB through libmariadb's text protocol: values come back as the server's text.

#include <mysql.h>
#include <sys/socket.h>

#include "apps/db/db.h"

namespace vireon::apps::db {
namespace {

std::string ErrorOf(MYSQL* c) {
  const char* state = mysql_sqlstate(c);
  return "Error " + std::to_string(mysql_errno(c)) + " (" + (state ? state : "") + "): " + mysql_error(c);
}

class MysqlClient : public Client {
 public:
  explicit MysqlClient(MYSQL* c) : c_(c) {}
  ~MysqlClient() override { mysql_close(c_); }

  Result<json::Json> Query(const std::string& sql, size_t max_rows) override {
    if (mysql_real_query(c_, sql.data(), sql.size()) != 0) return Status::Error(ErrorOf(c_));
    MYSQL_RES* res = mysql_use_result(c_);
    if (!res) {
      if (mysql_field_count(c_) == 0) return json::Json::array();
      return Status::Error(ErrorOf(c_));
    }
    json::Json rows = json::Json::array();
    const unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    Status failed;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (rows.size() >= max_rows) {
        failed = Status::Error(kLimitTooLarge);
        break;
      }
      unsigned long* lengths = mysql_fetch_lengths(res);
      json::Json r = json::Json::object();
      for (unsigned i = 0; i < n; ++i) {
        r[fields[i].name] = row[i] ? std::string(row[i], lengths[i]) : std::string();
      }
      rows.push_back(std::move(r));
    }
    if (failed.ok() && mysql_errno(c_) != 0) failed = Status::Error(ErrorOf(c_));
    // Freeing an unfinished result reads the rest of it from the server: a cut result's
    // connection is shut first, so nothing more is read (it is closed after the run anyway).
    if (!failed.ok() && failed.message() == kLimitTooLarge) {
      if (my_socket fd = mysql_get_socket(c_); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    mysql_free_result(res);
    if (!failed.ok()) return failed;
    return rows;
  }

  Result<ExecAnswer> Exec(const std::string& sql) override {
    if (mysql_real_query(c_, sql.data(), sql.size()) != 0) return Status::Error(ErrorOf(c_));
    // A statement that answers rows (SHOW, a WITH query) is read to its end row by row and
    // dropped, never held whole in memory.
    if (MYSQL_RES* res = mysql_use_result(c_)) mysql_free_result(res);
    ExecAnswer a;
    a.last_insert_id = static_cast<int64_t>(mysql_insert_id(c_));
    my_ulonglong affected = mysql_affected_rows(c_);
    if (affected == static_cast<my_ulonglong>(-1)) {
      a.error = Status::Error(ErrorOf(c_));
    } else {
      a.rows_affected = static_cast<int64_t>(affected);
    }
    return a;
  }

 private:
  MYSQL* c_;
};

}  // namespace

Result<std::unique_ptr<Client>> OpenMysql(const Target& t) {
  MYSQL* c = mysql_init(nullptr);
  if (!c) return Status::Error("mysql: out of memory");
  unsigned connect = static_cast<unsigned>(t.connect_timeout);
  unsigned read = static_cast<unsigned>(t.read_timeout);
  mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
  if (read > 0) mysql_options(c, MYSQL_OPT_READ_TIMEOUT, &read);
  mysql_options(c, MYSQL_SET_CHARSET_NAME, t.charset.c_str());
  // Always TCP, as the address says: "localhost" would otherwise mean the server's own socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(c, MYSQL_OPT_PROTOCOL, &protocol);
  // The values go as arguments, and without CLIENT_MULTI_STATEMENTS: one statement a run.
  if (!mysql_real_connect(c, t.host.c_str(), t.user.c_str(), t.password.c_str(), t.database.c_str(),
                          static_cast<unsigned>(t.port), nullptr, 0)) {
    std::string error = ErrorOf(c);
    mysql_close(c);
    return Status::Error(error);
  }
  return std::unique_ptr<Client>(std::make_unique<MysqlClient>(c));
}

}  // namespace vireon::apps::db
