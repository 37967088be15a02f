/*
 * Keeps the node instances of workflow runs: a standard run's as rows of a database table picked
 * from its execution uid, a fast run's as objects in memory. A fast instance has fixed columns and
 * a current version, and a write builds a new version and puts it in place of the old one. A
 * version holds the node's description as text or as a record and makes the other form when it is
 * first asked for. Queue consumers pop an element, parse it, read the instance it names, and push
 * the element back when the store gave no answer. Callback functions find a row by its trigger
 * token and let one caller claim it.
 */
#include "models/app_inst.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <unordered_map>

#include "base/node_type.h"
#include "global/execution_log.h"
#include "models/app_inst_rows.h"
#include "models/decoded_instances.h"
#include "models/exec_sql.h"
#include "models/execution_internal.h"
#include "models/fast_app_inst_table.h"
#include "models/fast_budget.h"
#include "models/run_repair.h"
#include "models/run_store.h"
#include "storage/database.h"
#include "storage/model.h"
#include "storage/sharding.h"
#include "utils/cache.h"
#include "utils/expiring_cache.h"
#include "utils/logger.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"
#include "utils/snowflake.h"
#include "utils/vocabulary.h"

namespace vireon::models {

using detail::IsFast;
using detail::IsStandard;
using detail::FastAdd;
using detail::FastEntry;
using detail::FastFind;
using detail::FastPut;
using detail::FastRun;
using detail::FindFastRun;
using detail::kInvalidEngine;
using detail::UserDb;
using detail::WithTable;
using storage::Param;

namespace {

// The table follows from the uid alone, so a run's writes and its later reads meet in the same
// table only when they pass the same execution uid.
std::string Table(const std::string& execution_uid) {
  return utils::GetAppInstTableByUid(execution_uid);
}

// The whole text must be a number: "12" gives 12, while "", "12x" and a value too large for 64
// bits give 0. A caller therefore cannot tell a malformed number from a real 0.
int64_t ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::string NotFoundKey(const std::string& key) { return "key:" + key + " not found"; }

// A write of a stored instance: its new state and the description made into a version by make
// (text or record), put in place of the current one; "key:... not found" when nothing is stored.
template <class Make>
Status FastWrite(const std::string& uid, const std::string& node, int64_t index, int64_t loop,
                 const std::string& status, std::shared_ptr<FastRun> run, Make make) {
  // A caller that already holds the run passes it and saves the lookup; a null run is looked up
  // here by its uid.
  if (!run) run = FindFastRun(uid);
  FastEntry e = run ? run->Find(node, index, loop) : nullptr;
  if (!e) return Status::NotFound(NotFoundKey(FastAppInstKey(uid, node, index, loop)));
  // The trigger data stays as the instance holds it; a record keeps its definition while the
  // write leaves it as it is.
  std::shared_ptr<const FastAppInst::Version> next = make(*e->Current());
  // The new version was made from the one current a moment ago, so what make carries over (trigger
  // data, definition) comes from that version. The entry holds the instance by shared pointer,
  // which lets the run be moved away here.
  detail::FastUpdate(uid, *e, std::move(next), std::move(run));
  log::Debug("[", uid, "] update appinst runtime data ", node, " ", index, " ", status,
             " in memory ");
  return {};
}

Result<AppInst> FastGet(const std::string& uid, const std::string& node, int64_t index,
                        int64_t loop) {
  // Full() copies the fixed columns and needs the description as text, so this read may have to
  // write out the JSON. Callers that only need the record use the entry itself.
  FastEntry e = FastFind(uid, node, index, loop);
  if (!e) return Status::NotFound(NotFoundKey(FastAppInstKey(uid, node, index, loop)));
  return e->Full();
}

// SQLite keeps no statistics on these tables and takes the first usable one-column index,
// often "loop_index", "index" or "workflow_id", whose rows are nearly all alike, so a
// lookup of one instance read most of the table. A term written "+column" cannot use an
// index, which leaves "execution_uid" to the planner; MySQL chooses well by itself.
std::string ByExecution(const storage::Database& db, std::string sql) {
  if (db.dialect() != storage::Dialect::kSqlite) return sql;
  // The leading space is part of each term. It keeps " node_id=?" from matching inside a longer
  // column name, and a comparison such as "node_id!=?" is left alone. "execution_uid" must stay
  // out of this list, or no index would be left for the lookup.
  constexpr std::string_view kTerms[] = {" node_id=?", " `index`=?", " loop_index=?",
                                         " workflow_id=?"};
  std::string out;
  // Each term grows by one character, so eight spare ones cover the four terms twice. "where
  // execution_uid=? and node_id=?" becomes "where execution_uid=? and +node_id=?".
  out.reserve(sql.size() + 8);
  // Every term starts with its space: the text up to the next space is copied whole.
  for (size_t i = 0; i < sql.size();) {
    const std::string_view rest = std::string_view(sql).substr(i);
    const auto* term = std::find_if(std::begin(kTerms), std::end(kTerms),
                                    [&](std::string_view t) { return rest.starts_with(t); });
    if (term != std::end(kTerms)) {
      out.append(" +").append(term->substr(1));
      i += term->size();
      continue;
    }
    // The search starts one past i because position i is usually a space itself; starting at i
    // would find that space again and the loop would not advance. With no further space, min turns
    // npos into the end of the text.
    const size_t next = std::min(sql.find(' ', i + 1), sql.size());
    out.append(sql, i, next - i);
    i = next;
  }
  return out;
}

// A failed query passes its status on, and a query without matches gives an empty vector, so the
// two stay distinct. The rows keep the order of the query.
Result<std::vector<AppInst>> Rows(Result<std::vector<storage::Row>> rows) {
  if (!rows.ok()) return rows.status();
  std::vector<AppInst> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(AppInstFromRow(r));
  return out;
}

}  // namespace

std::string AppInst::ToStringDesc() const {
  return "AppInst(name:" + Name + ", instid:" + NodeId + ", template:" + Template +
         ", index:" + std::to_string(Index) + ")";
}

AppInst AppInstFromRow(const storage::Row& r) {
  AppInst a;
  a.Id = r.Int("id");
  a.Uid = r.Text("uid");
  a.Index = r.Int("index");
  a.LoopIndex = r.Int("loop_index");
  a.ExecutionUid = r.Text("execution_uid");
  a.WorkflowId = r.Int("workflow_id");
  a.NodeId = r.Text("node_id");
  a.Name = r.Text("name");
  a.Desc = r.Text("desc");
  a.EventGatewayInstId = r.Text("event_gateway_instid");
  a.Template = r.Text("template");
  a.User = r.Text("user");
  a.Apps = r.Text("apps");
  a.Status = r.Text("status");
  a.ExecuteIp = r.Text("execute_ip");
  a.TriggerData = r.Text("trigger_data");
  a.TriggerToken = r.Text("trigger_token");
  a.Cost = r.Int("cost");
  a.CreateAt = r.Text("create_at");
  a.UpdateAt = r.Text("update_at");
  return a;
}

// User "u", run "e1", node "n2", index 0 and loop index 3 give "appInst#u#e1#n2#0#3". The texts
// must not contain "#" themselves, because ParseAppInstElement accepts exactly six parts.
std::string FormatAppInstElement(const AppInstElement& e) {
  return "appInst#" + e.User + "#" + e.ExecutionUid + "#" + e.NodeId + "#" +
         std::to_string(e.Index) + "#" + std::to_string(e.LoopIndex);
}

namespace {

// The six "#"-separated parts of an element, in place; nullopt when there are not six.
std::optional<std::array<std::string_view, 6>> ElementParts(std::string_view element) {
  // The parts are views into the element, so they are valid only while the caller keeps that text
  // alive and unchanged.
  std::array<std::string_view, 6> parts;
  size_t n = 0;
  for (size_t start = 0;; ++n) {
    size_t pos = element.find('#', start);
    // Parts past the sixth are counted but not stored, so an overlong element is refused without
    // writing outside the array. For the last part pos is npos, and substr cuts the oversized
    // length at the end of the text.
    if (n < parts.size()) parts[n] = element.substr(start, pos - start);
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  // n is the index of the last part, not the count: "a#b" leaves the loop with n = 1, which is two
  // parts. An empty element counts as one part and is refused as well.
  if (n + 1 != parts.size()) return std::nullopt;
  return parts;
}

}  // namespace

// The first part is skipped without being compared with the prefix that FormatAppInstElement
// writes. Index and loop index go through ParseDecimal, so a malformed number becomes 0 and does
// not make the element invalid.
Result<AppInstElement> ParseAppInstElement(std::string_view element) {
  auto parts = ElementParts(element);
  if (!parts) {
    // The parts joined by ",": the element with its separators replaced.
    std::string joined(element);
    std::replace(joined.begin(), joined.end(), '#', ',');
    return Status::Error("invalid element" + joined);
  }
  // Filled where it is returned: the texts are not moved from element to result.
  Result<AppInstElement> out = AppInstElement{};
  AppInstElement& e = *out;
  const auto& p = *parts;
  e.User = p[1];
  e.ExecutionUid = p[2];
  e.NodeId = p[3];
  e.Index = ParseDecimal(p[4]);
  e.LoopIndex = ParseDecimal(p[5]);
  return out;
}

// Run "e1", node "n2", index 0 and loop index 3 give "e1#n2#0#3". The 24 extra characters are only
// a reservation for the separators and numbers; longer numbers still fit because the string grows.
std::string FastAppInstKey(std::string_view execution_uid, std::string_view node_id, int64_t index,
                           int64_t loop_index) {
  std::string k;
  k.reserve(execution_uid.size() + node_id.size() + 24);
  k.append(execution_uid).append("#").append(node_id).append("#");
  k.append(std::to_string(index)).append("#").append(std::to_string(loop_index));
  return k;
}

namespace {

// How SQLite and MySQL/MariaDB refuse a row that repeats a unique key.
bool IsUniqueKeyViolation(std::string_view message) {
  // The violation is recognised by the wording of the database's message, so a database that words
  // it differently would have its duplicates reported as ordinary errors.
  return message.find("UNIQUE constraint failed") != std::string_view::npos ||
         message.find("Duplicate entry") != std::string_view::npos;
}

}  // namespace

// Works because InsertAppInstRow puts kDuplicateAppInst at the very start of the message. Code
// that passes such a status on must not put its own text in front, or the duplicate is no longer
// recognised.
bool IsDuplicateAppInst(const Status& status) {
  return !status.ok() && status.message().starts_with(kDuplicateAppInst);
}

namespace detail {

// The database comes from the row's user and the table from its execution uid. The row's own Uid
// is ignored and a new one is generated; Cost is not written either, so the column starts at its
// default 0. Both timestamps take the same text, so a new row has equal create and update times.
Status InsertAppInstRow(const AppInst& r) {
  auto db = UserDb(r.User);
  if (!db.ok()) return db.status();
  std::string now = NowText();
  auto res = ExecRetryingDeadlock(
      **db,
      WithTable("insert into %s(uid,`user`,workflow_id,execution_uid, `index`, "
                "loop_index,node_id,`name`,`desc`,template,trigger_token,trigger_data,apps,"
                "status,execute_ip,event_gateway_instid,create_at,update_at) "
                "values(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                Table(r.ExecutionUid)),
      {utils::GenerateUid(), r.User, r.WorkflowId, r.ExecutionUid, r.Index, r.LoopIndex, r.NodeId,
       r.Name, r.Desc, r.Template, r.TriggerToken, r.TriggerData, r.Apps, r.Status, r.ExecuteIp,
       r.EventGatewayInstId, now, now});
  // The table's unique key over user, run, node, index and loop index makes the database refuse a
  // second row for one instance. That refusal gets its own prefix so that callers can treat a
  // repeated insert differently from a failed one.
  if (!res.ok() && IsUniqueKeyViolation(res.status().message())) {
    return Status::Error(std::string(kDuplicateAppInst) + res.status().message());
  }
  return res.status();
}

}  // namespace detail

// The fast branch copies the row into a new instance and reports success straight away, while the
// standard branch can fail on the database or on a duplicate. An engine name that is neither adds
// nothing and is an error.
Status AddAppInst(std::string_view engine, const AppInst& r) {
  if (IsStandard(engine)) return detail::InsertAppInstRow(r);
  if (IsFast(engine)) {
    FastAdd(std::make_shared<FastAppInst>(r));
    return {};
  }
  return Status::Error(std::string(kInvalidEngine));
}

namespace detail {

namespace {

void LogInstanceWrite(const std::string& execution_uid, const std::string& node_id, int64_t index,
                      const std::string& status, const Status& st) {
  log::Debug("[", execution_uid, "] update appinst runtime data ", node_id, " ", index, " ", status, " in db ", st);
}

}  // namespace

// Writes status, description, address and cost of one instance. Without failed_later, or on a
// database that does not defer, the write is done before the return and its status is the answer.
// Otherwise success means only that the write was handed over, and a later failure reaches the
// caller through failed_later alone. A statement that matches no row is not an error.
Status UpdateAppInstRow(const std::string& user, int64_t workflow_id, const std::string& execution_uid,
                        const std::string& node_id, int64_t index, int64_t loop_index,
                        const std::string& status, std::string node_json, int64_t cost,
                        const std::string& execute_ip, std::function<void(const Status&)> failed_later) {
  auto db = UserDb(user);
  if (!db.ok()) return db.status();
  std::string sql = ByExecution(**db, WithTable("update %s set status=?,apps=?,execute_ip=?,cost=? where "
                                               "workflow_id=? and execution_uid=? and node_id=? and `index`=? "
                                               "and loop_index=?",
                                               Table(execution_uid)));
  // The order must follow the question marks: four values to set, then the five that pick the row.
  // node_json is moved in because descriptions can be large, so it must not be read after this.
  std::vector<storage::Param> params{status,        std::move(node_json), execute_ip, cost, workflow_id,
                                     execution_uid, node_id,              index,      loop_index};
  // The deferred write may run after this call has returned, so the callback captures its own
  // copies of the names it logs and owns failed_later; references to the parameters would dangle.
  if (failed_later && (*db)->Defers()) {
    (*db)->ExecDeferred(std::move(sql), std::move(params),
                        [execution_uid, node_id, index, status, failed = std::move(failed_later)](const Status& st) {
                          LogInstanceWrite(execution_uid, node_id, index, status, st);
                          if (!st.ok()) failed(st);
                        });
    return {};
  }
  auto res = ExecRetryingDeadlock(**db, sql, params);
  LogInstanceWrite(execution_uid, node_id, index, status, res.status());
  return res.status();
}

}  // namespace detail

Status UpdateAppInst(const std::string& user, int64_t workflow_id, const std::string& execution_uid,
                     const std::string& node_id, int64_t index, int64_t loop_index,
                     const std::string& status, const std::string& node_json, int64_t cost,
                     const std::string& execute_ip, std::string_view engine) {
  if (IsStandard(engine)) {
    return detail::UpdateAppInstRow(user, workflow_id, execution_uid, node_id, index, loop_index, status,
                                    node_json, cost, execute_ip);
  }
  if (IsFast(engine)) {
    // The description arrives as text here, so the new version is a text version and is parsed
    // only if somebody asks for the record. The lambda can capture by reference because FastWrite
    // calls it before returning. The null run makes FastWrite look the run up.
    return FastWrite(execution_uid, node_id, index, loop_index, status, nullptr,
                     [&](const FastAppInst::Version& current) {
                       return std::make_shared<const FastAppInst::Version>(status, cost, execute_ip,
                                                                           current.trigger_data, node_json);
                     });
  }
  return Status::Error(std::string(kInvalidEngine));
}

// Copies the runtime into the new version; a null runtime makes a version without one. The current
// definition and its size are offered for sharing, so a write that changes only the runtime does
// not copy the node's parameters again.
Status UpdateFastAppInst(const std::string& execution_uid, const base::AppData& node,
                         const base::AppRuntimeData* runtime, const std::string& status, int64_t cost,
                         const std::string& execute_ip, std::shared_ptr<FastRun> run) {
  return FastWrite(execution_uid, node.inst_id, node.index, node.loop_index, status, std::move(run),
                   [&](const FastAppInst::Version& current) {
                     return std::make_shared<const FastAppInst::Version>(
                         status, cost, execute_ip, current.trigger_data, node,
                         runtime ? std::optional<base::AppRuntimeData>(*runtime) : std::nullopt,
                         current.Definition(), current.DefinitionBytes());
                   });
}

Status UpdateFastAppInst(const std::string& execution_uid, const base::AppData& node,
                         base::AppRuntimeData&& runtime, const std::string& status, int64_t cost,
                         const std::string& execute_ip, std::shared_ptr<const base::AppRuntimeData>* stored,
                         std::shared_ptr<FastRun> run) {
  // Taken only once the instance is found: a write that finds none leaves the caller's record whole.
  std::shared_ptr<const FastAppInst::Version> made;
  // make runs only after FastWrite has found the instance, and the runtime is moved inside it. On
  // NotFound it has not run, made is still null and the caller's runtime is intact.
  Status st = FastWrite(execution_uid, node.inst_id, node.index, node.loop_index, status, std::move(run),
                        [&](const FastAppInst::Version& current) {
                          made = std::make_shared<const FastAppInst::Version>(
                              status, cost, execute_ip, current.trigger_data, node, std::move(runtime),
                              current.Definition(), current.DefinitionBytes());
                          return made;
                        });
  // An aliasing pointer: it points at the runtime inside the version but shares ownership of the
  // whole version, so the record stays readable after a later write has replaced that version. The
  // double dereference is valid because this version was just built from a runtime. When no
  // version was made the caller gets null.
  if (stored) *stored = made ? std::shared_ptr<const base::AppRuntimeData>(made, &**made->Runtime()) : nullptr;
  return st;
}

// Cancelling takes two statements: first the status column, then the description text, which
// carries a runtime status of its own. The column comes first, so the instance already counts as
// cancelled there when the text cannot be parsed and the error is returned.
Status CancelAppInst(const std::string& execution_uid, const AppInst& r) {
  auto db = UserDb(r.User);
  if (!db.ok()) return db.status();
  std::string table = Table(execution_uid);
  auto res = (*db)->Exec(
      ByExecution(**db, WithTable("update %s set status=? where execution_uid=? and node_id=? and `index`=?", table)),
      {std::string(utils::kStatusCancel), execution_uid, r.NodeId, r.Index});
  if (!res.ok()) return res.status();
  base::AppData app;
  if (Status st = json::Unmarshal(r.Apps, &app); !st.ok()) return st;
  // A description without a runtime holds no status to change, so the column alone completes the
  // cancel.
  if (!app.runtime) return {};
  app.runtime->status = utils::kStatusCancel;
  auto text = json::Marshal(app);
  if (!text.ok()) return text.status();
  return (*db)
      ->Exec(ByExecution(**db, WithTable("update %s set apps=? where execution_uid=? and node_id=? and `index`=?",
                       table)),
             {*text, execution_uid, app.inst_id, app.index})
      .status();
}

// Both engines answer with a full AppInst. For the fast engine that includes the description as
// text, so GetFastAppInst is the cheaper read when the record is enough.
Result<AppInst> GetAppInst(const std::string& user, const std::string& execution_uid,
                           const std::string& node_id, int64_t index, int64_t loop_index,
                           std::string_view engine) {
  if (IsStandard(engine)) {
    auto db = UserDb(user);
    if (!db.ok()) return db.status();
    auto row = (*db)->QueryRow(
        ByExecution(**db, WithTable("select * from %s where execution_uid=? and node_id=? and `index`=? and "
                  "loop_index=?",
                  Table(execution_uid))),
        {execution_uid, node_id, index, loop_index});
    if (!row.ok()) return row.status();
    return AppInstFromRow(*row);
  }
  if (IsFast(engine)) {
    return FastGet(execution_uid, node_id, index, loop_index);
  }
  return Status::Error(std::string(kInvalidEngine));
}

// In the standard engine a database that cannot be opened or queried gives an empty list, the same
// answer as a node without instances. Only an unknown engine name is reported as an error.
Result<std::vector<AppInst>> GetAppInstList(const std::string& user,
                                            const std::string& execution_uid,
                                            const std::string& node_id, std::string_view engine) {
  if (IsStandard(engine)) {
    auto db = UserDb(user);
    if (!db.ok()) return std::vector<AppInst>{};
    auto rows = Rows((*db)->Query(
        ByExecution(**db, WithTable("select * from %s where execution_uid=? and node_id=? order by id asc",
                  Table(execution_uid))),
        {execution_uid, node_id}));
    return rows.ok() ? std::move(*rows) : std::vector<AppInst>{};
  }
  if (IsFast(engine)) {
    std::vector<AppInst> out;
    for (const FastEntry& e : GetFastAppInstList(execution_uid, node_id)) out.push_back(e->Full());
    return out;
  }
  return Status::Error(std::string(kInvalidEngine));
}

namespace {

// The row without the columns a write changes, which its versions hold; cleared in place, so
// that the row is moved once, into the instance.
AppInst&& FixedColumns(AppInst&& r) {
  // These five columns must already have been moved or copied into the version, because they are
  // lost here. The returned reference is to the caller's own object, which has to outlive the move
  // that follows.
  r.Status.clear();
  r.Cost = 0;
  r.ExecuteIp.clear();
  r.TriggerData.clear();
  r.Apps.clear();
  return std::move(r);
}

// The part of the size estimate that text and record versions have in common. The constructors add
// the description's share, and the copying constructor subtracts and adds this part to exchange
// one trigger data for another.
int64_t VersionBytes(const FastAppInst::Version& v) {
  return static_cast<int64_t>(sizeof(FastAppInst::Version)) + 32 + detail::TextBytes(v.status) +
         detail::TextBytes(v.execute_ip) + detail::TextBytes(v.trigger_data);
}

// The same value in the same form: a number's type and bits count, as the text writes them
// (1 and 1.0, 0.0 and -0.0 are equal to the library's comparison, not in the text).
bool SameJson(const json::Json& a, const json::Json& b) {
  // The comparison leans to "different": a false difference costs only one more copy of the
  // definition, while a false match would make a version keep the old value and lose the change.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Json::value_t::object: {
      // The containers themselves, not the library's iterators: every write compares them.
      const auto& x = a.get_ref<const json::Json::object_t&>();
      const auto& y = b.get_ref<const json::Json::object_t&>();
      if (x.size() != y.size()) return false;
      // Members are compared position by position, so keys must agree in order as well as in name.
      // The size check before it is what allows j to advance without an end test of its own.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !SameJson(i->second, j->second)) return false;
      }
      return true;
    }
    case json::Json::value_t::array: {
      const auto& x = a.get_ref<const json::Json::array_t&>();
      const auto& y = b.get_ref<const json::Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!SameJson(x[i], y[i])) return false;
      }
      return true;
    }
    case json::Json::value_t::number_float:
      // Comparing bits separates 0.0 from -0.0, and it also lets a NaN match an identical NaN,
      // which == would call different on every write.
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

// A null list and an empty one count as different although both have size 0. The numbers are
// compared by their bits, for the same reason as in SameJson.
bool SamePositions(const List<double>& a, const List<double>& b) {
  if (a.is_null() != b.is_null() || a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return false;
  }
  return true;
}

// The 16 fields are the 12 that EachDefinitionField visits plus index, loop_index, event_gateway
// and runtime, which each version keeps itself. A field added to the description stops the build
// here until it is put in one of the two groups; otherwise it would be dropped silently whenever a
// record is copied out.
static_assert(std::tuple_size_v<decltype(base::AppData::JsonFields())> == 16,
              "every field of the description is a version's definition's or its own");

// The fields of a description that the versions of an instance share (FastAppInst::Version),
// as member pointers handed to f one after the other.
template <class F>
void EachDefinitionField(F&& f) {
  using A = base::AppData;
  // This list is the single place that decides what is shared: SameDefinition and CopyDefinition
  // both walk it, so a field added here is compared and copied alike.
  f(&A::inst_id); f(&A::name); f(&A::desc); f(&A::template_); f(&A::positions); f(&A::connections);
  f(&A::parameters); f(&A::is_in_loop); f(&A::error_handler); f(&A::loop_handler); f(&A::is_ignore);
  f(&A::enable_distributed_lock);
}

// The two plain overloads win over the template below for JSON values and number lists, where ==
// would treat values as equal that are written differently as text.
bool SameField(const json::Json& a, const json::Json& b) { return SameJson(a, b); }
bool SameField(const List<double>& a, const List<double>& b) { return SamePositions(a, b); }
template <class T>
bool SameField(const T& a, const T& b) {
  return a == b;
}

bool SameDefinition(const base::AppData& a, const base::AppData& b) {
  bool same = true;
  // After the first difference the remaining fields are still visited, but the && skips their
  // comparison, so a costly parameters tree is not walked for nothing.
  EachDefinitionField([&](auto field) { same = same && SameField(a.*field, b.*field); });
  return same;
}

// Copies the shared fields only. The target's index, loop index, gateway and runtime are left as
// they were, for the caller to fill in.
void CopyDefinition(const base::AppData& from, base::AppData* to) {
  EachDefinitionField([&](auto field) { to->*field = from.*field; });
}

}  // namespace

