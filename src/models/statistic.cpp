/*
 * Counts workflow runs by status, node runs and callers' countries and provinces, first in fast
 * counters and later in daily database rows. The Incr functions add to Redis when a pool exists
 * and otherwise to sharded in-process counters, under the same key texts in both cases. The two
 * flush functions turn the day-stamped counters into rows through one shared lookup-then-write
 * helper, while totals and node counts stay in the counters. The daily and country lists read only
 * the rows, so they show a count once a flush has written it. RegisterStatisticModels describes
 * the three tables those writes and queries use.
 */
#include "models/statistic.h"

#include <array>
#include <chrono>
#include <charconv>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "models/store_common.h"
#include "models/workflow.h"
#include "storage/model.h"
#include "storage/database.h"
#include "utils/concat.h"
#include "utils/concurrent_maps.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"

namespace vireon::models {

namespace {

using storage::Param;

// Counters spread over shards, so that the engine's runs do not queue on one lock.
class Counters {
 public:
  // Returns the value after the addition. operator[] starts an unseen key at zero, so the first
  // Add of 1 answers 1, as Redis INCR does. The flushes also call it to put back a count they
  // could not write.
  int64_t Add(const std::string& key, int64_t delta) {
    auto& s = shards_.Of(key);
    std::lock_guard lock(s.mu);
    return s.items[key] += delta;
  }
  int64_t Get(const std::string& key) {
    auto& s = shards_.Of(key);
    std::lock_guard lock(s.mu);
    // Looks up with find rather than operator[], so that asking for a key nobody counted leaves no
    // zero entry behind for TakeAll to hand out.
    auto it = s.items.find(key);
    return it == s.items.end() ? 0 : it->second;
  }
  // Everything counted so far, taken out; counting goes on into empty shards meanwhile.
  std::vector<std::pair<std::string, int64_t>> TakeAll() {
    std::vector<std::pair<std::string, int64_t>> out;
    for (auto& s : shards_) {
      std::unordered_map<std::string, int64_t> taken;
      {
        // Only the swap happens under the shard's lock; copying the pairs out is done after it is
        // released. An Add that races with the walk lands either in this take or in a later one,
        // so no count is lost or taken twice.
        std::lock_guard lock(s.mu);
        taken.swap(s.items);
      }
      for (auto& kv : taken) out.emplace_back(kv.first, kv.second);
    }
    return out;
  }
  void Clear() {
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      s.items.clear();
    }
  }

