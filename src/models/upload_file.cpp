/*
 * Stores uploaded contents once per user and file id, and reads them back. AddUploadFile is
 * idempotent: it answers the id of the existing row or of the one it inserts, with the unique key
 * settling races between uploads. Both readers share one query that differs only in its condition.
 */
#include "models/upload_file.h"

#include "models/db_util.h"
#include "storage/model.h"

namespace vireon::models {

Status RegisterUploadFileModels() {
  using namespace storage;
  // The key spans user and file_id, so two users with the same file id have a row each.
  return RegisterModel(Model("upload_file",
                             {BigInt("id").AutoIncrement(), Varchar("file_id", 200).Default(""),
                              Varchar("user", 100).Default(""), Varchar("name", 200).Default(""), Text("content"),
                              Timestamp("create_at").AutoNowAdd()},
                             {UniqueKey("upload_file_uniq", {"user", "file_id"})}));
}

Result<int64_t> AddUploadFile(const UploadFile& f) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto found = (*db)->QueryRow("SELECT id FROM upload_file WHERE file_id=? AND user=? LIMIT 1", {f.FileId, f.User});
  // The stored row stays as it is: a repeated upload under another name keeps the first name.
  if (found.ok()) return found->Int("id");
  // Only "not found" leads on to the insert; any other failure is returned.
  if (!found.status().IsNotFound()) return found.status();
  auto r = (*db)->Exec("INSERT INTO upload_file (file_id, user, name, content) VALUES (?,?,?,?)",
                       {f.FileId, f.User, f.Name, f.Content});
  if (!r.ok()) {
    // A second upload of the same content racing this one: its row is the answer.
    auto again = (*db)->QueryRow("SELECT id FROM upload_file WHERE file_id=? AND user=? LIMIT 1", {f.FileId, f.User});
    if (again.ok()) return again->Int("id");
    return r.status();
  }
  return r->last_insert_id;
}

namespace {

// The condition becomes part of the SQL text, so it must be a fixed text with values passed in
// args.
Result<UploadFile> FindUploadFile(const std::string& where, const std::vector<storage::Param>& args) {
  auto db = DefaultDb();
  if (!db.ok()) return db.status();
  auto r = (*db)->QueryRow("SELECT id, file_id, user, name, content, create_at FROM upload_file WHERE " + where +
                               " LIMIT 1",
                           args);
  if (!r.ok()) return r.status();
  return UploadFile{r->Int("id"), r->Text("file_id"), r->Text("user"), r->Text("name"), r->Text("content"),
                    r->Text("create_at")};
}

}  // namespace

// Looks across users: if several hold this file id, the row returned is unspecified.
Result<UploadFile> GetUploadFile(const std::string& file_id) { return FindUploadFile("file_id=?", {file_id}); }

Result<UploadFile> GetUploadFile(const std::string& file_id, const std::string& user) {
  return FindUploadFile("file_id=? AND user=?", {file_id, user});
}

}  // namespace vireon::models