// The text form. def_ stays null, and the other methods use that as the sign that the text is the
// source. read_ is made right here because Text() reads it without going through Made().
FastAppInst::Version::Version(std::string status, int64_t cost, std::string execute_ip,
                              std::string trigger_data, std::string text)
    : status(std::move(status)),
      cost(cost),
      execute_ip(std::move(execute_ip)),
      trigger_data(std::move(trigger_data)),
      read_(std::make_unique<Read>()) {
  read_->text = std::move(text);
  // The text enters the estimate twice, so one of 100 estimated bytes adds 200. bytes_ is fixed at
  // construction and is not raised when Made() parses the record later.
  bytes_ = VersionBytes(*this) + static_cast<int64_t>(sizeof(Read)) + 2 * detail::TextBytes(read_->text);
}

// Takes the runtime from the description itself by copying it, then continues in the constructor
// below, which accepts a runtime apart from the description.
FastAppInst::Version::Version(std::string status, int64_t cost, std::string execute_ip,
                              std::string trigger_data, const base::AppData& app,
                              std::shared_ptr<const base::AppData> shared, int64_t shared_bytes)
    : Version(std::move(status), cost, std::move(execute_ip), std::move(trigger_data), app, app.runtime,
              std::move(shared), shared_bytes) {}

FastAppInst::Version::Version(std::string status, int64_t cost, std::string execute_ip,
                              std::string trigger_data, const base::AppData& app,
                              std::optional<base::AppRuntimeData> runtime, std::shared_ptr<const base::AppData> shared,
                              int64_t shared_bytes)
    : status(std::move(status)),
      cost(cost),
      execute_ip(std::move(execute_ip)),
      trigger_data(std::move(trigger_data)),
      index_(app.index),
      loop_index_(app.loop_index),
      event_gateway_(app.event_gateway),
      runtime_(std::move(runtime)) {
  // When none of the shared fields changed, the new version points at the definition of the one
  // before and takes over its known size. A null shared, as for a first version or one following a
  // text version, leads to a fresh copy.
  if (shared && SameDefinition(*shared, app)) {
    def_ = std::move(shared);
    def_bytes_ = shared_bytes;
  } else {
    auto own = std::make_shared<base::AppData>();
    CopyDefinition(app, own.get());
    def_bytes_ = 16 + detail::ApproxBytes(*own);
    def_ = std::move(own);
  }
  // The definition's size is counted in full in each version, also when several versions point at
  // the same definition.
  bytes_ = VersionBytes(*this) + def_bytes_ + detail::TextBytes(event_gateway_) +
           (runtime_ ? detail::ApproxBytes(*runtime_) : 0);
}