 private:
  utils::KeyShards<int64_t> shards_;
};

// Separate Counters because TakeAll empties a whole object: the flushed figures must not share one
// with the figures that have to keep growing. All of it lives in the process and restarts from
// zero with it.
struct Figures {
  Counters totals;     // "stat#%d#%s": never flushed
  Counters nodes;      // "stat#%d#node#%s": never flushed
  Counters days;       // "stat#%d#%s#%s": flushed
  Counters countries;  // flushed
  Counters provinces;  // flushed
};
Figures& InProcess() {
  static auto* f = new Figures;  // never freed: counted into until _exit
  return *f;
}

// The statuses that get daily rows. Runs with another status are still counted by IncrWorkflow,
// but both branches of FlushDailyStatistic leave them out of the table.
const std::array<std::string, 3> kFlushedStatuses = {"done", "error", "stop"};

// A null pointer selects the in-process counters. Callers ask again on each call and keep the
// pointer in a local declared before the handle they borrow, so the pool outlives that handle.
std::shared_ptr<utils::RedisPool> Redis() { return utils::RdsPool(); }

// Brings the reply shapes of INCR, EVAL and GET to one number. INCR and EVAL answer an integer,
// GET answers text such as "12", and a missing key reads as 0, which matches Counters::Get.
Result<int64_t> ReplyInt(const Result<utils::RedisReply>& r) {
  if (!r.ok()) return r.status();
  if (r->type == utils::RedisReply::Type::kError) return Status::Error(r->str);
  if (r->type == utils::RedisReply::Type::kInteger) return r->integer;
  if (r->IsNil()) return int64_t{0};
  int64_t v = 0;
  auto [p, ec] = std::from_chars(r->str.data(), r->str.data() + r->str.size(), v);
  // The whole text must be digits: "12x" stops the parse before the end and becomes an error
  // instead of 12.
  if (ec != std::errc() || p != r->str.data() + r->str.size()) return Status::Error("not an integer: " + r->str);
  return v;
}

// A GET that must read an integer; nullopt for a missing key or another value.
std::optional<int64_t> GetInt(utils::RedisHandle& h, const std::string& key) {
  auto r = h.Command({"GET", key});
  // Unlike ReplyInt, a nil reply is kept apart from zero here. The flushes depend on that: a day
  // without a key must not produce a row with count 0.
  if (!r.ok() || r->type != utils::RedisReply::Type::kString) return std::nullopt;
  auto v = ReplyInt(r);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// Zero-padded to ten characters, such as "2024-03-05", because the result is compared as text with
// the day part of keys and with the date column.
std::string Date(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// "YYYY-MM-DD" strictly; nullopt otherwise.
std::optional<std::chrono::sys_days> ParseDate(const std::string& text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Has to come before the std::stoi calls, which throw when a field does not start with a number.
  if (!utils::ParseLocalTime(text + " 00:00:00").ok()) return std::nullopt;
  int y = std::stoi(text.substr(0, 4));
  unsigned m = static_cast<unsigned>(std::stoi(text.substr(5, 2)));
  unsigned d = static_cast<unsigned>(std::stoi(text.substr(8, 2)));
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Turns down days the calendar does not have, such as 2023-02-30, before the conversion to a day
  // count, which would otherwise yield some other day.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// The local date as a whole-day count, so that subtracting days crosses months and years correctly
// and is not affected by clock changes. The result of ParseDate is used unchecked and relies on
// Today() giving "YYYY-MM-DD".
std::chrono::sys_days TodayDays() { return *ParseDate(Today()); }

// The owners of the workflows ("select id, user from workflow"), enabled ones only on request.
Result<std::unordered_map<int64_t, std::string>> Owners(bool enabled_only) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query(enabled_only ? "select id, user from workflow where enabled=1"
                                        : "select id, user from workflow");
  if (!rows.ok()) return rows.status();
  std::unordered_map<int64_t, std::string> owners;
  for (const auto& r : *rows) owners.emplace(r.Int("id"), r.Text("user"));
  return owners;
}

// Reads "<prefix><id>#<day>#<rest>"; rest may hold "#".
bool SplitKey(std::string_view key, std::string_view prefix, int64_t* id, std::string* day, std::string* rest) {
  // With the prefix "stat#", the key "stat#7#2024-05-01#done" gives id 7, day "2024-05-01" and
  // rest "done". With the prefix "geo#", a province key "geo#province#7#..." is refused, since
  // "province" is not a number. The outputs count only when true is returned, as id may be set
  // before a later check fails.
  if (!key.starts_with(prefix)) return false;
  key.remove_prefix(prefix.size());
  auto hash = key.find('#');
  if (hash == std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(key.data(), key.data() + hash, *id);
  if (ec != std::errc() || p != key.data() + hash) return false;
  key.remove_prefix(hash + 1);
  // Twelve characters are ten for the day, one for "#" and at least one of rest, so a key with an
  // empty status or name is refused.
  if (key.size() < 12 || key[10] != '#') return false;
  *day = std::string(key.substr(0, 10));
  *rest = std::string(key.substr(11));
  return true;
}

// One row per (user, workflow, what, date): looked up, then inserted or updated.
Status UpdateOrDaily(const char* table, const char* column, const std::string& user, int64_t workflow_id,
                     const std::string& what, const std::string& date, int64_t count) {
  // The table and column names are joined into the SQL text and must be constants, as in the three
  // wrappers below. User, place name, date and the numbers are bound as parameters.
  auto db = Db();
  if (!db.ok()) return db.status();
  std::string where = std::string(" where user=? and workflow_id=? and ") + column + "=? and date=?";
  auto row = (*db)->QueryRow(std::string("select id, count from ") + table + where + " limit 1",
                             {user, workflow_id, what, date});
  const std::string now = NowText();
  if (!row.ok()) {
    // Only a definite "not found" leads to the insert. Taking a failed query for a missing row
    // could add a second row for the same day and double the sums.
    if (!row.status().IsNotFound()) return row.status();
    auto ins = (*db)->Exec(std::string("insert into ") + table + " (user, workflow_id, " + column +
                               ", count, date, create_at, update_at) values (?,?,?,?,?,?,?)",
                           {user, workflow_id, what, count, date, now, now});
    log::Debug("insert ", table, " user:", user, ", workflow:", workflow_id, ", ", column, ":", what,
               ", date:", date, ", count:", count);
    return ins.status();
  }
  // Redis holds the day's total; in process the counter holds what came since the last pass.
  int64_t next = Redis() ? count : row->Int("count") + count;
  // If the row holds 5 and two more runs came, Redis passes 7 and 7 is stored, while the
  // in-process counter passes 2 and 5 + 2 = 7 is stored. Repeating a Redis pass therefore changes
  // nothing, whereas an in-process count may be written only once.
  auto up = (*db)->Exec(std::string("update ") + table + " set count=?, update_at=? where id=?",
                        {next, now, row->Int("id")});
  log::Debug("update ", table, " user:", user, ", workflow:", workflow_id, ", ", column, ":", what,
             ", date:", date, ", count:", next);
  return up.status();
}

// SQL's sum over no rows yields one row holding NULL, not an empty result, so the null check is
// what makes a day without runs read as 0. A failed query also reads as 0.
int64_t SumOrZero(const Result<storage::Row>& row, const char* column) {
  if (!row.ok()) return 0;
  const auto& v = row->Get(column);
  return v.IsNull() ? 0 : v.Int();
}

}  // namespace

Status RegisterStatisticModels() {
  using namespace storage;
  if (Status s = RegisterModel(Model(
          "daily_exec_count",
          {BigInt("id").AutoIncrement(), Varchar("user", 128).Default(""), BigInt("workflow_id").Default("0"),
           Varchar("engine", 128).Default(""), Varchar("status", 128).Default(""), BigInt("count").Default("0"),
           Varchar("date", 64).Default(""), Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
          {Key({"user"}), Key({"engine"}), Key({"status"}), Key({"date"})}));
      !s.ok()) {
    return s;
  }
  // The two place tables differ only in one word: "country" gives daily_country_count with a
  // column country. UpdateOrDailyCountryGeoCount and UpdateOrDailyProvinceGeoCount pass the same
  // names, so a change here must be made there too.
  for (const char* place : {"country", "province"}) {
    std::string table = std::string("daily_") + place + "_count";
    if (Status s = RegisterModel(Model(
            table,
            {BigInt("id").AutoIncrement(), Varchar("user", 128).Default(""), BigInt("workflow_id").Default("0"),
             Varchar(place, 255).Default(""), BigInt("count").Default("0"), Varchar("date", 64).Default(""),
             Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
            {Key({"user"}), Key({"date"})}));
        !s.ok()) {
      return s;
    }
  }
  return {};
}

std::string WorkflowTotalKey(int64_t workflow_id, const std::string& status) {
  return "stat#" + std::to_string(workflow_id) + "#" + status;
}
// The day is always ten characters, which SplitKey relies on to find where the status starts.
std::string WorkflowDayKey(int64_t workflow_id, const std::string& day, const std::string& status) {
  return utils::Concat({"stat#", std::to_string(workflow_id), "#", day, "#", status});
}
std::string AppInstKey(int64_t workflow_id, const std::string& node_id) {
  return utils::Concat({"stat#", std::to_string(workflow_id), "#node#", node_id});
}
// Countries and provinces apart, also when a place's two names are the same.
std::string GeoCountryKey(int64_t workflow_id, const std::string& day, const std::string& country) {
  return "geo#" + std::to_string(workflow_id) + "#" + day + "#" + country;
}
std::string GeoProvinceKey(int64_t workflow_id, const std::string& day, const std::string& province) {
  return "geo#province#" + std::to_string(workflow_id) + "#" + day + "#" + province;
}

std::string Today() { return utils::FormatLocalTime(utils::Now()).substr(0, 10); }
// Goes through a day count rather than subtracting 24 hours from the clock, which could miss the
// previous date when a local day is 23 or 25 hours long.
std::string Yesterday() { return Date(TodayDays() - std::chrono::days(1)); }

Result<int64_t> IncrWorkflow(int64_t workflow_id, const std::string& status) {
  const std::string total = WorkflowTotalKey(workflow_id, status);
  // Both key names are fixed before any counting, so one run is booked under one day even if
  // midnight passes during the call.
  const std::string day = WorkflowDayKey(workflow_id, Today(), status);
  if (auto pool = Redis()) {
    auto h = pool->Borrow();
    if (!h.ok()) return h.status();
    // The script runs as one unit in Redis, so the total and the day's counter move together in a
    // single round trip. The total is incremented last because its new value is the answer; this
    // matches the in-process branch, which returns the result of totals.Add.
    return ReplyInt(h.Command({"EVAL", "redis.call('INCR', KEYS[2]) return redis.call('INCR', KEYS[1])", "2",
                               total, day}));
  }
  int64_t n = InProcess().totals.Add(total, 1);
  InProcess().days.Add(day, 1);
  return n;
}

// The answer is this run's number for the node, starting at 1, and works as a sequence number
// because the increment and the read are one step in either store.
Result<int64_t> IncrAppInst(int64_t workflow_id, const std::string& node_id) {
  const std::string key = AppInstKey(workflow_id, node_id);
  if (auto pool = Redis()) {
    auto h = pool->Borrow();
    if (!h.ok()) return h.status();
    return ReplyInt(h.Command({"INCR", key}));
  }
  return InProcess().nodes.Add(key, 1);
}

Result<int64_t> GetAppInstCnt(int64_t workflow_id, const std::string& node_id) {
  const std::string key = AppInstKey(workflow_id, node_id);
  if (auto pool = Redis()) {
    auto h = pool->Borrow();
    if (!h.ok()) return h.status();
    return ReplyInt(h.Command({"GET", key}));
  }
  return InProcess().nodes.Get(key);
}

Result<int64_t> GetWorkflowTotalCnt(int64_t workflow_id, const std::string& status) {
  const std::string key = WorkflowTotalKey(workflow_id, status);
  if (auto pool = Redis()) {
    auto h = pool->Borrow();
    if (!h.ok()) return h.status();
    return ReplyInt(h.Command({"GET", key}));
  }
  return InProcess().totals.Get(key);
}

// With Redis the key holds the day's whole count until a flush on the following day deletes it. In
// process, a flush takes the "done", "error" and "stop" counts out, so the answer covers only what
// came since the last one; the earlier part is in daily_exec_count.
Result<int64_t> GetWorkflowCnt(int64_t workflow_id, const std::string& day, const std::string& status) {
  const std::string key = WorkflowDayKey(workflow_id, day, status);
  if (auto pool = Redis()) {
    auto h = pool->Borrow();
    if (!h.ok()) return h.status();
    return ReplyInt(h.Command({"GET", key}));
  }
  return InProcess().days.Get(key);
}

Status IncrCount(int64_t workflow_id, const std::string& country, const std::string& province) {
  const std::string day = Today();
  const std::string ck = GeoCountryKey(workflow_id, day, country);
  const std::string pk = GeoProvinceKey(workflow_id, day, province);
  if (auto pool = Redis()) {
    auto h = pool->Borrow();
    if (!h.ok()) return h.status();
    // One round trip: the name sets and the counters of the non-empty names.
    static constexpr const char* kScript =
        "if ARGV[1] ~= '' then redis.call('SADD', KEYS[1], ARGV[1]) end "
        "if ARGV[2] ~= '' then redis.call('SADD', KEYS[2], ARGV[2]) end "
        "if ARGV[1] ~= '' then redis.call('INCR', KEYS[3]) end "
        "if ARGV[2] ~= '' then redis.call('INCR', KEYS[4]) end return 1";
    const std::string id = std::to_string(workflow_id);
    // The sets "country#<id>" and "province#<id>" are the index FlushDailyGeoStatistic walks to
    // rebuild the counter keys; a counter whose name is in no set would not be flushed. Both place
    // keys are passed even for an empty name, and the script's own tests skip that half.
    auto r = h.Command({"EVAL", kScript, "4", "country#" + id, "province#" + id, ck, pk, country, province});
    if (!r.ok()) return r.status();
    if (r->type == utils::RedisReply::Type::kError) return Status::Error(r->str);
    return {};
  }
  // No name set is needed here, because the flush takes every key out of the counters and reads
  // the name from the key itself. An empty name is not counted and shows as 0 in the log.
  int64_t c = country.empty() ? 0 : InProcess().countries.Add(ck, 1);
  int64_t p = province.empty() ? 0 : InProcess().provinces.Add(pk, 1);
  log::Warn("workflowId:", workflow_id, ", country:", country, ", count:", c, ", province:", province,
            ", count:", p);
  return {};
}

// The meaning of count depends on the store, as in UpdateOrDaily: the day's total so far when
// Redis is in use, otherwise only the amount to add. The same holds for the two place functions
// below.
Status UpdateOrDailyExecCount(const std::string& user, int64_t workflow_id, const std::string& status,
                              const std::string& date, int64_t count) {
  return UpdateOrDaily("daily_exec_count", "status", user, workflow_id, status, date, count);
}
Status UpdateOrDailyCountryGeoCount(const std::string& user, int64_t workflow_id, const std::string& country,
                                    const std::string& date, int64_t count) {
  return UpdateOrDaily("daily_country_count", "country", user, workflow_id, country, date, count);
}
Status UpdateOrDailyProvinceGeoCount(const std::string& user, int64_t workflow_id,
                                     const std::string& province, const std::string& date, int64_t count) {
  return UpdateOrDaily("daily_province_count", "province", user, workflow_id, province, date, count);
}

void FlushDailyStatistic() {
  if (auto pool = Redis()) {
    // Disabled workflows are included, so runs counted before a workflow was switched off still
    // reach their rows.
    auto owners = Owners(false);
    if (!owners.ok()) return;
    auto h = pool->Borrow();
    if (!h.ok()) return;
    for (const auto& [id, user] : *owners) {
      for (const std::string& status : kFlushedStatuses) {
        const std::string today = Today();
        if (auto v = GetInt(h, WorkflowDayKey(id, today, status))) {
          (void)UpdateOrDailyExecCount(user, id, status, today, *v);  // the key keeps counting
        }
        // Only today and yesterday are looked at, so a pass has to run at some time during the
        // following day for a day's last runs to reach the row. If midnight falls between the two
        // date calls, both name the same day, and the second write just stores that day's total
        // again.
        const std::string yesterday = Yesterday();
        const std::string old_key = WorkflowDayKey(id, yesterday, status);
        if (auto v = GetInt(h, old_key)) {
          // The day's final count: its key goes once the row holds it.
          if (UpdateOrDailyExecCount(user, id, status, yesterday, *v).ok()) (void)h.Command({"DEL", old_key});
        }
      }
    }
    return;
  }
  // From here on this pass alone holds these counts: each one must end up in a row, be added back,
  // or be dropped on purpose.
  auto taken = InProcess().days.TakeAll();
  if (taken.empty()) return;
  auto owners = Owners(false);
  if (!owners.ok()) {
    // Adds rather than assigns, since runs may have been counted under the same key after TakeAll
    // emptied the shards.
    for (const auto& [key, n] : taken) InProcess().days.Add(key, n);
    return;
  }
  for (const auto& [key, n] : taken) {
    int64_t id = 0;
    std::string day, status;
    // A key that does not split has no workflow or day to file it under and is dropped, since
    // putting it back would only repeat the failure on each pass.
    if (!SplitKey(key, "stat#", &id, &day, &status)) continue;
    auto owner = owners->find(id);
    if (owner == owners->end()) continue;  // the workflow is gone, and its figures with it
    bool flushed = false;
    for (const std::string& s : kFlushedStatuses) flushed = flushed || s == status;
    if (!flushed) {
      InProcess().days.Add(key, n);  // other statuses stay counted, never written
      continue;
    }
    Status st = UpdateOrDailyExecCount(owner->second, id, status, day, n);
    log::Warn("daily exec count, date:", day, ", workflow:", id, ", user:", owner->second, ", status:", status,
              ", count:", n, ", ", st.ok() ? std::string("<nil>") : st.message());
    if (!st.ok()) InProcess().days.Add(key, n);  // written by a later pass
  }
}

void FlushDailyGeoStatistic() {
  if (auto pool = Redis()) {
    auto h = pool->Borrow();
    if (!h.ok()) return;
    // Enabled workflows only, unlike the Redis branch of FlushDailyStatistic. Place names of a
    // disabled workflow stay in their sets and are met again once it is enabled.
    auto owners = Owners(true);
    if (!owners.ok()) return;
    for (const auto& [id, user] : *owners) {
      // Pairs each name set with its key builder and table writer, so that countries and provinces
      // go through one loop and cannot get mixed up.
      struct Kind {
        const char* set;
        std::string (*key)(int64_t, const std::string&, const std::string&);
        Status (*write)(const std::string&, int64_t, const std::string&, const std::string&, int64_t);
      };
      const Kind kinds[] = {{"country#", GeoCountryKey, UpdateOrDailyCountryGeoCount},
                            {"province#", GeoProvinceKey, UpdateOrDailyProvinceGeoCount}};
      for (const Kind& kind : kinds) {
        // A failed read of one set skips that kind for this workflow only. The counters are
        // untouched, so a later pass can still write them.
        auto names = h.Command({"SMEMBERS", kind.set + std::to_string(id)});
        if (!names.ok()) continue;
        for (const auto& name : names->elements) {
          const std::string today = Today();
          if (auto v = GetInt(h, kind.key(id, today, name.str))) (void)kind.write(user, id, name.str, today, *v);
          const std::string yesterday = Yesterday();
          const std::string old_key = kind.key(id, yesterday, name.str);
          if (auto v = GetInt(h, old_key)) {
            // The delete depends on the write's success. With the key still there after a failed
            // write, the next pass on the same day tries again with the same total.
            if (kind.write(user, id, name.str, yesterday, *v).ok()) (void)h.Command({"DEL", old_key});
          }
        }
      }
    }
    return;
  }
  // The in-process counterpart of Kind: the prefix tells SplitKey where the workflow id starts, as
  // "geo#province#7#2024-05-01#X" has one more word before it than a country key.
  struct Pass {
    Counters& counters;
    std::string_view prefix;
    Status (*write)(const std::string&, int64_t, const std::string&, const std::string&, int64_t);
  };
  const Pass passes[] = {{InProcess().countries, "geo#", UpdateOrDailyCountryGeoCount},
                         {InProcess().provinces, "geo#province#", UpdateOrDailyProvinceGeoCount}};
  // Shared by both passes, so a workflow's owner is asked for once per flush, however many places
  // and days it has counters for.
  std::unordered_map<int64_t, std::string> owners;
  for (const Pass& pass : passes) {
    // TakeAll hands over a detached vector, so adding a failed count back inside the loop neither
    // disturbs the iteration nor makes this pass see it again.
    for (const auto& [key, n] : pass.counters.TakeAll()) {
      int64_t id = 0;
      std::string day, name;
      if (!SplitKey(key, pass.prefix, &id, &day, &name)) continue;
      auto owner = owners.find(id);
      if (owner == owners.end()) owner = owners.emplace(id, GetWorkflowUserById(id)).first;
      if (!pass.write(owner->second, id, name, day, n).ok()) pass.counters.Add(key, n);
    }
  }
}

namespace {

// The "done" and "error" sums of each date; workflow_id 0: every workflow of the user.
DaySeries DailySums(const std::string& user, int64_t workflow_id, const std::vector<std::string>& dates) {
  DaySeries out;
  // Without dates both series stay empty. Otherwise each date gets an entry in both, 0 where
  // nothing was found or the database could not be reached, so a chart has no gaps.
  if (dates.empty()) return out;
  auto db = Db();
  // The workflow condition stands first in the text when present, which is why its parameter must
  // be added first below: four parameters for one workflow, three for all of the user's.
  const std::string sql = std::string("select sum(count) as cnt from daily_exec_count where ") +
                          (workflow_id != 0 ? "workflow_id=? and " : "") + "user=? and status=? and `date`=?";
  for (const std::string& date : dates) {
    // One query per status and date, so 30 dates cost 60 queries. Runs with the status "stop" have
    // rows too but appear in neither series.
    for (auto [status, series] : {std::pair{"done", &out.done}, std::pair{"error", &out.error}}) {
      std::vector<Param> params;
      if (workflow_id != 0) params.emplace_back(workflow_id);
      params.insert(params.end(), {user, std::string(status), date});
      (*series)[date] = db.ok() ? SumOrZero((*db)->QueryRow(sql, params), "cnt") : 0;
    }
  }
  return out;
}

}  // namespace

DaySeries GetDailyExecCountList(const std::string& user, int64_t workflow_id,
                                const std::vector<std::string>& dates) {
  return DailySums(user, workflow_id, dates);
}

DaySeries GetDailyTotalExecCountList(const std::string& user, const std::vector<std::string>& dates) {
  // The id 0 is the marker that drops the workflow condition, so the sums run over all rows of the
  // user.
  return DailySums(user, 0, dates);
}

std::map<std::string, int64_t> GetGeoCountryCountList(const std::string& user, int64_t workflow_id,
                                                      const std::vector<std::string>& dates) {
  std::map<std::string, int64_t> out;
  // An empty list has to end here, because "in ()" is not valid SQL in common databases.
  if (dates.empty()) return out;
  auto db = Db();
  if (!db.ok()) return out;
  std::vector<Param> params = {user, workflow_id};
  // The dates follow the user and the workflow in the order of the placeholders, one for each.
  for (const auto& d : dates) params.emplace_back(d);
  auto rows = (*db)->Query("select country, count from daily_country_count where user=? and workflow_id=? and "
                           "date in (" + InPlaceholders(dates.size()) + ")",
                           params);
  if (!rows.ok()) return out;
  // The table has a row per country and day, so counts of 3 and 4 on two of the dates become 7. A
  // country without rows in the range is absent from the map rather than 0.
  for (const auto& r : *rows) out[r.Text("country")] += r.Int("count");
  return out;
}

std::vector<std::string> GetDateRange(const std::string& start, const std::string& end) {
  std::vector<std::string> out;
  std::chrono::sys_days from, to;
  // Both ends must be given for them to be used; with only one, the default range applies.
  if (!start.empty() && !end.empty()) {
    auto a = ParseDate(start);
    auto b = ParseDate(end);
    // A malformed date or an end before the start gives an empty list, which the list functions
    // above answer with empty results. Equal dates are accepted and give one day.
    if (!a || !b || *b < *a) return out;
    from = *a;
    to = *b;
  } else {
    to = TodayDays() - std::chrono::days(1);
    // The default is the eight full days before today: on 2024-05-10 it runs from 2024-05-02 to
    // 2024-05-09. Today is left out, as its count is still growing.
    from = TodayDays() - std::chrono::days(8);
  }
  // Both ends are included. Stepping by whole days on sys_days handles month ends and leap days.
  for (auto d = from; d <= to; d += std::chrono::days(1)) out.push_back(Date(d));
  return out;
}

// Clears the in-process counters only, including counts not yet flushed; Redis keys and database
// rows are left as they are. The five are emptied one after another, so a run counted meanwhile
// may survive in some of them.
void ResetStatisticCounters() {
  InProcess().totals.Clear();
  InProcess().nodes.Clear();
  InProcess().days.Clear();
  InProcess().countries.Clear();
  InProcess().provinces.Clear();
}

}  // namespace vireon::models
