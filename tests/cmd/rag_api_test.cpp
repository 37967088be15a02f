// The knowledge-base and model endpoints through the real executable, against the fakes of
// Kimi, Ollama and Qdrant on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "storage/database.h"
#include "testing/fake_llm.h"
#include "testing/http_client.h"
#include "utils/crypto.h"

namespace vireon::cmd {
namespace {

using json::Json;

// A client signed in as one user: the constructor signs in once and keeps the cookie, which each
// later request sends. Two objects on one server therefore act as two separate users, which is
// what the ownership checks below rely on.
class RagCaller {
 public:
  RagCaller(ServerProcess& server, const std::string& user) : http_(server.Base()), cookie_(server.SignIn(user)) {}
  // Hands back the "response" member alone, so success values and error objects arrive the same
  // way and callers look for "error" themselves. A body that is not JSON makes parse throw, which
  // fails the test.
  Json Post(const std::string& path, const Json& body) {
    return Json::parse(http_.Call("POST", path, body.dump(), {cookie_}).body)["response"];
  }
  Json Get(const std::string& path) {
    return Json::parse(http_.Call("GET", path, "", {cookie_}).body)["response"];
  }
  // Builds the multipart body by hand with a single part named "file". The data must not contain
  // the boundary text, or the part would end early.
  std::string Upload(const std::string& name, const std::string& data) {
    std::string b = "ragBoundary";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                       "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--" + b + "--\r\n";
    auto r = http_.Call("POST", "/v1/user/upload", body, {cookie_, "Content-Type: multipart/form-data; boundary=" + b});
    // A response object without "fileId" yields an empty string, so a refused upload shows up at
    // the caller's comparison.
    return Json::parse(r.body)["response"].value("fileId", "");
  }