// Copies a version with other trigger data. The definition is shared, not copied, and the form
// made on demand is not taken over: the new version starts with an unused once flag and makes its
// own when asked.
FastAppInst::Version::Version(const Version& from, std::string trigger_data)
    : status(from.status),
      cost(from.cost),
      execute_ip(from.execute_ip),
      trigger_data(std::move(trigger_data)),
      def_(from.def_),
      def_bytes_(from.def_bytes_),
      index_(from.index_),
      loop_index_(from.loop_index_),
      event_gateway_(from.event_gateway_),
      runtime_(from.runtime_) {
  // A text version has no definition to share, so its text must be copied. Reading it from the
  // other version needs no waiting, since a text version's text is set in its constructor and not
  // changed afterwards.
  if (!def_) {
    read_ = std::make_unique<Read>();
    read_->text = from.read_->text;
  }
  // Exchanges only the common part of the estimate: if the old trigger data counted 0 bytes and
  // the new one counts 500, the total rises by 500 and the description's share stays.
  bytes_ = from.bytes_ - VersionBytes(from) + VersionBytes(*this);
}

// Makes the missing form once, however many threads ask; the others wait for the first and then
// read the same object. For a text version it parses the text and keeps the status, so a parse
// failure is remembered and not tried again.
const FastAppInst::Version::Read& FastAppInst::Version::Made() const {
  std::call_once(once_, [this] {
    if (!def_) {
      read_->app = std::make_unique<base::AppData>();
      read_->parsed = json::Unmarshal(read_->text, read_->app.get());
      return;
    }
    // Built aside and installed as the last step: if building throws, call_once lets the next
    // caller try again and read_ is still empty. CopyTo can be used inside this block because with
    // a definition present it does not call Made(), which would wait on the same flag.
    auto made = std::make_unique<Read>();
    made->app = std::make_unique<base::AppData>();
    (void)CopyTo(made->app.get());
    read_ = std::move(made);
  });
  return *read_;
}

