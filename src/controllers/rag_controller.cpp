/*
 * Manages knowledge bases, each tying an uploaded file to a vector collection, and lists the
 * language models to choose from. Adding and updating first check the request and the upload on
 * the handler's thread, then pass copies of what they need to Later, whose job embeds the file and
 * writes the answer. Reading and deleting finish within the handler. The calls that look up, list
 * or delete knowledge bases take c.User along with the ids or filter.
 */
#include "controllers/rag_controller.h"

#include <sys/stat.h>

#include <charconv>
#include <memory>

#include "apps/llm/rag.h"
#include "controllers/controller_util.h"
#include "controllers/list_body.h"
#include "controllers/time_text.h"
#include "models/credential.h"
#include "models/knowledge.h"
#include "models/upload_file.h"
#include "pkg/kimi/kimi.h"
#include "pkg/ollama/ollama.h"
#include "pkg/qdrant/qdrant.h"
#include "utils/thread_group.h"

namespace vireon::controllers {
namespace {

// credId is read only when llm is "kimi"; for other values serverUrl is used instead.
struct ModelListBody {
  std::string llm;
  int64_t credId = 0;
  std::string serverUrl;
  static constexpr auto JsonFields() {
    using B = ModelListBody;
    return std::make_tuple(json::Field("llm", &B::llm), json::Field("credId", &B::credId),
                           json::Field("serverUrl", &B::serverUrl));
  }
};

// Shared by adding and updating. Adding ignores id, and an empty fileId on update keeps the file
// already recorded.
struct KnowledgeBody {
  int64_t id = 0;
  std::string fileId, sep;
  int64_t topK = 0;
  double scoreThreshold = 0;
  int64_t chunkSize = 0, chunkOverlap = 0;
  std::string dbServer, db, llmServer, llmModel;
  static constexpr auto JsonFields() {
    using B = KnowledgeBody;
    return std::make_tuple(json::Field("id", &B::id), json::Field("fileId", &B::fileId), json::Field("sep", &B::sep),
                           json::Field("topK", &B::topK), json::Field("scoreThreshold", &B::scoreThreshold),
                           json::Field("chunkSize", &B::chunkSize), json::Field("chunkOverlap", &B::chunkOverlap),
                           json::Field("dbServer", &B::dbServer), json::Field("db", &B::db),
                           json::Field("llmServer", &B::llmServer), json::Field("llmModel", &B::llmModel));
  }
};

// Used for both the list and the single record, so a key changed here changes both answers.
json::Json KnowledgeJson(const models::Knowledge& k) {
  return {{"id", k.Id},
          {"user", k.User},
          {"name", k.Name},
          {"collectionName", k.CollectionName},
          {"fileId", k.FileId},
          {"sep", k.Sep},
          {"chunkSize", k.ChunkSize},
          {"chunkOverlap", k.ChunkOverlap},
          {"topK", k.TopK},
          {"scoreThreshold", k.ScoreThreshold},
          {"dbServer", k.DbServer},
          {"db", k.Db},
          {"llmServer", k.LlmServer},
          {"llmModel", k.LlmModel},
          {"createAt", StoredTimeToRfc3339(k.CreateAt)},
          {"updateAt", StoredTimeToRfc3339(k.UpdateAt)}};
}

// The uploaded file's row, once its stored file is known to exist.
Result<models::UploadFile> ExistingUpload(const std::string& file_id) {
  auto f = models::GetUploadFile(file_id);
  if (!f.ok()) return f.status();
  struct stat st {};
  // Content is used as a file path, here and later by Embed. Checking it now lets the handlers
  // refuse a vanished file before any row or collection is touched.
  if (::stat(f->Content.c_str(), &st) != 0) return Status::Error("Not Exist");
  return f;
}

// Sets the user, file and settings fields but leaves Id and the two times alone, so an update can
// apply it to a copy of the old row.
void Fill(models::Knowledge& k, const KnowledgeBody& r, const std::string& user, const models::UploadFile& f) {
  k.User = user;
  k.FileId = f.FileId;
  k.Name = f.Name;
  // User "ann" with file "a.pdf" and file id "f1" gives "ann_a.pdf_f1". Choosing another file
  // therefore changes the name, and the old collection can be reached only through the old row.
  k.CollectionName = user + "_" + f.Name + "_" + f.FileId;
  k.Sep = r.sep;
  k.ChunkSize = r.chunkSize;
  k.ChunkOverlap = r.chunkOverlap;
  k.TopK = r.topK;
  k.ScoreThreshold = r.scoreThreshold;
  k.DbServer = r.dbServer;
  k.Db = r.db;
  k.LlmServer = r.llmServer;
  k.LlmModel = r.llmModel;
}

// Runs the work off the server's threads and answers when it ends (inline when the
// background group is already stopped).
void Later(BaseController& c, std::function<void(http::Context&)> work) {
  // The job may run after the handler has returned, so it captures the context rather than c. For
  // the same reason work must own copies of its data and not refer to the handler's locals.
  http::Context& ctx = c.ctx;
  auto done = ctx.Defer();
  auto job = [&ctx, done, work = std::move(work)] {
    work(ctx);
    done->Finish();
  };
  // job is passed without std::move so that it can still be called here when Run refuses it.
  if (!utils::Background().Run(job)) job();
}

// Both callers have stored the row and set k.Id before this runs, so the id can be answered as
// soon as embedding ends.
void Embed(http::Context& ctx, const models::Knowledge& k, const std::string& path) {
  Status st = apps::llm::TextToEmbedding(path, k.ChunkSize, k.ChunkOverlap, k.CollectionName, k.DbServer, k.LlmServer);
  if (!st.ok()) return ResponseJsonError(ctx, kInternalError, st.message());
  ResponseJsonOK(ctx, json::Json{{"id", k.Id}});
}

}  // namespace

void RagController::ModelList(BaseController& c) {
  ModelListBody r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  if (r.llm == "kimi") {
    auto cred = models::GetCreditByIdAndUser(c.User, r.credId);
    if (!cred.ok()) return c.ResponseJsonError(kInternalError, cred.status().message());
    auto params = json::Parse(cred->Parameters);
    if (!params.ok()) return c.ResponseJsonError(kInternalError, params.status().message());
    // Parameters that parse to something other than a JSON object give an empty key rather than an
    // error.
    std::string key = params->is_object() ? models::ParamText(*params, "api_key") : "";
    auto ids = kimi::ListKimiModels(key);
    if (!ids.ok()) return c.ResponseJsonError(kInternalError, ids.status().message());
    return c.ResponseJsonOK(json::Json{{"list", *ids}});
  }
  auto names = ollama::ListLocalModels(r.serverUrl);
  // A failed listing is answered as a null list with success, unlike the branch above, which
  // reports its errors.
  c.ResponseJsonOK(json::Json{{"list", names.ok() ? json::Json(*names) : json::Json()}});
}

void RagController::KnowledgeList(BaseController& c) {
  ListBody r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  if (r.limit == 0 || r.limit > 100) r.limit = 20;
  std::string keyword = r.keyword;
  const char* ws = " \t\n\r\f\v";
  size_t b = keyword.find_first_not_of(ws);
  // For "  a b " b is 2 and the last non-blank index is 4, so substr(2, 3) gives "a b". A blank
  // keyword has no first index and must take the empty branch, as substr would throw for npos.
  keyword = b == std::string::npos ? "" : keyword.substr(b, keyword.find_last_not_of(ws) - b + 1);
  auto page = models::GetKnowledgeList(c.User, keyword, r.limit, r.offset);
  json::Json list = json::Json::array();
  for (const auto& k : page.list) list.push_back(KnowledgeJson(k));
  c.ResponseJsonOK(json::Json{{"total", page.total}, {"list", std::move(list)}});
}

void RagController::AddKnowledge(BaseController& c) {
  KnowledgeBody r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  auto f = ExistingUpload(r.fileId);
  if (!f.ok()) return c.ResponseJsonError(kInternalError, f.status().message());
  models::Knowledge k;
  Fill(k, r, c.User, *f);
  auto id = models::AddKnowledge(k);
  if (!id.ok()) return c.ResponseJsonError(kInternalError, id.status().message());
  // The id exists only after the insert, and Embed needs it for the answer, so it must be set
  // before k is copied into the job.
  k.Id = *id;
  Later(c, [k, path = f->Content](http::Context& ctx) { Embed(ctx, k, path); });
}

void RagController::UpdateKnowledge(BaseController& c) {
  KnowledgeBody r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  // Besides checking that the row can be found for this user, this supplies the old collection
  // name, the old server and the fallback file id.
  auto old = models::GetKnowledge(c.User, r.id);
  if (!old.ok()) return c.ResponseJsonError(kInvalidParams, old.status().message());
  if (r.fileId.empty()) r.fileId = old->FileId;
  auto f = ExistingUpload(r.fileId);
  if (!f.ok()) return c.ResponseJsonError(kInternalError, f.status().message());
  Later(c, [r, old = *old, f = *f, user = c.User](http::Context& ctx) {
    // The old name and server are used because Fill may change both. Deleting comes before the row
    // is updated, so if it fails the row still names the existing collection.
    if (Status st = qdrant::DeleteCollection(old.CollectionName, old.DbServer); !st.ok()) return ResponseJsonError(ctx, kInternalError, st.message());
    models::Knowledge k = old;
    Fill(k, r, user, f);
    if (Status st = models::UpdateKnowledge(k); !st.ok()) return ResponseJsonError(ctx, kInternalError, st.message());
    Embed(ctx, k, f.Content);
  });
}

void RagController::GetKnowledge(BaseController& c) {
  const std::string text = c.ctx.request.params["id"];
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) id = 0;
  auto k = models::GetKnowledge(c.User, id);
  // A malformed id, which became 0 above, and a failed lookup get the same reply, so the caller
  // cannot tell them apart.
  if (!k.ok()) return c.ResponseJsonError(kPermissionDenied, kPermissionDenied);
  c.ResponseJsonOK(KnowledgeJson(*k));
}

void RagController::DeleteKnowledge(BaseController& c) {
  IdsBody r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  // Every id is checked before anything is deleted: for ids 3 and 4, a failed lookup of 4 refuses
  // the request and leaves 3 in place.
  for (int64_t id : r.ids) {
    if (!models::GetKnowledge(c.User, id).ok()) return c.ResponseJsonError(kPermissionDenied, kPermissionDenied);
  }
  apps::llm::DeleteKnowledge(c.User, r.ids);
  c.ResponseJsonOK(json::Json::object());
}

}  // namespace vireon::controllers
