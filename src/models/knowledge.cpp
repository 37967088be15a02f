/*
 * Stores and reads the rows of the knowledge table, with each operation fetching the database
 * handle first and giving up when there is none. Reads share one column list and one row
 * converter, so a new column has to be added to both as well as to the table model, the insert and
 * the update. Single-row calls report errors as a status, while the list and delete calls answer
 * with whatever they obtained.
 */
#include "models/knowledge.h"

#include <limits>

#include "models/store_common.h"
#include "storage/model.h"
#include "utils/logger.h"

namespace vireon::models {
namespace {

using storage::Param;

// Has to contain every name that KnowledgeFromRow reads, since the converter looks values up by
// column name.
constexpr const char* kKnowledgeColumns =
    "id, user, name, collection_name, file_id, sep, chunk_size, chunk_overlap, topk, score_threshold, db_server, db, "
    "llm_server, llm_model, create_at, update_at";

Knowledge KnowledgeFromRow(const storage::Row& r) {
  Knowledge k;
  k.Id = r.Int("id");
  k.User = r.Text("user");
  k.Name = r.Text("name");
  k.CollectionName = r.Text("collection_name");
  k.FileId = r.Text("file_id");
  k.Sep = r.Text("sep");
  k.ChunkSize = r.Int("chunk_size");
  k.ChunkOverlap = r.Int("chunk_overlap");
  k.TopK = r.Int("topk");
  k.ScoreThreshold = r.Get("score_threshold").Double();
  k.DbServer = r.Text("db_server");
  k.Db = r.Text("db");
  k.LlmServer = r.Text("llm_server");
  k.LlmModel = r.Text("llm_model");
  k.CreateAt = r.Text("create_at");
  k.UpdateAt = r.Text("update_at");
  return k;
}

}  // namespace

Status RegisterKnowledgeModels() {
  using namespace storage;
  // The numeric defaults (500, 50, 3 and 0.5) equal those of the Knowledge struct, so a row
  // inserted without these columns reads like a default object. Change them together.
  return RegisterModel(Model(
      "knowledge",
      {BigInt("id").AutoIncrement(), Varchar("user", 100).Default(""), Varchar("name", 200).Default(""),
       Varchar("collection_name", 200).Default(""), Varchar("file_id", 200).Default(""),
       Varchar("sep", 125).Default(""), Int("chunk_size").Default("500"), Int("chunk_overlap").Default("50"),
       Int("topk").Default("3"), Double("score_threshold").Default("0.5"), Text("db_server").Default(""), Text("db").Default(""),
       Text("llm_server").Default(""), Text("llm_model").Default(""), Timestamp("create_at").AutoNowAdd(), Timestamp("update_at").AutoNow()},
      {}));
}

Result<int64_t> AddKnowledge(const Knowledge& k) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // Taken once so that a new row starts with equal creation and update times.
  std::string now = NowText();
  auto r = (*db)->Exec(
      "INSERT INTO knowledge (user, name, collection_name, file_id, sep, chunk_size, chunk_overlap, topk, "
      "score_threshold, db_server, db, llm_server, llm_model, create_at, update_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {k.User, k.Name, k.CollectionName, k.FileId, k.Sep, k.ChunkSize, k.ChunkOverlap, k.TopK, k.ScoreThreshold,
       k.DbServer, k.Db, k.LlmServer, k.LlmModel, now, now});
  if (!r.ok()) return r.status();
  return r->last_insert_id;
}

Status UpdateKnowledge(const Knowledge& k) {
  auto db = Db();
  if (!db.ok()) return db.status();
  // The update always writes create_at, so a caller that left it empty gets the current time
  // there; pass the stored value to keep the original.
  std::string created = k.CreateAt.empty() ? NowText() : k.CreateAt;
  auto r = (*db)->Exec(
      "UPDATE knowledge SET name=?, collection_name=?, file_id=?, sep=?, chunk_size=?, chunk_overlap=?, topk=?, "
      "score_threshold=?, db_server=?, db=?, llm_server=?, llm_model=?, create_at=?, update_at=? WHERE id=? AND user=?",
      {k.Name, k.CollectionName, k.FileId, k.Sep, k.ChunkSize, k.ChunkOverlap, k.TopK, k.ScoreThreshold, k.DbServer,
       k.Db, k.LlmServer, k.LlmModel, created, NowText(), k.Id, k.User});
  // Only a failed statement is an error: when id and user match no row, the update changes nothing
  // and the answer is still success.
  if (!r.ok()) return r.status();
  return {};
}

Result<Knowledge> GetKnowledge(const std::string& user, int64_t id) {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow(
      std::string("SELECT ") + kKnowledgeColumns + " FROM knowledge WHERE user=? AND id=? LIMIT 1",
      {user, id});
  if (!r.ok()) return r.status();
  return KnowledgeFromRow(*r);
}

KnowledgePage GetKnowledgeList(const std::string& user, const std::string& keyword, int64_t limit, int64_t offset) {
  KnowledgePage page;
  auto db = Db();
  if (!db.ok()) return page;
  std::string where = "user=?";
  // Values are bound by position, so this list has to grow in the order of the placeholders: user,
  // keyword if given, limit, offset.
  std::vector<Param> params{user};
  if (!keyword.empty()) {
    where += " AND LOWER(name) LIKE ? ESCAPE '!'";
    params.emplace_back(LikeContains(keyword));
  }
  // Runs before limit and offset are appended, because its SQL has placeholders for the filter
  // alone. A failed count leaves total at 0 and the row query still runs.
  auto count = (*db)->QueryRow("SELECT COUNT(*) FROM knowledge WHERE " + where, params);
  page.total = count.ok() ? (*count)[0].Int() : 0;
  // MariaDB has no negative LIMIT: "no limit" is the largest count.
  params.emplace_back(limit < 0 ? std::numeric_limits<int64_t>::max() : limit);
  params.emplace_back(offset < 0 ? 0 : offset);
  auto rows = (*db)->Query(std::string("SELECT ") + kKnowledgeColumns + " FROM knowledge WHERE " +
                               where + " ORDER BY id DESC LIMIT ? OFFSET ?",
                           params);
  if (!rows.ok()) return page;
  for (const auto& r : *rows) page.list.push_back(KnowledgeFromRow(r));
  return page;
}

std::vector<Knowledge> DeleteKnowledgeRows(const std::string& user, const std::vector<int64_t>& ids) {
  std::vector<Knowledge> deleted;
  // An empty list would produce "IN ()", which MariaDB rejects as a syntax error.
  if (ids.empty()) return deleted;
  auto db = Db();
  if (!db.ok()) return deleted;
  std::vector<Param> params{user};
  params.insert(params.end(), ids.begin(), ids.end());
  // The rows are read before they are deleted, as the caller needs their collection names
  // afterwards. An id given twice still matches its row once.
  auto rows = (*db)->Query(std::string("SELECT ") + kKnowledgeColumns +
                               " FROM knowledge WHERE user=? AND id IN (" +
                               InPlaceholders(ids.size()) + ")",
                           params);
  if (!rows.ok()) return deleted;
  for (const auto& r : *rows) {
    Knowledge k = KnowledgeFromRow(r);
    // The select above has already limited the rows to this user, so the id suffices here. A row
    // whose delete fails is left out of the answer, which keeps the caller from removing the
    // collection of a row that still exists.
    if (!(*db)->Exec("delete from knowledge where id=?", {k.Id}).ok()) continue;
    log::Warn("delete knowledge:", k.Id, ", name:", k.Name);
    deleted.push_back(std::move(k));
  }
  return deleted;
}

}  // namespace vireon::models