// Copies the description out. A record version is assembled from its parts without making the
// on-demand form, so a read that only wants a copy leaves nothing behind in the version. When the
// text of a text version does not parse, the answer is false and out is untouched.
bool FastAppInst::Version::CopyTo(base::AppData* out, Status* err) const {
  if (!def_) {
    const Read& r = Made();
    if (err) *err = r.parsed;
    if (!r.parsed.ok()) return false;
    *out = *r.app;
    return true;
  }
  // The target is reset before the copy, so an object used before keeps nothing from its earlier
  // content.
  if (err) *err = Status();
  *out = base::AppData();
  CopyDefinition(*def_, out);
  out->index = index_;
  out->loop_index = loop_index_;
  out->event_gateway = event_gateway_;
  out->runtime = runtime_;
  return true;
}

// The pointer belongs to the version and lives as long as it does; FastAppInst::App wraps it so
// that the version is held too. Null means that the text did not parse, with the reason in err.
const base::AppData* FastAppInst::Version::App(Status* err) const {
  const Read& r = Made();
  if (err) *err = r.parsed;
  return r.parsed.ok() ? r.app.get() : nullptr;
}

// There are two kinds of nothing: a null pointer says the text could not be parsed, a pointer to
// an empty optional says the instance has no runtime yet. A record version answers from its own
// field without making a full description.
const std::optional<base::AppRuntimeData>* FastAppInst::Version::Runtime(Status* err) const {
  if (def_) {
    if (err) *err = Status();
    return &runtime_;
  }
  const base::AppData* app = App(err);
  return app ? &app->runtime : nullptr;
}

// Returns a reference, so the empty string must outlive the call; the static one does. Text that
// cannot be parsed looks the same as a description with an empty template.
const std::string& FastAppInst::Version::Template() const {
  static const std::string kNone;
  if (def_) return def_->template_;
  const base::AppData* app = App();
  return app ? app->template_ : kNone;
}

const std::string& FastAppInst::Version::Text() const {
  if (!def_) return read_->text;  // a text's version holds it from the start
  // read_ of a record version is null until Made() has run, so this call must come before it is
  // dereferenced. Writing out the JSON has its own flag, so callers that want only the record do
  // not pay for the text.
  Made();
  Read& made = *read_;
  std::call_once(made.text_once, [&made] { made.text = json::Dump(*made.app); });
  return made.text;
}