 private:
  testing::HttpClient http_;
  std::string cookie_;
};

// One long scenario whose sections depend on each other: the row added from fruit.txt is read,
// listed, updated and finally deleted, and the totals count on the rows left by the steps before.
TEST(RagApi, ModelListsAndKnowledgeBases) {
  testing::FakeKimi kimi;
  testing::FakeOllama ollama;
  testing::FakeQdrant qdrant;
  // Kimi's address comes from the settings file, while the Ollama and Qdrant addresses travel in
  // each request and need no setting here.
  ServerProcess server(ServerProcess::Options{.conf = "KimiApiEndpoint = " + kimi.Url() + "\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  RagCaller alice(server, "alice");
  RagCaller bob(server, "bob");

  // Model lists.
  int64_t cred = alice.Post("/v1/credential/create", {{"name", "k"}, {"template", "kimi-apikey"},
                                                      {"parameters", {{"api_key", "sk-good"}}}})["id"];
  // Bob's credential has the same name, template and key as Alice's, so a refusal when Alice uses
  // it can come from its owner alone.
  int64_t bobs = bob.Post("/v1/credential/create", {{"name", "k"}, {"template", "kimi-apikey"},
                                                    {"parameters", {{"api_key", "sk-good"}}}})["id"];
  EXPECT_EQ(alice.Post("/v1/rag/model_list", {{"llm", "kimi"}, {"credId", cred}}),
            (Json{{"list", {"moonshot-v1-8k", "moonshot-v1-128k"}}}));
  EXPECT_EQ(alice.Post("/v1/rag/model_list", {{"llm", "kimi"}, {"credId", bobs}})["error"]["code"], "internalError");
  EXPECT_EQ(alice.Post("/v1/rag/model_list", {{"llm", "ollama"}, {"serverUrl", ollama.Url()}}),
            (Json{{"list", {"nomic-embed-text", "llama3:8b"}}}));
  std::string closed = "http://127.0.0.1:" + std::to_string(testing::ClosedLoopbackPort());
  // An Ollama server that cannot be reached gives a null list, not an error object.
  EXPECT_EQ(alice.Post("/v1/rag/model_list", {{"llm", "ollama"}, {"serverUrl", closed}}),
            (Json{{"list", nullptr}}));
  EXPECT_EQ(alice.Post("/v1/rag/model_list", {{"llm", 3}})["error"]["code"], "requestError.invalidParams");

  // Adding: the file is chunked, embedded and stored.
  const std::string text = "first paragraph about apples\n\nsecond paragraph about pears";
  std::string file_id = alice.Upload("fruit.txt", text);
  // The file id is the MD5 of the content, so it does not depend on the file name.
  ASSERT_EQ(file_id, utils::MD5(text));
  // Each paragraph has 28 characters and the whole text 58 with the blank line. A chunk size of 40
  // cannot hold both, hence the two points expected below.
  Json request = {{"fileId", file_id},         {"chunkSize", 40},
                  {"chunkOverlap", 0},         {"topK", 3},
                  {"scoreThreshold", 0.5},     {"dbServer", qdrant.Url()},
                  {"llmServer", ollama.Url()}, {"sep", "\n"}};
  Json added = alice.Post("/v1/rag/add_knowledge", request);
  ASSERT_TRUE(added.contains("id")) << added;
  int64_t id = added["id"];
  // User, file name and file id joined by underscores; the user prefix keeps two users'
  // collections for one file apart.
  const std::string collection = "alice_fruit.txt_" + file_id;
  EXPECT_EQ(qdrant.PointCount(collection), 2u);

  Json row = alice.Get("/v1/rag/knowledge/" + std::to_string(id));
  EXPECT_EQ(row["name"], "fruit.txt");
  EXPECT_EQ(row["collectionName"], collection);
  EXPECT_EQ(row["chunkSize"], 40);
  EXPECT_EQ(row["sep"], "\n");
  EXPECT_EQ(bob.Get("/v1/rag/knowledge/" + std::to_string(id)),
            ErrorResponse("permissionDenied", "permissionDenied"));
  // An id that is not a number gets the same answer as another user's id.
  EXPECT_EQ(alice.Get("/v1/rag/knowledge/abc"),
            ErrorResponse("permissionDenied", "permissionDenied"));
  // The keyword has outer spaces and capitals yet must find "fruit.txt", so it is trimmed and
  // matched without regard to case.
  Json list = alice.Post("/v1/rag/knowledge_list", {{"limit", 500}, {"keyword", "  FRUIT "}});
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["list"][0]["id"], id);
  EXPECT_EQ(bob.Post("/v1/rag/knowledge_list", Json::object())["total"], 0);

  // Updating with an empty file id rebuilds from the row's own file; the creation time stays.
  request["id"] = id;
  request["fileId"] = "";
  request["chunkSize"] = 500;
  EXPECT_EQ(alice.Post("/v1/rag/update_knowledge", request), (Json{{"id", id}}));
  // With a chunk size of 500 the 58 characters fit in one chunk. Points left over from the first
  // build would make the count 3.
  EXPECT_EQ(qdrant.PointCount(collection), 1u) << "the old collection was deleted first";
  Json updated = alice.Get("/v1/rag/knowledge/" + std::to_string(id));
  EXPECT_EQ(updated["createAt"], row["createAt"]);
  EXPECT_EQ(updated["chunkSize"], 500);
  // Updating a foreign row is reported as invalid parameters, unlike reading one, which answers
  // permissionDenied.
  EXPECT_EQ(bob.Post("/v1/rag/update_knowledge", request)["error"]["code"], "requestError.invalidParams");

  // A registered upload whose file is gone.
  std::string gone = alice.Upload("gone.txt", "soon removed");
  // Opens the running server's own SQLite file, to look up the stored path here and to insert rows
  // directly further down.
  auto db = storage::Database::OpenSqlite({server.dir().File("vireon.db")});
  ASSERT_TRUE(db.ok());
  auto path = (*db)->QueryRow("SELECT content FROM upload_file WHERE file_id=?", {gone});
  ASSERT_TRUE(path.ok());
  // Removes the file but leaves its upload_file row, so the id is still known while the content
  // cannot be read.
  std::filesystem::remove(server.dir().File(path->Text("content")));
  request.erase("id");
  request["fileId"] = gone;
  EXPECT_EQ(alice.Post("/v1/rag/add_knowledge", request),
            ErrorResponse("internalError", "Not Exist"));
  EXPECT_EQ(alice.Post("/v1/rag/knowledge_list", Json::object())["total"], 1) << "nothing stored";

  // A limit above 100 pages by 20.
  for (int i = 0; i < 24; ++i)
    { auto r = (*db)->Exec("INSERT INTO knowledge (user, name) VALUES ('alice', ?)", {"n" + std::to_string(i)}); ASSERT_TRUE(r.ok()) << r.status().message(); }
  Json paged = alice.Post("/v1/rag/knowledge_list", {{"limit", 500}});
  // 24 inserted rows, n0 to n23, plus fruit.txt make 25; the total counts them even though the
  // page holds 20.
  EXPECT_EQ(paged["total"], 25);
  EXPECT_EQ(paged["list"].size(), 20u);
  // Takes the filler rows away again, as the deletion checks below expect Alice to have one row.
  ASSERT_TRUE((*db)->Exec("DELETE FROM knowledge WHERE name LIKE 'n%'").ok());

  // Deleting: one foreign id among them deletes none.
  int64_t bobs_kb = bob.Post("/v1/rag/add_knowledge", {{"fileId", file_id}, {"chunkSize", 500}, {"dbServer", qdrant.Url()},
                                                       {"llmServer", ollama.Url()}})["id"];
  // Alice's own id comes first in the list, so deleting row by row until the first refusal would
  // already have lost it; the total of 1 below shows it was kept.
  EXPECT_EQ(alice.Post("/v1/rag/delete_knowledge", {{"ids", {id, bobs_kb}}}),
            ErrorResponse("permissionDenied", "permissionDenied"));
  EXPECT_EQ(alice.Post("/v1/rag/knowledge_list", Json::object())["total"], 1);
  EXPECT_EQ(alice.Post("/v1/rag/delete_knowledge", {{"ids", {id}}}), Json::object());
  EXPECT_EQ(alice.Post("/v1/rag/knowledge_list", Json::object())["total"], 0);
  EXPECT_EQ(qdrant.PointCount(collection), 0u);
  // Deleting the row also removed Alice's collection, while Bob's, built from the same file id,
  // stays.
  EXPECT_EQ(qdrant.Collections(), std::vector<std::string>{"bob_fruit.txt_" + file_id});
  // The API key sent when the credentials were created must not show up in the server's output.
  EXPECT_EQ(server.Output().find("sk-good"), std::string::npos);
}

}  // namespace
}  // namespace vireon::cmd
