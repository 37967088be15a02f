// PostgreSQL through libpq: the extended protocol (one statement a text), rows one at a time.

#include <libpq-fe.h>

#include <cstdlib>
#include <string>

#include "apps/db/db.h"

namespace vireon::apps::db {
namespace {

std::string Trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class PostgresClient : public Client {
 public:
  explicit PostgresClient(PGconn* c) : c_(c) {}
  ~PostgresClient() override { PQfinish(c_); }

  Result<json::Json> Query(const std::string& sql, size_t max_rows) override {
    if (!PQsendQueryParams(c_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
      return Status::Error(Trimmed(PQerrorMessage(c_)));
    PQsetSingleRowMode(c_);
    json::Json rows = json::Json::array();
    Status failed;
    while (PGresult* r = PQgetResult(c_)) {
      ExecStatusType st = PQresultStatus(r);
      if (failed.ok() && st == PGRES_SINGLE_TUPLE) {
        if (rows.size() >= max_rows) {
          failed = Status::Error(kLimitTooLarge);
          PQclear(r);
          break;  // the connection is finished after the run: the rest is never read
        }
        json::Json row = json::Json::object();
        for (int i = 0; i < PQnfields(r); ++i) {
          row[PQfname(r, i)] = PQgetisnull(r, 0, i) ? std::string()
                                                    : std::string(PQgetvalue(r, 0, i), PQgetlength(r, 0, i));
        }
        rows.push_back(std::move(row));
      } else if (failed.ok() && st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        failed = Status::Error(Trimmed(PQresultErrorMessage(r)));
      }
      PQclear(r);
    }
    if (!failed.ok()) return failed;
    return rows;
  }

  Result<ExecAnswer> Exec(const std::string& sql) override {
    if (!PQsendQueryParams(c_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
      return Status::Error(Trimmed(PQerrorMessage(c_)));
    // Rows a statement answers (a WITH query) come one at a time and are dropped.
    PQsetSingleRowMode(c_);
    Status failed;
    ExecAnswer a;  // PostgreSQL reports no insert id
    while (PGresult* r = PQgetResult(c_)) {
      ExecStatusType st = PQresultStatus(r);
      if (failed.ok() && st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        failed = Status::Error(Trimmed(PQresultErrorMessage(r)));
      } else if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        std::string count = PQcmdTuples(r);
        a.rows_affected = count.empty() ? 0 : std::strtoll(count.c_str(), nullptr, 10);
      }
      PQclear(r);
    }
    if (!failed.ok()) return failed;
    return a;
  }

 private:
  PGconn* c_;
};

}  // namespace

Result<std::unique_ptr<Client>> OpenPostgres(const Target& t) {
  // Over TCP only, as the address says: libpq takes a host beginning with "/" for a socket
  // folder on this server.
  if (t.host.starts_with('/')) return Status::Error("invalid host:" + t.host);
  const std::string port = std::to_string(t.port);
  // Keywords, not a URL: a value is never parsed as part of an address.
  const char* keys[] = {"host", "port", "user", "password", "dbname", "sslmode", nullptr};
  const char* values[] = {t.host.c_str(), port.c_str(), t.user.c_str(), t.password.c_str(), t.database.c_str(),
                          "disable", nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 0);
  if (!c) return Status::Error("postgres: out of memory");
  if (PQstatus(c) != CONNECTION_OK) {
    std::string error = Trimmed(PQerrorMessage(c));
    PQfinish(c);
    return Status::Error(error);
  }
  return std::unique_ptr<Client>(std::make_unique<PostgresClient>(c));
}

}  // namespace vireon::apps::db