// The size is computed from fixed_, which is already filled and cleared at that point. This relies
// on fixed_ being declared before fixed_bytes_, since members are initialised in the order of
// their declaration.
FastAppInst::FastAppInst(AppInst&& r, std::shared_ptr<const Version> v)
    : fixed_(FixedColumns(std::move(r))),
      fixed_bytes_(static_cast<int64_t>(sizeof(FastAppInst)) + 32 + detail::ApproxBytes(fixed_)),
      current_(std::move(v)) {}

// std::move(r) only binds a reference for the constructor above, so nothing is lost by naming r
// again in the second argument. The single fields are moved into the version while the arguments
// are evaluated, and only then does FixedColumns clear them and move the rest.
FastAppInst::FastAppInst(AppInst r)
    : FastAppInst(std::move(r), std::make_shared<const Version>(std::move(r.Status), r.Cost, std::move(r.ExecuteIp),
                                                                std::move(r.TriggerData), std::move(r.Apps))) {}

FastAppInst::FastAppInst(AppInst r, const base::AppData& app, std::shared_ptr<const base::AppData> shared,
                         int64_t shared_bytes)
    : FastAppInst(std::move(r), std::make_shared<const Version>(std::move(r.Status), r.Cost, std::move(r.ExecuteIp),
                                                                std::move(r.TriggerData), app, std::move(shared),
                                                                shared_bytes)) {}

// The result shares ownership of the version, so it stays readable when a write replaces the
// current version meanwhile. It shows the state at the time of the call and does not follow later
// writes.
std::shared_ptr<const base::AppData> FastAppInst::App(Status* err) const {
  std::shared_ptr<const Version> v = Current();
  const base::AppData* app = v->App(err);
  return app ? std::shared_ptr<const base::AppData>(std::move(v), app) : nullptr;
}

AppInst FastAppInst::Full() const {
  // The current version is fetched once and used for all five columns, so status, cost and
  // description belong together even when another thread writes in between.
  std::shared_ptr<const Version> v = Current();
  AppInst a = fixed_;
  a.Status = v->status;
  a.Cost = v->cost;
  a.ExecuteIp = v->execute_ip;
  a.TriggerData = v->trigger_data;
  a.Apps = v->Text();
  return a;
}

std::shared_ptr<const FastAppInst> GetFastAppInst(const std::string& execution_uid,
                                                  const std::string& node_id, int64_t index,
                                                  int64_t loop_index) {
  return FastFind(execution_uid, node_id, index, loop_index);
}

// When the run is not in memory the answer is one null entry per requested node, not an empty
// vector, so a caller can still walk nodes and result side by side.
std::vector<std::shared_ptr<const FastAppInst>> GetFastAppInsts(
    const std::string& execution_uid, const std::vector<const base::AppData*>& nodes) {
  auto run = FindFastRun(execution_uid);
  return run ? run->FindAll(nodes) : std::vector<FastEntry>(nodes.size());
}

std::unordered_map<std::string, std::vector<std::shared_ptr<const FastAppInst>>> GetFastAppInstLists(
    const std::string& execution_uid) {
  auto run = FindFastRun(execution_uid);
  return run ? run->Lists() : std::unordered_map<std::string, std::vector<FastEntry>>{};
}

std::vector<std::shared_ptr<const FastAppInst>> GetFastAppInstList(const std::string& execution_uid,
                                                                   const std::string& node_id) {
  auto run = FindFastRun(execution_uid);
  return run ? run->List(node_id) : std::vector<FastEntry>{};
}

// One query fetches the whole run, and ordering by id keeps each node's rows in the order they
// were inserted. A node without rows has no entry in the map; a run without rows gives an empty
// map, not an error.
Result<RunInstanceRows> GetAppInstListsOfExecution(const std::string& user, const std::string& execution_uid) {
  auto db = UserDb(user);
  if (!db.ok()) return db.status();
  auto rows = Rows((*db)->Query(
      WithTable("select * from %s where execution_uid=? order by id asc", Table(execution_uid)),
      {execution_uid}));
  if (!rows.ok()) return rows.status();
  RunInstanceRows by_node;
  // The key is read and its list found before push_back moves the row away, so a.NodeId is still
  // intact when it is used.
  for (auto& a : *rows) by_node[a.NodeId].push_back(std::move(a));
  return by_node;
}

namespace {

// The description of an instance's row read.
Status AppDataOfRow(const AppInst& rec, const std::string& execution_uid, const std::string& node_id,
                    int64_t index, int64_t loop_index, std::string_view engine, base::AppData& app,
                    std::string& event_gateway_inst_id) {
  // Set before the text is decoded, so the gateway id reaches the caller even when the description
  // turns out to be unreadable.
  event_gateway_inst_id = rec.EventGatewayInstId;
  // A standard row's text is read through the decoded descriptions (decoded_instances.h): the
  // one this process wrote, or parsed here for the job's read of the run that follows.
  Status st;
  if (IsStandard(engine)) {
    auto decoded = detail::DecodeInstance(execution_uid, node_id, index, loop_index, rec.Apps, true);
    if (decoded.ok()) {
      app = **decoded;
    } else {
      st = decoded.status();
    }
  } else {
    st = json::Unmarshal(rec.Apps, &app);
  }
  if (!st.ok()) {
    log::Error("GetAppData=>get execution(", execution_uid,
               ") in db success, but unmarshal error(", st.message(), "), try to fetch in db");
    return st;
  }
  // The row's column wins over the gateway written in the description's text.
  app.event_gateway = rec.EventGatewayInstId;
  return {};
}

// GetAppData's read, into a result the caller holds: the queue's reader fills its instance in
// place instead of moving a whole description from result to result.
Status ReadAppData(const std::string& user, const std::string& execution_uid, const std::string& node_id,
                   int64_t index, int64_t loop_index, std::string_view engine, base::AppData& app,
                   std::string& event_gateway_inst_id, bool& unanswered) {
  // Starts as the error for an unknown engine, which is what remains when neither branch below
  // applies.
  Result<AppInst> rec = Status::Error(std::string(kInvalidEngine));
  if (IsStandard(engine)) {
    auto db = UserDb(user);
    if (!db.ok()) {
      unanswered = true;
      return db.status();
    }
    auto row = (*db)->QueryRow(
        ByExecution(**db, WithTable("select * from %s where execution_uid=? and node_id=? and `index`=? and "
                  "loop_index=? limit 1",
                  Table(execution_uid))),
        {execution_uid, node_id, index, loop_index});
    rec = row.ok() ? Result<AppInst>(AppInstFromRow(*row)) : Result<AppInst>(row.status());
    unanswered = !row.ok() && !row.status().IsNotFound();
  } else if (IsFast(engine)) {
    FastEntry e = FastFind(execution_uid, node_id, index, loop_index);
    // The quick way for a fast run: the record is copied straight into the caller's object, with
    // no JSON text written or parsed. It fails when the instance is missing or its text does not
    // parse.
    if (e && e->Current()->CopyTo(&app)) {
      log::Debug("[", execution_uid, "] get appinst(", node_id, "-", index, "-", loop_index,
                 ") from memroy success");
      event_gateway_inst_id = e->Fixed().EventGatewayInstId;
      app.event_gateway = e->Fixed().EventGatewayInstId;
      return {};
    }
    // Reached when the direct copy did not work. A missing instance gets its NotFound text here,
    // and an instance with unreadable text goes on to AppDataOfRow, which logs and returns the
    // parse error.
    rec = FastGet(execution_uid, node_id, index, loop_index);
    if (rec.ok()) {
      log::Debug("[", execution_uid, "] get appinst(", node_id, "-", index, "-", loop_index,
                 ") from memroy success");
    }
  }
  if (!rec.ok()) return rec.status();
  return AppDataOfRow(*rec, execution_uid, node_id, index, loop_index, engine, app, event_gateway_inst_id);
}

}  // namespace

