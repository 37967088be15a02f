// What a long history costs on SQLite: the file before and after the retention deletes its runs
// (with the statement that deleted only the run rows and a file without auto_vacuum beside it),
// and a page of the run list (20 rows and the count) at a small and a large history, with and
// without the list's indexes.
// Usage: history_bench [runs for the retention, default 100000] [runs for the list, default 1000000]

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "models/execution.h"
#include "storage/database.h"
#include "storage/model.h"
#include "testing/temp_dir.h"

namespace {

using namespace vireon;  // NOLINT: a benchmark file

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The database file's size once the log is emptied into it. The pool's own checkpoint thread may
// hold the checkpoint at that moment (the pragma then answers busy at once): asked again.
int64_t FileBytes(storage::Database& db) {
  for (int tries = 0; tries < 200; ++tries) {
    auto r = db.QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
    if (r.ok() && r->Int("busy") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  struct stat st {};
  return ::stat(db.sqlite_path().c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The node rows left; -1 when the count fails (its error printed).
int64_t NodeRows(storage::Database& db) {
  auto r = db.QueryRow("select count(*) as n from app_inst");
  if (r.ok()) return r->Int("n");
  std::fprintf(stderr, "count of node rows: %s\n", r.status().message().c_str());
  return -1;
}

// A fresh "default" database with the execution store's tables.
// The prefix and the number, appended: GCC 12 warns falsely (-Wrestrict) on a literal + a
// temporary string.
std::string Numbered(std::string prefix, int64_t n) {
  prefix += std::to_string(n);
  return prefix;
}

storage::Database* OpenDefault(const testing::TempDir& dir, const std::string& name, bool auto_vacuum) {
  storage::ResetDatabases();
  auto db = std::move(storage::Database::OpenSqlite({dir.File(name)}).value());
  if (!auto_vacuum) {
    auto s = db->Borrow();
    (void)s->ExecScript("PRAGMA auto_vacuum=NONE; VACUUM;");
  }
  (void)storage::Models().SyncSchema(*db);
  (void)storage::Models().CreateSqliteUniqueIndexes(*db);
  storage::Database* out = db.get();
  (void)storage::RegisterDataBase("default", std::move(db));
  return out;
}

// Runs of "alice" with four node runs each, all created long ago.
void FillOldRuns(storage::Database& db, int runs) {
  const std::string graph(600, 'g');
  const std::string node(200, 'n');
  auto s = db.Borrow();
  (void)s->Begin();
  for (int i = 0; i < runs; ++i) {
    const std::string uid = Numbered("r", i);
    (void)s->Exec("INSERT INTO execution (uid, user, workflow_id, status, apps, create_at) VALUES "
                  "(?, 'alice', 1, 'done', ?, '2000-01-01 00:00:00')",
                  {uid, graph});
    for (int n = 0; n < 4; ++n) {
      (void)s->Exec("INSERT INTO app_inst (uid, user, execution_uid, node_id, apps) VALUES (?, 'alice', ?, ?, ?)",
                    {Numbered(uid + "-", n), uid, Numbered("n", n), node});
    }
    if (i % 10000 == 9999) {
      (void)s->Commit();
      (void)s->Begin();
    }
  }
  (void)s->Commit();
}

void Retention(const testing::TempDir& dir, int runs) {
  std::printf("retention of %d runs (4 node runs each), SQLite:\n", runs);
  {
    storage::Database* db = OpenDefault(dir, "old.db", false);
    FillOldRuns(*db, runs);
    const int64_t before = FileBytes(*db);
    (void)db->Exec("delete from execution where user=? and create_at <= ?", {"alice", "2001-01-01"});
    const int64_t node_rows = NodeRows(*db);
    std::printf("  run rows only, auto_vacuum off: %.1f MB -> %.1f MB, %lld node rows left\n", before / 1e6,
                FileBytes(*db) / 1e6, static_cast<long long>(node_rows));
  }
  storage::Database* db = OpenDefault(dir, "new.db", true);
  FillOldRuns(*db, runs);
  const int64_t before = FileBytes(*db);
  const auto start = std::chrono::steady_clock::now();
  auto deleted = models::DeleteExecutionByDays("alice", "1");
  const double took = Ms(std::chrono::steady_clock::now() - start);
  const int64_t node_rows = NodeRows(*db);
  std::printf("  DeleteExecutionByDays: %.1f MB -> %.1f MB, %lld runs deleted in %.0f ms, %lld node rows left\n",
              before / 1e6, FileBytes(*db) / 1e6, static_cast<long long>(deleted.ok() ? *deleted : -1), took,
              static_cast<long long>(node_rows));
}

// The median of a page of the list and its count, over a few calls.
double PageMs(const std::string& status, int64_t workflow_id) {
  std::vector<double> times;
  for (int i = 0; i < 21; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto page = models::GetExecutionList("alice", status, 20, 0, "", workflow_id, "", "standard");
    times.push_back(Ms(std::chrono::steady_clock::now() - start));
    if (!page.ok() || page->rows.empty()) return -1;
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void FillListRuns(storage::Database& db, int runs) {
  auto s = db.Borrow();
  (void)s->Begin();
  const char* statuses[] = {"done", "done", "done", "error"};
  for (int i = 0; i < runs; ++i) {
    (void)s->Exec("INSERT INTO execution (uid, user, workflow_id, status, name, apps) VALUES (?, 'alice', ?, ?, 'wf', '')",
                  {Numbered("l", i), 1 + i % 3, statuses[i % 4]});
    if (i % 50000 == 49999) {
      (void)s->Commit();
      (void)s->Begin();
    }
  }
  (void)s->Commit();
}

void RunList(const testing::TempDir& dir, int runs) {
  struct Filter {
    const char* label;
    const char* status;
    int64_t workflow_id;
  };
  const Filter filters[] = {{"no filter", "", -1}, {"workflow", "", 2}, {"status", "error", -1},
                            {"workflow and status", "error", 2}};
  std::printf("a page of the run list (20 rows and the count), SQLite, median ms:\n");
  std::printf("  %-22s %12s %12s %20s\n", "filter", "10 runs", std::to_string(runs).c_str(), "without the indexes");
  storage::Database* small = OpenDefault(dir, "list_small.db", true);
  FillListRuns(*small, 10);
  std::vector<double> at_small;
  for (const auto& f : filters) at_small.push_back(PageMs(f.status, f.workflow_id));
  storage::Database* large = OpenDefault(dir, "list_large.db", true);
  FillListRuns(*large, runs);
  std::vector<double> at_large;
  for (const auto& f : filters) at_large.push_back(PageMs(f.status, f.workflow_id));
  for (const char* ix : {"execution_user_workflow_id", "execution_user_status", "execution_user_workflow_id_status"}) {
    (void)large->Exec(std::string("DROP INDEX ") + ix);
  }
  for (size_t i = 0; i < std::size(filters); ++i) {
    std::printf("  %-22s %12.2f %12.2f %20.2f\n", filters[i].label, at_small[i], at_large[i],
                PageMs(filters[i].status, filters[i].workflow_id));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int retention_runs = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int list_runs = argc > 2 ? std::atoi(argv[2]) : 1000000;
  (void)models::RegisterExecutionModels();
  testing::TempDir dir;
  if (retention_runs > 0) Retention(dir, retention_runs);
  if (list_runs > 0) RunList(dir, list_runs);
  storage::ResetDatabases();
  return 0;
}