// The status is kept beside the data, not instead of it: the gateway id and unanswered can be set
// although the read failed, while the description is complete only when the status is ok.
AppDataResult GetAppData(const std::string& user, const std::string& execution_uid,
                         const std::string& node_id, int64_t index, int64_t loop_index,
                         std::string_view engine) {
  AppDataResult out;
  out.status = ReadAppData(user, execution_uid, node_id, index, loop_index, engine, out.app,
                           out.event_gateway_inst_id, out.unanswered);
  return out;
}

// Takes one element off a queue and parses it. An empty queue is NotFound with the Redis nil text
// in both engines, and a stopped wait is the error "stopped", so a consumer can tell these apart
// from a failing queue.
Result<AppInstElement> PopAppInstQueue(std::string_view queue, std::string_view cmd,
                                       std::string_view engine, std::stop_token stop, utils::Lease* lease) {
  std::string key = utils::QueueId(engine, queue);
  bool redis = detail::RedisInUse() && IsStandard(engine);
  std::string command(cmd);
  // Only with Redis may the command come in lower case; otherwise "blpop" fails the comparisons
  // below. The cast to unsigned char is needed because toupper is undefined for negative values.
  if (redis) {
    for (auto& c : command) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  Result<std::optional<std::string>> got = Status::Error("invalid pop cmd");
  if (command == "BLPOP") {
    got = utils::BLPopQueue(queue, engine, 0, stop, lease);
    // An element that arrived just as the stop was requested is still handed on: it has already
    // left the queue, and returning "stopped" would lose it.
    if (stop.stop_requested() && !(got.ok() && *got)) return Status::Error("stopped");
  } else if (command == "LPOP") {
    got = utils::LPopQueue(queue, engine);
    if (got.ok() && !*got) return Status::NotFound(std::string(utils::kRedisNil));
  } else {
    log::Error("PopAppInstQueue=>invalid cmd", command);
    return Status::Error("invalid pop cmd");
  }
  if (!got.ok()) {
    log::Error("PopAppInstQueue=>", command, key, "error:", got.status().message());
    return got.status();
  }
  // Only BLPOP gets here without an element, since LPOP has already returned for an empty queue. A
  // blocking pop that ends with nothing is unusual enough for a warning.
  if (!*got) {
    log::Warn("PopAppInstQueue=>", command, key, "nil return");
    return Status::NotFound(std::string(utils::kRedisNil));
  }
  auto e = ParseAppInstElement(**got);
  if (!e.ok()) log::Error("PopAppInstQueue=>", command, key, "error", e.status().message());
  return e;
}

namespace {

// A standard instance with its run's rows: the instance is the row of the run's that it names,
// a missing one NotFound as the instance's own read answers it.
Status ReadStandardTodo(const AppInstElement& e, TodoAppInst& t, bool& unanswered) {
  // Reads all rows of the run with one query and picks the wanted one from them, so the job that
  // follows has the run's rows without asking again.
  auto rows = GetAppInstListsOfExecution(e.User, e.ExecutionUid);
  if (!rows.ok()) {
    // A run without rows is a successful, empty read, so a failure here means that the database
    // did not answer, and the element may be put back.
    unanswered = true;
    return rows.status();
  }
  const AppInst* row = nullptr;
  if (auto it = rows->find(e.NodeId); it != rows->end()) {
    for (const AppInst& a : it->second) {
      if (a.Index == e.Index && a.LoopIndex == e.LoopIndex) {
        row = &a;
        break;
      }
    }
  }
  if (!row) return Status::NotFound();
  Status st = AppDataOfRow(*row, e.ExecutionUid, e.NodeId, e.Index, e.LoopIndex, utils::kEngineStandard, t.app,
                           t.event_gateway_inst_id);
  // row points into *rows, so the rows may be moved on only after the description has been taken
  // from it. On failure they are simply dropped.
  if (st.ok()) t.rows = std::move(*rows);
  return st;
}

Result<TodoAppInst> TodoAppInstOf(std::string_view engine, Result<AppInstElement> read) {
  // One result, filled where it is and returned as it is (every return names it, so it is
  // made in the caller's place): the description is not moved on, the element's texts are
  // moved in.
  Result<TodoAppInst> todo = read.ok()
                                 ? Result<TodoAppInst>(TodoAppInst{std::move(*read), {}, {}, {}})
                                 : Result<TodoAppInst>(read.status());
  if (!todo.ok()) return todo;
  TodoAppInst& t = *todo;
  const AppInstElement& e = t.element;
  bool unanswered = false;
  // An unknown engine takes the second branch, where ReadAppData refuses it with unanswered still
  // false, so such an element is not pushed back.
  Status st = IsStandard(engine) ? ReadStandardTodo(e, t, unanswered)
                                 : ReadAppData(e.User, e.ExecutionUid, e.NodeId, e.Index, e.LoopIndex,
                                               engine, t.app, t.event_gateway_inst_id, unanswered);
  if (!st.ok()) {
    // Taken off its queue, an instance that exists is not dropped because the store failed to
    // answer: it goes back, still counted as queued (the consumer pauses after the error).
    if (unanswered) {
      // The element is rebuilt from its parsed parts, so a number that was malformed in the
      // original text goes back as 0.
      Status back = utils::PushRunElement(FormatAppInstElement(e), kAppInstQueue, engine);
      global::WorkflowWarn(e.ExecutionUid, "re-queue unread node instance " + e.NodeId +
                                                ", err:" + (back.ok() ? std::string("<nil>") : back.message()));
      // When the element cannot be put back either, no queue holds the instance any more; the run
      // is then passed to NoteUnstoredRun with the reason.
      if (!back.ok()) NoteUnstoredRun(e.User, e.ExecutionUid, engine, "re-queue: " + back.message());
    }
    todo = st;
    return todo;
  }
  // The element's loop index replaces the one in the description, so the job works on the instance
  // it was queued for, whatever the stored text says.
  t.app.loop_index = e.LoopIndex;
  t.app.event_gateway = t.event_gateway_inst_id;
  return todo;
}

}  // namespace

Result<TodoAppInst> GetTodoAppInst(std::string_view engine, std::stop_token stop, utils::Lease* lease) {
  return TodoAppInstOf(engine, PopAppInstQueue(kAppInstQueue, "BLPOP", engine, stop, lease));
}

// For an element the caller has already taken off the queue. It gets the same treatment as a
// popped one, including the way back to the queue when the store does not answer.
Result<TodoAppInst> ReadTodoAppInst(std::string_view engine, std::string_view element) {
  return TodoAppInstOf(engine, ParseAppInstElement(element));
}

// Answers false whenever something cannot be resolved: a malformed element, a run or instance not
// in memory, or a node type that is not known. A true answer therefore needs a fast instance found
// here whose type is marked quick.
bool IsQuickFastInstance(std::string_view element) {
  // Asked of every element before its read: the run is looked up by the element's own text.
  auto parts = ElementParts(element);
  if (!parts) return false;
  const auto& p = *parts;
  std::shared_ptr<FastRun> run = FindFastRun(p[2]);
  FastEntry f =
      run ? run->Find(std::string(p[3]), ParseDecimal(p[4]), ParseDecimal(p[5])) : nullptr;
  // Template() returns a reference into the version, and the temporary pointer from Current()
  // keeps that version alive until FindNodeType has returned. Storing the reference for later use
  // would not.
  const base::NodeType* type = f ? base::FindNodeType(f->Current()->Template()) : nullptr;
  return type && type->quick;
}

// The asking node is excluded with all its indexes, so what remains are the other nodes behind the
// same gateway that are still queued or running.
Result<std::vector<AppInst>> GetAppInstWithSameEventGatewayInDoingStatus(
    const std::string& user, const std::string& execution_uid, const std::string& gateway_id,
    const std::string& node_id) {
  auto db = UserDb(user);
  if (!db.ok()) return db.status();
  return Rows((*db)->Query(
      WithTable("select * from %s where execution_uid=? and node_id!=? and "
                "event_gateway_instid=? and status  in (?,?)",
                Table(execution_uid)),
      {execution_uid, node_id, gateway_id, std::string(utils::kStatusDoing),
       std::string(utils::kStatusTodo)}));
}

// The first token stays: the condition trigger_token='' makes a second call match no row, and it
// still reports success. A caller that needs the token in force reads it back with
// GetAppInstTriggerToken.
Status SetAppInstTriggerToken(const std::string& user, const std::string& execution_uid,
                              const std::string& node_id, int64_t index, const std::string& token) {
  auto db = UserDb(user);
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec(ByExecution(**db, WithTable("update %s set trigger_token=? where execution_uid=? and node_id=? and "
                       "`index`=? and trigger_token='';",
                       Table(execution_uid))),
             {token, execution_uid, node_id, index})
      .status();
}

Result<std::string> GetAppInstTriggerToken(const std::string& user, const std::string& execution_uid,
                                           const std::string& node_id, int64_t index) {
  auto db = UserDb(user);
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(ByExecution(**db, WithTable("select trigger_token from %s where execution_uid=? and "
                                       "node_id=? and `index`=?;",
                                       Table(execution_uid))),
                             {execution_uid, node_id, index});
  if (!row.ok()) return row.status();
  return row->Text("trigger_token");
}

Result<std::string> GetAppInstTriggerData(const std::string& user, const std::string& execution_uid,
                                          const std::string& node_id, int64_t index,
                                          int64_t loop_index) {
  auto db = UserDb(user);
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(ByExecution(**db, WithTable("select trigger_data from %s where execution_uid=? and "
                                       "node_id=? and `index`=? and loop_index=?",
                                       Table(execution_uid))),
                             {execution_uid, node_id, index, loop_index});
  if (!row.ok()) return row.status();
  return row->Text("trigger_data");
}

Status SetTriggerData(const std::string& user, const std::string& data,
                      const std::string& execution_uid, const std::string& node_id, int64_t index) {
  auto db = UserDb(user);
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec(ByExecution(**db, WithTable("update %s set trigger_data=? where execution_uid=? and node_id=? and "
                       "`index`=?",
                       Table(execution_uid))),
             {data, execution_uid, node_id, index})
      .status();
}

namespace {

// Replaces only the trigger data. The new version is copied from the current one, so status, cost
// and runtime stay and the definition is shared.
Status SetFastTriggerData(const std::string& data, const std::string& execution_uid,
                          const std::string& node_id, int64_t index, int64_t loop_index) {
  auto run = FindFastRun(execution_uid);
  FastEntry e = run ? run->Find(node_id, index, loop_index) : nullptr;
  if (!e) return Status::NotFound("node instance " + node_id + " of " + execution_uid + " not found");
  detail::LogFastAdd(e->Fixed());
  detail::FastUpdate(execution_uid, *e, std::make_shared<const FastAppInst::Version>(*e->Current(), data),
                     std::move(run));
  return {};
}

}  // namespace

// Without a loop index the engines differ in reach: the database statement does not name
// loop_index and covers each loop row of that index, while the fast engine writes the instance of
// loop 0.
Status SetTriggerData(const std::string& user, const std::string& data,
                      const std::string& execution_uid, const std::string& node_id, int64_t index,
                      std::string_view engine) {
  if (!IsFast(engine)) return SetTriggerData(user, data, execution_uid, node_id, index);
  return SetFastTriggerData(data, execution_uid, node_id, index, 0);
}

// Writes exactly one loop's instance. An engine name other than the fast one goes to the database
// and is not refused.
Status SetTriggerData(const std::string& user, const std::string& data,
                      const std::string& execution_uid, const std::string& node_id, int64_t index,
                      int64_t loop_index, std::string_view engine) {
  if (IsFast(engine)) return SetFastTriggerData(data, execution_uid, node_id, index, loop_index);
  auto db = UserDb(user);
  if (!db.ok()) return db.status();
  auto r = (*db)->Exec(ByExecution(**db, WithTable("update %s set trigger_data=? where execution_uid=? and "
                                                   "node_id=? and `index`=? and loop_index=?",
                                                   Table(execution_uid))),
                       {data, execution_uid, node_id, index, loop_index});
  return r.status();
}

// The first data stays, since a row whose data is already filled no longer matches; success does
// not tell whether a row was written. The condition finds new rows because InsertAppInstRow stores
// an empty text and not NULL, which '' would not match. Only the token is known here, so the table
// comes from GetAppInstTable() and not from a run's uid.
Status SetAppInstTriggerData(const std::string& user, const std::string& token,
                             const std::string& data) {
  auto db = UserDb(user);
  if (!db.ok()) return db.status();
  return (*db)
      ->Exec(WithTable("update %s set trigger_data=? where trigger_token=? and trigger_data=''",
                       utils::GetAppInstTable()),
             {data, token})
      .status();
}

// Several rows may carry one token; the highest id, and so the row inserted last, is taken.
Result<AppInst> GetLatestAppInstByTriggerToken(const std::string& user, const std::string& token) {
  auto db = UserDb(user);
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(
      WithTable("select * from %s where trigger_token=? order by id desc limit 1",
                utils::GetAppInstTable()),
      {token});
  if (!row.ok()) return row.status();
  return AppInstFromRow(*row);
}

namespace {

// The week table a callback id names: ISO year and week, then 26 random hexadecimal digits.
Result<std::string> CallbackTable(const std::string& token) {
  const std::string plain = utils::GetAppInstTable();
  if (plain == "app_inst") return plain;  // split tables off
  constexpr size_t kRandom = 26;
  // A token has 31 or 32 characters, which leaves 5 or 6 for the year and week in front. A
  // 32-character token starting with "202607" leads to app_inst_202607, a 31-character one
  // starting with "20267" to app_inst_20267.
  if (token.size() < kRandom + 5 || token.size() > kRandom + 6) return Status::NotFound("not found");
  std::string week = token.substr(0, token.size() - kRandom);
  // The week becomes part of a table name, which cannot be bound as a statement parameter, so
  // anything but digits is turned away as not found.
  for (char ch : week) {
    if (ch < '0' || ch > '9') return Status::NotFound("not found");
  }
  return "app_inst_" + week;
}

// Set once: the first caller answers true, here and on every node sharing Redis.
Result<bool> ClaimOnce(const std::string& key, int64_t seconds) {
  if (auto pool = utils::RdsPool()) {
    // NX sets the key only if it is absent, so exactly one caller gets a reply that is not nil. EX
    // lets the claim lapse after the given seconds, after which the same key can be claimed again.
    auto r = pool->Borrow().Command({"SET", key, "1", "NX", "EX", std::to_string(seconds)});
    if (!r.ok()) return r.status();
    // An error reply is not nil either, so it must be sorted out before the last test or it would
    // count as a successful claim.
    if (r->type == utils::RedisReply::Type::kError) return Status::Error(r->str);
    return !r->IsNil();
  }
  // Without Redis the process's own cache decides: the function runs only when the key is absent,
  // and the flag shows whether it was this call that ran it. Such a claim is not seen by other
  // processes.
  bool made = false;
  utils::CacheDB().GetOrCreate<int64_t>(key, seconds, [&] {
    made = true;
    return int64_t{1};
  });
  return made;
}

}  // namespace

Result<CallbackInst> FindCallbackInst(const std::string& user, const std::string& token) {
  auto table = CallbackTable(token);
  if (!table.ok()) return table.status();
  // The token names a week but no database, so each shard that can be opened is searched in turn.
  // The user's own database is asked only when there is none.
  std::vector<storage::Database*> dbs;
  for (const auto& shard : storage::GetAllShardingDSNCache()) {
    if (storage::Database* d = storage::GetDatabase(shard.Name)) dbs.push_back(d);
  }
  if (dbs.empty()) {
    auto db = UserDb(user);
    if (!db.ok()) return db.status();
    dbs.push_back(*db);
  }
  for (storage::Database* db : dbs) {
    auto row = db->QueryRow(WithTable("select * from %s where trigger_token=? order by id desc limit 1", *table),
                            {token});
    if (row.ok()) return CallbackInst{AppInstFromRow(*row), db, *table};
    // The search ends at the first shard that fails to answer. Going on could end in "no row
    // found" although the silent shard holds the row.
    if (!row.status().IsNotFound()) return row.status();
  }
  return Status::NotFound("no row found");
}

// The claim is taken before the data is written, so of several calls with one token only the first
// gets as far as the update. False means that the callback was used before; an error means that
// this could not be decided or written.
Result<bool> StoreCallbackData(const CallbackInst& c, const std::string& data) {
  // 7 * 86400 is 604800 seconds, so the claim is remembered for seven days.
  constexpr int64_t kClaimSeconds = 7 * 86400;
  auto claimed = ClaimOnce("callback#claim#" + c.inst.TriggerToken, kClaimSeconds);
  if (!claimed.ok()) return claimed.status();
  if (!*claimed) return false;
  // A callback without data is accepted through the claim alone, and the row stays as it is.
  if (data.empty()) return true;
  auto r = c.db->Exec(WithTable("update %s set trigger_data=? where id=? and trigger_data=''", c.table),
                      {data, c.inst.Id});
  if (!r.ok()) return r.status();
  // Zero affected rows means that the instance already had trigger data from elsewhere, so the
  // callback is answered as used although its claim succeeded.
  return r->affected_rows == 1;
}

namespace detail {

Result<AppInst> LastAppInstRow(const std::string& user, int64_t workflow_id, const std::string& execution_uid,
                               const std::string& node_id) {
  auto db = UserDb(user);
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow(ByExecution(**db, WithTable("select * from %s where workflow_id=? and execution_uid=? "
                                                         "and node_id=? order by id desc limit 1",
                                                         Table(execution_uid))),
                             {workflow_id, execution_uid, node_id});
  if (!row.ok()) return row.status();
  return AppInstFromRow(*row);
}

// Counts the rows of one node and index over all loop indexes. A database that fails also gives 0,
// so 0 does not prove that there are no rows.
int64_t CountAppInstRows(const std::string& user, const std::string& execution_uid, const std::string& node_id,
                         int64_t index) {
  auto db = UserDb(user);
  if (!db.ok()) return 0;
  auto row = (*db)->QueryRow(ByExecution(**db, WithTable("select count(*) as cnt from %s where execution_uid=? and "
                                                         "node_id=? and `index`=?",
                                                         Table(execution_uid))),
                             {execution_uid, node_id, index});
  return row.ok() ? row->Int("cnt") : 0;
}

}  // namespace detail

namespace {

// The run as its store's readers of instances need it.
ExecutionRuntime RunOfInstances(const std::string& user, int64_t workflow_id, const std::string& execution_uid) {
  // Only user, workflow and uid are filled in; the other fields keep their defaults, so the run
  // stores must not rely on them in the calls below.
  ExecutionRuntime run;
  run.User = user;
  run.WorkflowId = workflow_id;
  run.Uid = execution_uid;
  return run;
}

}  // namespace

Result<AppInst> GetLastIndexByAppInst(const std::string& user, int64_t workflow_id,
                                      const std::string& execution_uid, const std::string& node_id,
                                      std::string_view engine) {
  // The engine is checked before RunStoreFor is asked, so an unknown name comes back as an error
  // and no store is picked for it.
  if (!IsStandard(engine) && !IsFast(engine)) return Status::Error(std::string(kInvalidEngine));
  return RunStoreFor(engine).LastIndex(RunOfInstances(user, workflow_id, execution_uid), node_id);
}

int64_t GetLoopAppInstCount(const std::string& user, const std::string& execution_uid,
                            const std::string& node_id, int64_t index, std::string_view engine) {
  // The caller gives no workflow id, so the run carries 0 there; counting goes by run, node and
  // index.
  return RunStoreFor(engine).LoopCount(RunOfInstances(user, 0, execution_uid), node_id, index);
}

// Counts across all runs of a workflow, in the table named app_inst itself. A failed query also
// answers 0.
int64_t GetAppInstCountByStatus(const std::string& user, int64_t workflow_id,
                                const std::string& node_id, const std::string& status) {
  auto db = UserDb(user);
  if (!db.ok()) return 0;
  auto row = (*db)->QueryRow(
      "select count(*) as cnt from app_inst where workflow_id=? and node_id=? and status=?",
      {workflow_id, node_id, status});
  return row.ok() ? row->Int("cnt") : 0;
}

// Averages finished instances only, and cost>=0 leaves out rows with a negative cost, which would
// pull the average down. A failed query answers 0, as an average of zero would.
double GetAppInstAvgCostByStatus(const std::string& user, int64_t workflow_id,
                                 const std::string& node_id) {
  auto db = UserDb(user);
  if (!db.ok()) return 0;
  auto row = (*db)->QueryRow(
      "select avg(cost) as cnt from app_inst where workflow_id=? and node_id=? and status=? and "
      "cost>=0",
      {workflow_id, node_id, std::string(utils::kStatusDone)});
  return row.ok() ? row->Get("cnt").Double() : 0;
}

// Minimum, maximum and average, in this order. The cast cuts off the fraction: costs of 10 and 15
// average 12.5 and are returned as 12.
std::tuple<int64_t, int64_t, int64_t> GetAppInstCostInfo(const std::string& user,
                                                         int64_t workflow_id,
                                                         const std::string& node_id) {
  auto db = UserDb(user);
  if (!db.ok()) return {0, 0, 0};
  auto row = (*db)->QueryRow(
      "select min(cost) as cnt1,max(cost) as cnt2,  avg(cost) as cnt3 from app_inst where "
      "workflow_id=? and node_id=? and status=? and cost>=0",
      {workflow_id, node_id, std::string(utils::kStatusDone)});
  if (!row.ok()) return {0, 0, 0};
  return {static_cast<int64_t>(row->Get("cnt1").Double()),
          static_cast<int64_t>(row->Get("cnt2").Double()),
          static_cast<int64_t>(row->Get("cnt3").Double())};
}

std::tuple<int64_t, int64_t, int64_t> GetAppInstStatusInfo(const std::string& user,
                                                           int64_t workflow_id,
                                                           const std::string& node_id) {
  auto db = UserDb(user);
  if (!db.ok()) return {0, 0, 0};
  auto rows = (*db)->Query(
      "select count(*) as cnt,status from app_inst where workflow_id=? and node_id=? group by "
      "status",
      {workflow_id, node_id});
  int64_t running = 0, done = 0, error = 0;
  if (!rows.ok()) return {0, 0, 0};
  for (const auto& r : *rows) {
    std::string s = r.Text("status");
    if (s == utils::kStatusTodo || s == utils::kStatusDoing) running += r.Int("cnt");
    if (s == utils::kStatusDone) done += r.Int("cnt");
    if (s == utils::kStatusError) error += r.Int("cnt");
  }
  return {running, done, error};
}

// The unique key at the end is what InsertAppInstRow relies on to detect a repeated instance;
// without it a second insert would succeed and an instance could have two rows. The default of
// cost matters too, since the insert does not name that column.
Status RegisterAppInstModels() {
  using namespace storage;  // NOLINT: the column helpers
  return RegisterModel(Model(
      "app_inst",
      {BigInt("id").AutoIncrement(), Varchar("uid", 32).Default(""), Int("index").Default("0"),
       Int("loop_index").Default("0"), Varchar("execution_uid", 32).Default(""),
       BigInt("workflow_id").Default("0"), Varchar("node_id", 32).Default(""),
       Varchar("name", 200).Default(""), Varchar("desc", 500).Default(""),
       Varchar("event_gateway_instid", 50).Default(""), Varchar("template", 100).Default(""),
       Varchar("user", 100).Default(""), MediumText("apps").Null(),
       Varchar("status", 32).Default(""), Varchar("execute_ip", 32).Default(""),
       MediumText("trigger_data").Null(), Varchar("trigger_token", 50).Default(""),
       BigInt("cost").Default("0"), Timestamp("create_at").AutoNowAdd(),
       Timestamp("update_at").AutoNowAdd().AutoNow()},
      {Key({"uid"}), Key({"index"}), Key({"loop_index"}), Key({"execution_uid"}),
       Key({"workflow_id"}), Key({"node_id"}), Key({"template"}),
       UniqueKey("app_inst_uniq", {"user", "execution_uid", "node_id", "index", "loop_index"})}));
}

}  // namespace vireon::models
