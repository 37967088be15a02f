// Uploads and downloads, credentials, environment variables, the settings pages and the system
// endpoints through the real executable: a server on a free loopback port in its own folder
// (SQLite, sessions in files), outside services as small fakes on loopback. After each family
// the server's output holds none of the secrets or variable values the test used.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "env/settings.h"
#include "storage/database.h"
#include "testing/fake_http.h"
#include "testing/http_client.h"
#include "testing/redis_server.h"
#include "utils/crypto.h"
#include "utils/redis_pool.h"

namespace vireon::cmd {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpResponse;

// One part of a multipart form.
struct Part {
  std::string name;
  std::string filename;  // "" for a plain field
  std::string data;
};
// The separator is not checked against the data, so no part's content may contain this text.
// Upload names the same constant in its Content-Type header, and the server can split the body
// only while the two agree.
constexpr const char* kBoundary = "vireonTestBoundary7";
// Names, file names and data are copied in raw. That lets a test send a slash or a NUL byte inside
// a file name, as std::string concatenation keeps embedded NULs. A quote or line break in a name
// would break the part's header, so the download test puts such names straight into the database
// instead.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    // Leaving the attribute out is what turns the part into a plain form field. The upload test
    // relies on it to send a field called "file" that is not a file.
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data + "\r\n";
  }
  // The closing delimiter carries two extra dashes at its end. An empty list of parts gives a body
  // made of this line alone.
  return body + "--" + kBoundary + "--\r\n";
}

// A caller of the server: signed in as a user (a session file) or anonymous ("").
class AdminCaller {
 public:
  // The server must already be running, because its address is read here and the session is
  // created here. What SignIn returns is later sent as a whole header line, so it has to include
  // the header's name.
  AdminCaller(ServerProcess& server, const std::string& user)
      : http_(server.Base()), cookie_(user.empty() ? "" : server.SignIn(user)) {}
  // The headers are taken by value so that the session cookie can be appended without changing the
  // caller's list. An anonymous caller sends no cookie header at all, rather than an empty one.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body,
                 std::vector<std::string> headers = {}) {
    if (!cookie_.empty()) headers.push_back(cookie_);
    return http_.Call(method, path, body, headers);
  }
  std::string Post(const std::string& path, const std::string& body = "{}") { return Call("POST", path, body).body; }
  // Without this overload a string literal would convert equally well to std::string and to
  // OrderedJson, and the call would not compile. It also makes a literal go out as raw text, so a
  // test can send malformed JSON such as "{".
  std::string Post(const std::string& path, const char* body) { return Post(path, std::string(body)); }
  std::string Post(const std::string& path, const OrderedJson& body) {
    return Post(path, body.dump());
  }
  // Parsing throws when the answer is not JSON, which ends the test as a failure. An error answer
  // does not throw: it comes back as an object holding "error", so callers check for the member
  // they need, for example with contains("id").
  OrderedJson Response(const std::string& path, const OrderedJson& body = OrderedJson::object()) {
    return OrderedJson::parse(Post(path, body.dump()))["response"];
  }
  std::string Get(const std::string& path) { return Call("GET", path, "").body; }
  HttpReply Upload(const std::vector<Part>& parts) {
    return Call("POST", "/v1/user/upload", Multipart(parts),
                {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary});
  }

 private:
  testing::HttpClient http_;
  std::string cookie_;
};

// Drives a server process of its own for every test and opens a second connection to that server's
// SQLite file. The HTTP answers can so be checked against the stored rows, and a test can plant
// rows that no endpoint would write.
class AdminApiTest : public ::testing::Test {
 protected:
  // Kept apart from SetUp so that a derived fixture can first start its fake services and then
  // pass their addresses in the configuration. The ASSERTs leave just this function, but a fatal
  // failure during SetUp also makes gtest skip the test body, so no test runs with an empty db_.
  void Start(const std::string& conf = "") {
    server_ = std::make_unique<ServerProcess>(ServerProcess::Options{.conf = conf});
    ASSERT_TRUE(server_->started()) << server_->Output();
    auto db = storage::Database::OpenSqlite({server_->dir().File("vireon.db")});
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
  }
  void SetUp() override { Start(); }
  // No secret or value the test used reached the server's output.
  void ExpectNotLogged(const std::vector<std::string>& secrets) {
    // A plain substring search over the output collected so far, so the values passed in need to
    // be distinctive. An empty string must not be in the list: it is found at position 0 in any
    // text and would fail the check.
    std::string out = server_->Output();
    for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos) << s << " is in the output";
  }
  int64_t Count(const std::string& sql, const std::vector<storage::Param>& args = {}) {
    auto r = db_->QueryRow(sql, args);
    // A failed query gives -1, which no count can equal. A check that expects 0 rows therefore
    // fails on broken SQL instead of passing by accident.
    return r.ok() ? (*r)[0].Int() : -1;
  }
  std::string Text(const std::string& sql, const std::vector<storage::Param>& args = {}) {
    auto r = db_->QueryRow(sql, args);
    // The marker keeps a failed query apart from a column that holds an empty text. The check that
    // an anonymous upload has the user "" depends on that difference.
    return r.ok() ? (*r)[0].Text() : "<none>";
  }
  std::string File(const std::string& relative) { return testing::ReadFile(server_->dir().File(relative)); }
  unsigned Mode(const std::string& relative) {
    // Zeroed first, so a path that cannot be read gives mode 0. A mask test such as "& 0022"
    // accepts 0, which is why the upload test compares the file's content before it looks at the
    // mode.
    struct stat st {};
    ::stat(server_->dir().File(relative).c_str(), &st);
    // Keeps the nine permission bits and drops the file type, so a folder's mode can be compared
    // with 0755 directly.
    return st.st_mode & 0777;
  }

  // Members are destroyed in reverse order, so the database connection below closes before the
  // server object and its folder go away. Keep this order.
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<storage::Database> db_;
};

// --- uploads ---------------------------------------------------------------------------

TEST_F(AdminApiTest, Uploads) {
  AdminCaller alice(*server_, "alice");
  AdminCaller bob(*server_, "bob");
  AdminCaller anon(*server_, "");
  // 20971520 is 20 * 1024 * 1024, the largest size accepted. With one character added, "bigger" is
  // 20971521 bytes and is the smallest size refused.
  const std::string big(20971520, 'b');
  const std::string bigger = big + "!";
  const std::string null_error = ErrorBody("requestError.invalidParams", "FILE_NULL_ERROR");
  const std::string size_error =
      ErrorBody("requestError.invalidParams", "file size should <= 20MB");
  const std::string outside =
      ErrorBody("internalError", "invalid file name: it would be stored outside the upload folder");
  // The file id is the MD5 of the content alone. Neither the name nor the user enters it, so equal
  // content has one id wherever it was uploaded.
  auto id = [](const std::string& data) { return utils::MD5(data); };
  // The stored name is the id plus the text after the last dot: "x.tar.gz" gives ".gz", "a." gives
  // nothing, and "notes", having no dot, gives ".notes". A slash there is refused, while one
  // before it, as in "dir/n.txt", does no harm. A NUL is refused in either place. The names with a
  // NUL are built with an explicit length (7 and 6), because a plain literal would end at the NUL.
  struct Case {
    std::string label;
    std::vector<Part> parts;
    std::string answer;  // "" : stored, at path
    std::string path;
    std::string name;  // the record's name
  } cases[] = {
      {"no field file", {{"other", "n.txt", "x"}}, null_error, "", ""},
      {"a plain field named file", {{"file", "", "x"}}, null_error, "", ""},
      {"two files, the second too large", {{"file", "a.txt", "one"}, {"file", "b.txt", bigger}}, size_error, "", ""},
      {"two files: the first stored", {{"file", "a.txt", "first"}, {"file", "b.txt", "second"}}, "",
       "media/alice/" + id("first") + ".txt", "a.txt"},
      {"exactly 20 MiB", {{"file", "big.bin", big}}, "", "media/alice/" + id(big) + ".bin", "big.bin"},
      {"one byte more", {{"file", "big.bin", bigger}}, size_error, "", ""},
      {"no dot", {{"file", "notes", "n1"}}, "", "media/alice/" + id("n1") + ".notes", "notes"},
      {"ending with a dot", {{"file", "a.", "n2"}}, "", "media/alice/" + id("n2"), "a."},
      {"two dots", {{"file", "x.tar.gz", "n3"}}, "", "media/alice/" + id("n3") + ".gz", "x.tar.gz"},
      {"a path in the extension", {{"file", "a.b/../../x", "n4"}}, outside, "", ""},
      {"a folder before the name", {{"file", "dir/n.txt", "n4"}}, "", "media/alice/" + id("n4") + ".txt", "dir/n.txt"},
      {"a NUL in the name", {{"file", std::string("a\0b.txt", 7), "n5"}}, outside, "", ""},
      {"a NUL in the extension", {{"file", std::string("a.t\0xt", 6), "n6"}}, outside, "", ""},
  };
  for (const auto& c : cases) {
    HttpReply r = alice.Upload(c.parts);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.label;
      continue;
    }
    // The first part is the one stored when two are sent. The size limit still covers the second:
    // with an oversized second file the whole request is refused, although the first would have
    // fitted.
    std::string data = c.parts[0].data;
    EXPECT_EQ(r.body, "{\"response\":{\"fileId\":\"" + id(data) + "\"}}\n") << c.label;
    EXPECT_EQ(File(c.path), data) << c.label;
    // 0022 are the write bits for group and others, so 0644 passes and 0664 would fail. The
    // owner's bits are left open.
    EXPECT_EQ(Mode(c.path) & 0022, 0u) << c.label << ": not writable by others";
    // The lookup goes by id alone, which is enough here because alice is the sole uploader so far.
    // Further down bob stores the same content, and from then on the id of "first" matches two
    // rows.
    EXPECT_EQ(Text("SELECT name FROM upload_file WHERE file_id=?", {id(data)}), c.name) << c.label;
    EXPECT_EQ(Text("SELECT content FROM upload_file WHERE file_id=?", {id(data)}), c.path) << c.label;
  }
  EXPECT_EQ(Mode("media/alice"), 0755u);
  // A JSON body is answered like a form without a file, not with an error about the content type.
  EXPECT_EQ(alice.Call("POST", "/v1/user/upload", "{}", {"Content-Type: application/json"}).body, null_error);
  // The name holding the NUL ended in a clean ".txt", so this is the path the file would have had.
  // The refusal has to come before anything is written.
  EXPECT_FALSE(fs::exists(server_->dir().File("media/alice/" + id("n5") + ".txt")));
  // The second file of the accepted pair was dropped silently; its content must not have been
  // registered either.
  EXPECT_EQ(Count("SELECT count(*) FROM upload_file WHERE file_id=?", {id("second")}), 0);

  // Without sign-in: the folder "upload", an empty user.
  EXPECT_EQ(anon.Upload({{"file", "pub.txt", "public"}}).body, "{\"response\":{\"fileId\":\"" + id("public") + "\"}}\n");
  EXPECT_EQ(File("media/upload/" + id("public") + ".txt"), "public");
  EXPECT_EQ(Text("SELECT user FROM upload_file WHERE file_id=?", {id("public")}), "");

  // One content twice by one user: one row; by another user: a row and a file of its own.
  alice.Upload({{"file", "again.txt", "first"}});
  // The row is identified by id and user together, so alice's repeat adds nothing and the name
  // "again.txt" is discarded.
  EXPECT_EQ(Count("SELECT count(*) FROM upload_file WHERE file_id=?", {id("first")}), 1);
  EXPECT_EQ(Text("SELECT name FROM upload_file WHERE file_id=?", {id("first")}), "a.txt") << "kept as first registered";
  bob.Upload({{"file", "b.txt", "first"}});
  EXPECT_EQ(Count("SELECT count(*) FROM upload_file WHERE file_id=?", {id("first")}), 2);
  EXPECT_EQ(File("media/bob/" + id("first") + ".txt"), "first");
}

// --- downloads and previews -------------------------------------------------------------

TEST_F(AdminApiTest, DownloadsAndPreviews) {
  AdminCaller alice(*server_, "alice");
  AdminCaller bob(*server_, "bob");
  AdminCaller anon(*server_, "");
  // Ten bytes, each equal to its own position, so the expected result of a range request can be
  // read off directly.
  alice.Upload({{"file", "report.txt", "0123456789"}});
  const std::string fid = utils::MD5("0123456789");
  const std::string path = "/v1/user/download/" + fid;

  HttpReply whole = bob.Call("GET", path, "");  // any signed-in user who knows the id
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  // Header names are looked up in lower case. The file name comes from the upload's record, not
  // from the stored file, whose name is the content's hash.
  std::map<std::string, std::string> want = {{"content-disposition", "attachment; filename=\"report.txt\""},
                                             {"content-description", "File Transfer"},
                                             {"content-type", "application/octet-stream"},
                                             {"content-transfer-encoding", "binary"},
                                             {"expires", "0"},
                                             {"cache-control", "must-revalidate"},
                                             {"pragma", "public"}};
  for (const auto& [k, v] : want) EXPECT_EQ(whole.headers[k], v) << k;
  // Both ends of a range count, so 2-4 is three bytes. A range of -3 means the last three of ten,
  // that is 10 - 3 = 7 up to 9. A start of 20 lies past the end and gives 416 with the size alone
  // in Content-Range. The last entry sends back the ETag of the full answer and expects 304 with
  // no body.
  struct Range {
    std::string header;
    long status;
    std::string body;
    std::string content_range;
  } ranges[] = {{"Range: bytes=2-4", 206, "234", "bytes 2-4/10"},
                {"Range: bytes=-3", 206, "789", "bytes 7-9/10"},
                {"Range: bytes=20-", 416, "invalid range", "bytes */10"},
                {"If-None-Match: " + whole.headers["etag"], 304, "", ""}};
  for (const auto& r : ranges) {
    HttpReply got = bob.Call("GET", path, "", {r.header});
    EXPECT_EQ(got.status, r.status) << r.header;
    EXPECT_EQ(got.body, r.body) << r.header;
    // The 304 answer has no expected range, so the header is not compared for it.
    if (!r.content_range.empty()) {
      EXPECT_EQ(got.headers["content-range"], r.content_range) << r.header;
    }
  }
  EXPECT_EQ(anon.Call("GET", path, "").body.find("loginVerificationError") != std::string::npos, true);
  HttpReply missing = bob.Call("GET", "/v1/user/download/nosuchid", "");
  // An unknown id is answered in plain text with status 200. Clients have to tell it from a file
  // by the body, not by the status.
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, "fileId not found");
  EXPECT_EQ(bob.Get("/v1/user/preview/nosuchid"), "fileId not found");

  HttpReply preview = bob.Call("GET", "/v1/user/preview/" + fid, "");
  EXPECT_EQ(preview.body, "0123456789");
  // The preview is labelled as an image although the file is a text file: the type is fixed, not
  // derived from the name. The nosniff header checked below tells the browser to keep to that type
  // instead of guessing one from the content.
  EXPECT_EQ(preview.headers["content-type"], "image/jpg");
  EXPECT_EQ(preview.headers["content-disposition"], "inline; filename=\"report.txt\"");
  EXPECT_EQ(preview.headers["x-content-type-options"], "nosniff");

  // Names as chat media may register them: quoted, never raw in the header.
  fs::create_directories(server_->dir().File("media/x"));
  server_->dir().Write("media/x/f.bin", "named");
  // In the plain filename each CR, LF, quote or backslash becomes one underscore. When something
  // was replaced, or the name is not pure ASCII, filename* follows with the exact name as
  // percent-encoded UTF-8. So "a", CR, LF gives "a__" and "a%0D%0A", while "a;b=c.txt" needs no
  // second form because the quotes already protect the semicolon. "é" stays in the plain form and
  // is C3 A9 in the other.
  struct Name {
    std::string name;
    std::string disposition;
  } names[] = {
      {"a\r\nSet-Cookie: x=1", "filename=\"a__Set-Cookie: x=1\"; filename*=UTF-8''a%0D%0ASet-Cookie%3A%20x%3D1"},
      {"say \"hi\".txt", "filename=\"say _hi_.txt\"; filename*=UTF-8''say%20%22hi%22.txt"},
      {"a;b=c.txt", "filename=\"a;b=c.txt\""},
      {"back\\slash", "filename=\"back_slash\"; filename*=UTF-8''back%5Cslash"},
      {"café.txt", "filename=\"café.txt\"; filename*=UTF-8''caf%C3%A9.txt"},
  };
  int n = 0;
  for (const auto& c : names) {
    // Gives the ids named0, named1 and so on. All of these rows point at the same stored file, so
    // the name is the one thing that differs between the requests.
    std::string named_id = "named" + std::to_string(n++);
    ASSERT_TRUE(db_->Exec("INSERT INTO upload_file (file_id, user, name, content) VALUES (?,?,?,?)",
                          {named_id, "x", c.name, "media/x/f.bin"})
                    .ok());
    HttpReply d = bob.Call("GET", "/v1/user/download/" + named_id, "");
    EXPECT_EQ(d.status, 200) << c.name;
    EXPECT_EQ(d.headers["content-disposition"], "attachment; " + c.disposition) << c.name;
    // The first name tries to start a header of its own. Had its line break reached the wire, the
    // client would have seen a Set-Cookie header here.
    EXPECT_EQ(d.headers.count("set-cookie"), 0u);
    HttpReply p = bob.Call("GET", "/v1/user/preview/" + named_id, "");
    EXPECT_EQ(p.headers["content-disposition"], "inline; " + c.disposition) << c.name;
  }

  // The stored file removed: the file server's 404 without the download's headers; the
  // preview's plain answer.
  fs::remove(server_->dir().File("media/alice/" + fid + ".txt"));
  // The database row is still there, so the id is found and the request fails one step later, at
  // the file. That is why this gives 404 and not the "fileId not found" of an unknown id.
  HttpReply gone = bob.Call("GET", path, "");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.headers.count("content-disposition"), 0u);
  EXPECT_EQ(gone.headers.count("content-description"), 0u);
  HttpReply gone_preview = bob.Call("GET", "/v1/user/preview/" + fid, "");
  EXPECT_EQ(gone_preview.status, 200);
  EXPECT_EQ(gone_preview.body, "file not found");
}

// --- credentials -----------------------------------------------------------------------

// The parameters as stored, decrypted with the key the server runs with (the built-in one).
OrderedJson StoredParameters(storage::Database& db, int64_t id) {
  auto r = db.QueryRow("SELECT parameters FROM credential WHERE id=?", {id});
  // A failed query, and below it a value that does not decrypt, both give a JSON null. Comparing a
  // null or a member of it with an expected secret fails the check, so neither case can pass
  // unnoticed.
  if (!r.ok()) return nullptr;
  auto plain = utils::OpenSecret(env::kDefaultCredentialKey, (*r)[0].Text());
  return plain.ok() ? OrderedJson::parse(*plain) : OrderedJson(nullptr);
}

class CredentialApiTest : public AdminApiTest {
 protected:
  void SetUp() override {
    // The path is matched by substring because the bot's token comes before the method in it. Any
    // other method gets a refusal in the body with HTTP status 200.
    bot_ = std::make_unique<FakeHttpServer>([](const HttpRequest& r) {
      if (r.path.find("/setWebhook") != std::string::npos)
        return HttpResponse{200, {}, R"({"ok":true,"result":true,"description":"Webhook was set"})"};
      if (r.path.find("/deleteWebhook") != std::string::npos)
        return HttpResponse{200, {}, R"({"ok":true,"result":true,"description":"Webhook was deleted"})"};
      return HttpResponse{200, {}, R"({"ok":false,"description":"Not Found"})"};
    });
    // The fake has to be listening before this line, since its URL becomes part of the
    // configuration. This replaces the base SetUp instead of calling it; calling both would start
    // two servers.
    Start("TelegramApiEndpoint = " + bot_->Url("") + "\nPublicHost = http://vireon.test\n");
  }
  std::unique_ptr<FakeHttpServer> bot_;
};

TEST_F(CredentialApiTest, RefusalsAndOwnership) {
  AdminCaller alice(*server_, "alice");
  AdminCaller bob(*server_, "bob");
  auto smtp = OrderedJson{
      {"host", "mail.example"}, {"port", 25}, {"username", "u"}, {"password", "Smtp-Secret-1"}};
  // Reading the id as a number throws if the answer held an error instead, so a failed creation
  // stops the test here.
  int64_t id = alice.Response("/v1/credential/create", {{"name", "mail"}, {"template", "smtp"}, {"parameters", smtp}})["id"];
  ASSERT_GT(id, 0);
  int64_t second = alice.Response("/v1/credential/create", {{"name", "mail2"}, {"template", "smtp"}, {"parameters", smtp}})["id"];
  const std::string invalid = "requestError.invalidParams";
  // What another user's credential answers is what an id that does not exist would: bob never
  // learns that alice's is there. His placeholder password is refused too, because the stored
  // value is looked up for the caller. The cut-off JSON body carries a real password on purpose,
  // since the check at the end of the test then also covers what is logged for a body that fails
  // to parse.
  struct Case {
    AdminCaller* who;
    std::string path;
    std::string body;
    std::string answer;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {&alice, "/v1/credential/create", R"({"template":"nope","parameters":{}})",
       ErrorBody(invalid, "NewCredential:invalid credential template")},
      {&alice, "/v1/credential/create", R"({"template":"weixin-work-bot","parameters":{}})",
       ErrorBody(invalid, "NewCredential:webhook_url should be set")},
      {&alice, "/v1/credential/create", R"({"name":5})",
       "{\"response\":{\"error\":{\"code\":\"" + invalid + "\",\"message\":\"Unmarshal:*"},
      {&alice, "/v1/credential/create",
       R"({"template":"smtp","parameters":{"password":"Smtp-Secret-1")",
       "{\"response\":{\"error\":{\"code\":\"" + invalid + "\",\"message\":\"Unmarshal:*"},
      {&alice, "/v1/credential/get", R"({"id":0})", ErrorBody(invalid, "REQUEST_ID_NULL")},
      {&alice, "/v1/credential/get", "nope", ErrorBody(invalid, "REQUEST_PARAMS_INVALID")},
      {&bob, "/v1/credential/get", OrderedJson{{"id", id}}.dump(),
       ErrorBody(invalid, "ID_NOT_FOUND")},
      {&bob, "/v1/credential/modify",
       OrderedJson{{"id", id}, {"name", "taken"}, {"template", "smtp"}, {"parameters", smtp}}
           .dump(),
       ErrorBody("internalError", "no row found")},
      {&bob, "/v1/credential/modify",
       OrderedJson{{"id", id},
                   {"template", "smtp"},
                   {"parameters", {{"host", "h"}, {"port", 1}, {"password", "******"}}}}
           .dump(),
       ErrorBody(invalid, "password holds the placeholder ****** but no value of it is stored")},
      {&bob, "/v1/credential/delete", OrderedJson{{"ids", {id}}}.dump(),
       ErrorBody("internalError", "no row found")},
      {&alice, "/v1/credential/delete", R"({"ids":[]})",
       ErrorBody("internalError", "no row found")},
      {&bob, "/v1/credential/modify_default", OrderedJson{{"id", id}}.dump(),
       ErrorBody("internalError", "no row found")},
      {&alice, "/v1/credential/list", R"({"limit":"x"})",
       ErrorBody(invalid, "REQUEST_PARAMS_INVALID")},
  };
  for (const auto& c : cases) {
    std::string got = c.who->Post(c.path, c.body);
    // The star marks answers that end in the JSON parser's own wording, which the test does not
    // pin. An exact answer must not end with an asterisk, or it would be compared as a prefix.
    if (c.answer.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.answer.substr(0, c.answer.size() - 1))) << c.body << " " << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.path << " " << c.body;
    }
  }
  EXPECT_EQ(Text("SELECT name FROM credential WHERE id=?", {id}), "mail") << "another user changed nothing";
  EXPECT_EQ(bob.Response("/v1/credential/list")["total"], 0);

  // The list: the caller's own, no parameters, limit 500 read as 20.
  OrderedJson list = alice.Response("/v1/credential/list", {{"limit", 500}});
  EXPECT_EQ(list["total"], 2);
  EXPECT_EQ(list["user"], "alice");
  // This is the template's title for display, not the key "smtp" that was sent when the credential
  // was created.
  EXPECT_EQ(list["list"][0]["templateName"], "SMTP Config");
  EXPECT_EQ(list["list"][0].count("parameters"), 0u);
  // Compared as raw text to pin the shape of an empty list: it is null and not [].
  EXPECT_EQ(bob.Post("/v1/credential/list"), "{\"response\":{\"total\":0,\"list\":null,\"user\":\"bob\"}}\n");

  // The default flag twice is back where it was.
  for (bool want : {true, false}) {
    // The request carries the id and no wanted state, so the server flips what is stored: false
    // becomes true on the first round and false again on the second.
    EXPECT_EQ(alice.Post("/v1/credential/modify_default", OrderedJson{{"id", id}}), kOk);
    EXPECT_EQ(alice.Response("/v1/credential/get", {{"id", id}})["default"], want);
  }
  // A credential a chatbot uses stays.
  ASSERT_TRUE(db_->Exec("INSERT INTO chatbot (user, name, bot, cred_id) VALUES ('alice', 'helper', 'telegram', ?)", {second}).ok());
  // The refusal lists the names of the chatbots that use the credential. The chatbot row has to be
  // removed afterwards, or the deletion below would be refused as well.
  EXPECT_EQ(alice.Post("/v1/credential/delete", OrderedJson{{"ids", {second}}}),
            ErrorBody("internalError", "current credential is used by chatbots:[helper]"));
  ASSERT_TRUE(db_->Exec("DELETE FROM chatbot").ok());
  // Deleting takes the first id only.
  EXPECT_EQ(alice.Post("/v1/credential/delete", OrderedJson{{"ids", {second, id}}}),
            "{\"response\":{\"successNum\":1,\"failedNum\":1}}\n");
  EXPECT_EQ(Count("SELECT count(*) FROM credential WHERE id=?", {id}), 1);
  ExpectNotLogged({"Smtp-Secret-1"});
}

TEST_F(CredentialApiTest, SecretsAreMaskedAndKept) {
  AdminCaller alice(*server_, "alice");
  // Together the cases cover secrets under different keys, several in one template, and one that
  // is empty. The values are distinctive texts so that they can be searched for in the server's
  // output.
  struct Case {
    std::string templ;
    OrderedJson parameters;
    std::vector<std::string> secrets;  // keys answered as the placeholder
  } cases[] = {
      {"smtp", {{"host", "h"}, {"port", 25}, {"password", "S-smtp-1"}}, {"password"}},
      {"mysql-config", {{"host", "h"}, {"port", 3306}, {"user", "u"}, {"database", "d"}, {"password", "S-db-1"}}, {"password"}},
      {"ssh", {{"host", "h"}, {"port", 22}, {"user", "u"}, {"password", "S-ssh-1"}}, {"password"}},
      {"redis-auth", {{"host", "h"}, {"port", 6379}, {"auth", "S-redis-1"}}, {"auth"}},
      {"dropbox-access-token", {{"access_token", "S-dropbox-1"}}, {"access_token"}},
      {"tencent-cloud-api-key", {{"secret_id", "id1"}, {"secret_key", "S-tencent-1"}}, {"secret_key"}},
      {"voice-secret", {{"platform", "p"}, {"secret_id", "id2"}, {"secret_key", "S-voice-1"}}, {"secret_key"}},
      {"weixin-work",
       {{"corp_id", "c"}, {"agent_id", "1"}, {"corp_secret", "S-wx-1"}, {"token", "S-wx-2"}, {"encoding_aes_key", "S-wx-3"}},
       {"corp_secret", "token", "encoding_aes_key"}},
      {"weixin-work-bot", {{"webhook_url", "https://bot.example/S-bot-1"}}, {"webhook_url"}},
      {"weixin-official-account",
       {{"appid", "a"}, {"app_secret", "S-oa-1"}, {"token", "S-oa-2"}, {"encoding_aes_key", "S-oa-3"}},
       {"app_secret", "token", "encoding_aes_key"}},
      {"ssh", {{"host", "h2"}, {"port", 22}, {"user", "u"}, {"password", ""}}, {}},  // an empty one stays empty
      {"kimi-apikey", {{"api_key", "S-kimi-1"}}, {"api_key"}},
  };
  std::vector<std::string> used;
  std::map<std::string, int64_t> ids;
  for (const auto& c : cases) {
    OrderedJson created =
        alice.Response("/v1/credential/create",
                       {{"name", c.templ}, {"template", c.templ}, {"parameters", c.parameters}});
    ASSERT_TRUE(created.contains("id")) << c.templ << " " << created.dump();
    int64_t id = created["id"];
    // The template "ssh" occurs twice, and the later entry overwrites the earlier one. From here
    // on ids["ssh"] is the credential with the empty password, which the checks after the loop
    // depend on.
    ids[c.templ] = id;
    OrderedJson got = alice.Response("/v1/credential/get", {{"id", id}})["parameters"];
    // The expected answer is the input with the secret keys replaced; the other fields have to
    // come back unchanged. Passing it through nlohmann::json sorts its keys, whereas the server's
    // answer is compared in the order it arrived.
    OrderedJson want = c.parameters;
    for (const auto& k : c.secrets) {
      want[k] = "******";
      used.push_back(c.parameters[k]);
    }
    EXPECT_EQ(OrderedJson(got).dump(), OrderedJson(nlohmann::json(want)).dump())
        << c.templ;  // keys sorted on both sides
    // Sent back as they came: every stored secret stays.
    OrderedJson back = {{"id", id}, {"name", c.templ}, {"template", c.templ}, {"parameters", got}};
    EXPECT_EQ(alice.Post("/v1/credential/modify", back), kOk) << c.templ;
    // The request just sent held placeholders, so equality with the original parameters shows that
    // each one was swapped for the stored value. OrderedJson keeps the order of the decrypted
    // text, so this also requires the stored keys to be sorted.
    EXPECT_EQ(StoredParameters(*db_, id).dump(), nlohmann::json(c.parameters).dump()) << c.templ;
  }
  // An empty secret is shown as empty and not as the placeholder, so a client can tell that none
  // is set.
  EXPECT_EQ(alice.Response("/v1/credential/get", {{"id", ids["ssh"]}})["parameters"]["password"], "");

  // A new value replaces the stored one; the placeholder of a key never stored is refused.
  OrderedJson smtp = {{"host", "h"}, {"port", 25}, {"password", "S-smtp-2"}};
  const int64_t smtp_id = ids["smtp"];
  EXPECT_EQ(alice.Post("/v1/credential/modify",
                       OrderedJson{{"id", smtp_id}, {"template", "smtp"}, {"parameters", smtp}}),
            kOk);
  EXPECT_EQ(StoredParameters(*db_, smtp_id)["password"], "S-smtp-2");
  used.push_back("S-smtp-2");
  EXPECT_EQ(
      alice.Post(
          "/v1/credential/modify",
          OrderedJson{{"id", ids["ssh"]},
                      {"template", "ssh"},
                      {"parameters",
                       {{"host", "h2"}, {"port", 22}, {"user", "u"}, {"password", "******"}}}}),
      ErrorBody("requestError.invalidParams",
                "password holds the placeholder ****** but no value of it is stored"))
      << "an empty stored value is none";
  // Both templates have a key named "password", so matching by key alone would carry the smtp
  // password over into an ssh credential. The template has to match as well.
  EXPECT_EQ(alice.Post("/v1/credential/modify",
                       OrderedJson{
                           {"id", smtp_id},
                           {"template", "ssh"},
                           {"parameters",
                            {{"host", "h"}, {"port", 22}, {"user", "u"}, {"password", "******"}}}}),
            ErrorBody("requestError.invalidParams",
                      "password holds the placeholder ****** but no value of it is stored"))
      << "another template's stored value is not taken";
  // The refused change must leave the row as it was: neither the template switch nor the
  // placeholder may have been written.
  EXPECT_EQ(StoredParameters(*db_, smtp_id)["password"], "S-smtp-2");
  ExpectNotLogged(used);
}

// Each value is stored under an IV of its own: one secret stored twice gives two texts. A row
// stored in the earlier form (the key as IV) still reads, and is sealed anew when written.
TEST_F(CredentialApiTest, EqualSecretsStoreUnlikeAndEarlierRowsStillRead) {
  AdminCaller alice(*server_, "alice");
  const OrderedJson smtp = {
      {"host", "mail.example"}, {"port", 25}, {"username", "u"}, {"password", "Same-Secret"}};
  int64_t a = alice.Response("/v1/credential/create",
                             {{"name", "a"}, {"template", "smtp"}, {"parameters", smtp}})["id"];
  int64_t b = alice.Response("/v1/credential/create",
                             {{"name", "b"}, {"template", "smtp"}, {"parameters", smtp}})["id"];
  const std::string stored_a = Text("SELECT parameters FROM credential WHERE id=?", {a});
  const std::string stored_b = Text("SELECT parameters FROM credential WHERE id=?", {b});
  // Compares the ciphertexts: with a fixed IV, equal parameters under one key would give equal
  // texts and show that two credentials share a secret.
  EXPECT_NE(stored_a, stored_b);
  EXPECT_TRUE(stored_a.starts_with("v2:")) << stored_a;
  EXPECT_EQ(StoredParameters(*db_, a)["password"], "Same-Secret");
  EXPECT_EQ(StoredParameters(*db_, b)["password"], "Same-Secret");

  const OrderedJson old = {
      {"host", "legacy.example"}, {"port", 25}, {"username", "u"}, {"password", "Old-Secret"}};
  // Plants the earlier form directly in the row, since the server itself now writes texts that
  // start with "v2:". The host differs from the one created above, so the next read shows that
  // this planted row is the one being decrypted.
  ASSERT_TRUE(
      db_->Exec("UPDATE credential SET parameters=? WHERE id=?",
                {*utils::AesEncrypt(env::kDefaultCredentialKey, nlohmann::json(old).dump()), b})
          .ok());
  OrderedJson got = alice.Response("/v1/credential/get", {{"id", b}})["parameters"];
  EXPECT_EQ(got["host"], "legacy.example") << got.dump();
  EXPECT_EQ(got["password"], "******");
  EXPECT_EQ(
      alice.Post("/v1/credential/modify",
                 OrderedJson{{"id", b}, {"name", "b"}, {"template", "smtp"}, {"parameters", got}}),
      kOk);
  // Saving the masked parameters back makes the server open the earlier form, take the password
  // from it and write the row in the new form. The check that follows makes sure the password
  // survived that change.
  EXPECT_TRUE(Text("SELECT parameters FROM credential WHERE id=?", {b}).starts_with("v2:"));
  EXPECT_EQ(StoredParameters(*db_, b)["password"], "Old-Secret");
}

TEST_F(CredentialApiTest, TelegramAgainstTheBotApi) {
  AdminCaller alice(*server_, "alice");
  const std::string token = "123456:S-telegram-token";
  // With "callback" the bot is to receive its messages through a webhook, so creating the
  // credential registers one with the bot API.
  OrderedJson params = {{"access_token", token}, {"receive_message", "callback"}};
  OrderedJson created = alice.Response(
      "/v1/credential/create", {{"name", "bot"}, {"template", "telegram"}, {"parameters", params}});
  ASSERT_TRUE(created.contains("id")) << created.dump();
  int64_t id = created["id"];
  // Counts exact paths, each comparison adding 0 or 1. The path contains the token, so a call made
  // with the placeholder or another token would not be counted.
  auto calls = [&](const std::string& method) {
    int n = 0;
    for (const auto& r : bot_->requests()) n += r.path == "/bot" + token + "/" + method;
    return n;
  };
  EXPECT_EQ(calls("setWebhook"), 1);
  EXPECT_EQ(alice.Response("/v1/credential/get", {{"id", id}})["parameters"]["access_token"], "******");
  // Sent back as read, the stored token stays and its bindings take it.
  OrderedJson back = {
      {"id", id},
      {"name", "bot"},
      {"template", "telegram"},
      {"parameters", alice.Response("/v1/credential/get", {{"id", id}})["parameters"]}};
  EXPECT_EQ(alice.Post("/v1/credential/modify", back), kOk);
  // The token makes the duplicate, not the name: "again" is new, and the answer names the existing
  // credential "bot".
  EXPECT_EQ(
      alice.Post("/v1/credential/create",
                 OrderedJson{{"name", "again"}, {"template", "telegram"}, {"parameters", params}}),
      ErrorBody("internalError", "AddCreditTrans:duplicated telegram credential(bot)"));
  EXPECT_EQ(alice.Post("/v1/credential/delete", OrderedJson{{"ids", {id}}}),
            "{\"response\":{\"successNum\":1,\"failedNum\":0}}\n");
  // The delete request is answered without waiting for the webhook's removal, so the count has to
  // be polled. A direct comparison here would depend on timing.
  EXPECT_TRUE(Eventually([&] { return calls("deleteWebhook") >= 2; })) << "before the set, then in the background";
  // The part after the colon is searched for on its own as well, which also catches output where
  // the token was split or shortened.
  ExpectNotLogged({token, "S-telegram-token"});
}

// --- environment variables -------------------------------------------------------------

TEST_F(AdminApiTest, EnvironmentVariables) {
  AdminCaller alice(*server_, "alice");
  AdminCaller bob(*server_, "bob");
  // The pattern needs at least two characters: one letter or underscore, then one word character.
  // "A1" and "_x" pass and "a" fails. The whole name has to match, so "ab-c" fails although it
  // begins well.
  const std::string bad_name = ErrorBody(
      "requestError.invalidParams", "invalid variable name, which must meets regex:[a-zA-Z_]+\\w+");
  // The type "number" is checked, and "1e3" counts as a number; "boolean" is not, so "maybe" is
  // stored as it is. The second A1 has to stay after the first, as it tests the clash with the
  // existing row.
  struct Case {
    std::string key, type, value, answer;
  } cases[] = {
      {"A1", "string", "V-a1", kOk},
      {"_x", "string", "V-x", kOk},
      {"ab_9", "boolean", "maybe", kOk},
      {"a", "string", "V-1", bad_name},
      {"1ab", "string", "V-2", bad_name},
      {"ab-c", "string", "V-3", bad_name},
      {"äb", "string", "V-4", bad_name},
      {"", "string", "V-5", bad_name},
      {"num", "number", "1e3", kOk},
      {"num2", "number", "abc",
       ErrorBody("requestError.invalidParams", "abc is not number format")},
      {"A1", "string", "V-dup", ""},  // the store's unique key
  };
  for (const auto& c : cases) {
    std::string got = alice.Post("/v1/env_variable/create",
                                 OrderedJson{{"key", c.key}, {"type", c.type}, {"value", c.value}});
    // The wording of this error comes from the database, so the error code alone is compared.
    if (c.answer.empty()) {
      EXPECT_NE(got.find("\"code\":\"internalError\""), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.answer) << c.key;
    }
  }
  EXPECT_EQ(Text("SELECT value FROM env_variable WHERE user='alice' AND `key`='ab_9'"), "maybe");
  EXPECT_EQ(alice.Post("/v1/env_variable/create", "[]"),
            ErrorBody("requestError.invalidParams", "REQUEST_PARAMS_INVALID"));

  // Modify: a missing key, a number to text, the others' variables are missing too.
  EXPECT_EQ(alice.Post("/v1/env_variable/modify", OrderedJson{{"key", "missing"}, {"value", "x"}}),
            ErrorBody("requestError.invalidParams", "no row found"));
  // The request carries no type. The check for a number follows the type stored when the variable
  // was created.
  EXPECT_EQ(alice.Post("/v1/env_variable/modify", OrderedJson{{"key", "num"}, {"value", "ten"}}),
            ErrorBody("requestError.invalidParams", "ten is not number format"));
  EXPECT_EQ(bob.Post("/v1/env_variable/modify", OrderedJson{{"key", "A1"}, {"value", "V-bob"}}),
            ErrorBody("requestError.invalidParams", "no row found"));
  EXPECT_EQ(
      alice.Post("/v1/env_variable/modify", OrderedJson{{"key", "A1"}, {"value", "V-a1-new"}}),
      kOk);
  EXPECT_EQ(alice.Post("/v1/env_variable/modify", OrderedJson{{"key", "a"}, {"value", "x"}}),
            bad_name);

  // Lists: the caller's own; limit 0 is 20, a larger one is used as it is.
  for (int i = 0; i < 25; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "k%d", i);
    ASSERT_EQ(alice.Post("/v1/env_variable/create", OrderedJson{{"key", key}, {"value", "V-k"}}),
              kOk);
  }
  EXPECT_EQ(alice.Response("/v1/env_variable/list", {{"limit", 0}})["list"].size(), 20u);
  // The negative offset skips nothing: all 29 rows come back. The limit of 500 is not cut to 20
  // here, unlike in the credential list.
  OrderedJson all = alice.Response("/v1/env_variable/list", {{"limit", 500}, {"offset", -4}});
  EXPECT_EQ(all["total"], 29);
  EXPECT_EQ(all["list"].size(), 29u);
  // The spaces around the keyword are dropped before the search; with them it would match nothing.
  OrderedJson found = alice.Response("/v1/env_variable/list", {{"keyword", "  a1 "}});
  ASSERT_EQ(found["total"], 1);
  EXPECT_EQ(found["list"][0]["value"], "V-a1-new");
  EXPECT_EQ(found["list"][0].size(), 7u);
  EXPECT_EQ(bob.Response("/v1/env_variable/list")["total"], 0);

  // Delete: [] refused; keys that do not exist pass silently; bob's delete leaves alice's.
  EXPECT_EQ(alice.Post("/v1/env_variable/delete", OrderedJson{{"keys", OrderedJson::array()}}),
            ErrorBody("requestError.invalidParams", "Please select target!"));
  // Bob gets the same success as for keys that do not exist, so the answer alone does not show
  // that alice's A1 survived. The total below does: 29 minus the one alice deletes herself is 28.
  EXPECT_EQ(bob.Post("/v1/env_variable/delete", OrderedJson{{"keys", {"A1"}}}), kOk);
  EXPECT_EQ(alice.Post("/v1/env_variable/delete", OrderedJson{{"keys", {"A1", "nothing"}}}), kOk);
  EXPECT_EQ(alice.Response("/v1/env_variable/list", {{"limit", 500}})["total"], 28);
  ExpectNotLogged({"V-a1", "V-x", "V-dup", "V-a1-new", "V-bob", "V-k"});
}

// --- settings --------------------------------------------------------------------------

TEST_F(AdminApiTest, Settings) {
  AdminCaller alice(*server_, "alice");
  AdminCaller bob(*server_, "bob");
  // Days is a string in both directions, and these defaults are also what a user without a saved
  // setting sees.
  const std::string defaults = "{\"response\":{\"days\":\"30\",\"enabled\":false}}\n";
  EXPECT_EQ(alice.Post("/v1/user/get_log_config"), defaults);
  const std::string invalid_days = ErrorBody("requestError.invalidParams", "Invalid Days");
  // The text has to be a whole number above zero. The bare number 7 is the wrong JSON type and
  // fails earlier, with a different message. The two valid bodies come last, and the answer read
  // afterwards is the later one, enabled with 7 days.
  struct Case {
    std::string body, answer;
  } cases[] = {
      {R"({"enabled":true,"days":"0"})", invalid_days},
      {R"({"enabled":true,"days":"-3"})", invalid_days},
      {R"({"enabled":true,"days":"7d"})", invalid_days},
      {R"({"enabled":true,"days":""})", invalid_days},
      {R"({"enabled":true,"days":7})",
       ErrorBody("requestError.invalidParams", "Invalid parameters")},
      {R"({"enabled":false,"days":"14"})", kOk},
      {R"({"enabled":true,"days":"7"})", kOk},
  };
  for (const auto& c : cases) EXPECT_EQ(alice.Post("/v1/user/set_log_config", c.body), c.answer) << c.body;
  EXPECT_EQ(alice.Post("/v1/user/get_log_config"), "{\"response\":{\"days\":\"7\",\"enabled\":true}}\n");
  // Two settings were saved, so one row shows that the second save updated the first.
  EXPECT_EQ(Count("SELECT count(*) FROM config WHERE user='alice' AND `key`='log'"), 1);
  EXPECT_EQ(bob.Post("/v1/user/get_log_config"), defaults) << "a user's own setting";
  // A stored 0 reads as switched off, and the days shown are then the default 30 rather than 0.
  ASSERT_TRUE(db_->Exec("UPDATE config SET value='0' WHERE user='alice' AND `key`='log'").ok());
  EXPECT_EQ(alice.Post("/v1/user/get_log_config"), defaults);

  // The voice assistant: keys never answered; an empty one keeps the stored; one row. The
  // installation's settings are the administrator's to write.
  AdminCaller admin(*server_, "vireon");
  OrderedJson va = alice.Response("/v1/user/get_va_config");
  EXPECT_EQ(va["enabled"], false);
  EXPECT_EQ(admin.Post("/v1/user/set_va_config", OrderedJson{{"enabled", true},
                                                             {"apiKey", "VA-key-1"},
                                                             {"secretId", "sid"},
                                                             {"secretKey", "VA-secret-1"}}),
            kOk);
  // The second save leaves apiKey out and sends an empty secretKey while changing secretId. The
  // changed secretId shows that the save took effect, and the decrypted column below that the
  // stored secret was kept.
  EXPECT_EQ(admin.Post("/v1/user/set_va_config",
                       OrderedJson{{"enabled", true}, {"secretId", "sid2"}, {"secretKey", ""}}),
            kOk);
  va = admin.Response("/v1/user/get_va_config");
  EXPECT_EQ(va["enabled"], true);
  EXPECT_EQ(va["secretId"], "sid2");
  EXPECT_EQ(va["apiKey"], "");
  EXPECT_EQ(va["secretKey"], "");
  // The setting belongs to the installation, so two saves leave one row. Its user column holds the
  // account that wrote it.
  EXPECT_EQ(Count("SELECT count(*) FROM voice_assistant_config"), 1);
  EXPECT_EQ(Text("SELECT user FROM voice_assistant_config"), "vireon");
  std::string stored_key = Text("SELECT secret_key FROM voice_assistant_config");
  EXPECT_EQ(stored_key.find("VA-secret-1"), std::string::npos) << "stored under the cipher";
  auto plain = utils::OpenSecret(env::kDefaultCredentialKey, stored_key);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "VA-secret-1");
  EXPECT_EQ(admin.Post("/v1/user/set_va_config", "{"),
            ErrorBody("requestError.invalidParams", "Invalid parameters"));

  // Keyboard automation: false before anyone saved it.
  EXPECT_EQ(alice.Post("/v1/user/get_keyboard_rpa_config"), "{\"response\":{\"enabled\":false}}\n");
  EXPECT_EQ(admin.Post("/v1/user/set_keyboard_rpa_config", R"({"enabled":true})"), kOk);
  // Bob reads what the administrator saved, as there is one value for everybody. Its row is filed
  // under the user "system" and not under the writer's name.
  EXPECT_EQ(bob.Post("/v1/user/get_keyboard_rpa_config"), "{\"response\":{\"enabled\":true}}\n");
  EXPECT_EQ(Text("SELECT user FROM config WHERE `key`='keyboard_rpa'"), "system");
  EXPECT_EQ(admin.Post("/v1/user/set_keyboard_rpa_config", R"({"enabled":"x"})"),
            ErrorBody("requestError.invalidParams", "Invalid parameters"));
  ExpectNotLogged({"VA-key-1", "VA-secret-1"});
}

// The tool report: the programs the server finds on its PATH, portaudio through pkg-config.
TEST(VoiceToolsTest, ReportedFromThePath) {
  testing::TempDir stubs;
  // The server's PATH will consist of this folder alone, so the result does not depend on what the
  // machine has installed. The stubs only need to exist and be executable.
  for (const char* tool : {"sox", "swig", "ffmpeg"}) {
    stubs.Write(tool, "#!/bin/sh\nexit 0\n");
    ::chmod(stubs.File(tool).c_str(), 0755);
  }
  // pkg-config knows portaudio only when the test says so.
  stubs.Write("pkg-config", "#!/bin/sh\n[ \"$1 $2\" = \"--exists portaudio-2.0\" ] && [ -f \"" + stubs.File("pa") +
                                "\" ]\n");
  ::chmod(stubs.File("pkg-config").c_str(), 0755);
  // Each round starts a new server in a new folder, while the stub folder is shared. The marker
  // file "pa" alone decides what the pkg-config stub answers.
  for (bool portaudio : {true, false}) {
    if (portaudio) stubs.Write("pa", "");
    else fs::remove(stubs.File("pa"));
    testing::TempDir dir;
    int port = testing::FreePort();
    // The endpoint is a loopback port where nothing listens, so a call to it fails at once and
    // never leaves the machine.
    dir.Write("conf/app.conf", "httpport = " + std::to_string(port) + "\nTelegramApiEndpoint = http://127.0.0.1:" +
                                   std::to_string(testing::ClosedLoopbackPort()) + "\n");
    std::string binary = VIREON_BINARY;
    // The shell changes into the folder so that conf/app.conf is found there, and sets PATH for
    // the server alone. The exec replaces the shell, so server.pid() is the server's own process,
    // which the wait below needs. The single quotes mean that none of the paths may contain a
    // quote.
    testing::Subprocess server({"/bin/sh", "-c", "cd '" + dir.path() + "' && PATH='" + stubs.path() + "' exec '" + binary + "'"},
                               dir.File("out.log"));
    ASSERT_TRUE(testing::WaitForListener(server.pid(), port, 30000)) << testing::ReadFile(dir.File("out.log"));
    // This server was not started through ServerProcess, so there is no SignIn. The test writes a
    // session file into the server's session folder itself, and the cookie below carries the same
    // id, 32 times the letter a.
    http::FileSessionStore store(dir.File("session"), 86400);
    auto db = storage::Database::OpenSqlite({dir.File("vireon.db")});
    ASSERT_TRUE(db.ok()) << db.status().message();
    ASSERT_TRUE(store.Save(std::string(32, 'a'), SignedInSession(**db, "vireon")).ok());
    testing::HttpClient http("http://127.0.0.1:" + std::to_string(port));
    OrderedJson va;
    // The tool report is not ready at once, and until then envRequirements is not an object. The
    // last answer stays in va, which the checks after the loop read.
    EXPECT_TRUE(Eventually([&] {
      va = OrderedJson::parse(http.Call("POST", "/v1/user/get_va_config", "{}",
                                        {"Cookie: vireon_uid=" + std::string(32, 'a')})
                                  .body)["response"];
      return va["envRequirements"].is_object();
    })) << va.dump();
    // Compared as text, so the alphabetical order of the keys matters as well as the values.
    OrderedJson want = {{"ffmpeg", true},
                        {"pkg-config", true},
                        {"portaudio", portaudio},
                        {"sox", true},
                        {"swig", true}};
    EXPECT_EQ(va["envRequirements"].dump(), want.dump());
    // The overall result is true only when no tool is missing: with portaudio absent, four of five
    // are found and it is false.
    EXPECT_EQ(va["envResult"], portaudio);
  }
}

// --- the system page -------------------------------------------------------------------

class SystemApiTest : public AdminApiTest {
 protected:
  void SetUp() override {
    // The handler captures the fixture and reads latest_ and flag_ at each request, so a test
    // changes what the release service says by assigning them before its next call, without a
    // restart.
    release_ = std::make_unique<FakeHttpServer>([this](const HttpRequest& r) {
      if (r.path == "/v1/vireon/api/version")
        return HttpResponse{
            200,
            {},
            OrderedJson{{"latest_version", latest_},
                        {"upgrade", flag_},
                        {"Download", {{"linux_amd64", "http://127.0.0.1:1/x.tar.gz"}}}}
                .dump()};
      return HttpResponse{404, {}, ""};
    });
    // A fixed local address makes the node list the same on every machine, so it can be compared
    // as text.
    Start("ReleaseServiceEndpoint = " + release_->Url("") + "\nLocalIp = 10.9.8.7\n");
  }
  std::unique_ptr<FakeHttpServer> release_;
  std::string latest_ = "v0.4.2";
  bool flag_ = false;
};

TEST_F(SystemApiTest, NodesVersionsAndUpgrade) {
  AdminCaller admin(*server_, "vireon");
  AdminCaller named_admin(*server_, "admin");
  AdminCaller alice(*server_, "alice");
  OrderedJson nodes = OrderedJson::parse(alice.Get("/v1/system/node"))["response"];
  ASSERT_EQ(nodes["list"].size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes["list"][0].dump(),
            R"({"ip":"10.9.8.7","runningDaemonList":[],"RunningDaemonCount":0,"mem":{"total":0,"available":0,"used":0,"usedPercent":0},"cpu":{"percent":0},"disk":{"usedPercent":0}})");

  // The version rows are filled in while the server is already answering, so the test waits for
  // all 20. The version check needs them: with the table emptied at the end of the test it answers
  // "no row found".
  ASSERT_TRUE(Eventually([&] { return Count("SELECT count(*) FROM product_version") == 20; }));
  // Versions are compared number by number: v0.4.10 is newer than v0.4.2 although it sorts before
  // it as text. An older release offers nothing. The service's own flag is enough to offer an
  // upgrade even when the versions are equal.
  struct Case {
    std::string latest;
    bool flag, upgrade;
  } cases[] = {{"v0.4.2", false, false}, {"v0.4.10", false, true}, {"v0.4.1", false, false}, {"v0.4.2", true, true}};
  for (const auto& c : cases) {
    latest_ = c.latest;
    flag_ = c.flag;
    EXPECT_EQ(alice.Get("/v1/system/check_version"),
              "{\"response\":{\"latestVersion\":\"" + c.latest + "\",\"currentVersion\":\"v0.4.2\",\"upgrade\":" +
                  (c.upgrade ? "true" : "false") + ",\"download\":{\"linux_amd64\":\"http://127.0.0.1:1/x.tar.gz\"}}}\n")
        << c.latest;
  }
  // The upgrade: the built-in administrator only, whatever another account is named.
  latest_ = "v0.4.2";
  // The last case above left the flag set. It has to be cleared before the administrator's call,
  // which would otherwise find an upgrade on offer instead of the "Latest version" answer.
  flag_ = false;
  // An account that is merely called "admin" is refused just like alice; the built-in one is
  // "vireon".
  for (AdminCaller* who : {&named_admin, &alice})
    EXPECT_EQ(who->Get("/v1/system/upgrade"), ErrorBody("permissionDenied", "permissionDenied"));
  EXPECT_EQ(admin.Get("/v1/system/upgrade"), "{\"response\":{\"data\":\"Latest version, no need to upgrade!\"}}\n");
  ASSERT_TRUE(db_->Exec("DELETE FROM product_version").ok());
  EXPECT_EQ(alice.Get("/v1/system/check_version"), ErrorBody("internalError", "no row found"));
}

// Outside standalone mode the nodes come from the Redis set of live addresses.
TEST(SystemNodesTest, FromTheRedisSet) {
  testing::RedisServer redis;
  ServerProcess server({.conf = "Mode = cluster\nRedisIp = 127.0.0.1\nRedisPort = " + std::to_string(redis.port()) + "\n"});
  ASSERT_TRUE(server.started()) << server.Output();
  auto pool = std::make_shared<utils::RedisPool>(utils::RedisPoolOptions{},
                                                 utils::MakeRedisConnect({"127.0.0.1", redis.port(), "", 2000, 2000}));
  // Borrows a connection from the test's own pool for every command, so the test can plant and
  // read keys next to the server's connections.
  auto r = [&](std::initializer_list<std::string_view> args) { return pool->Borrow().Command(args); };
  ASSERT_TRUE(r({"SADD", "workflow_alive_ips", "10.0.0.1", "10.0.0.2"}).ok());
  ASSERT_TRUE(r({"SET", "10.0.0.1", "1"}).ok());
  // The figures are divided by 1048576 in the answer: 2097152 becomes 2, 524288 becomes 0.5 and
  // 1572864 becomes 1.5. The processor and disk values planted next lose their fractions, 12.7
  // giving 12 and 40.2 giving 40.
  ASSERT_TRUE(r({"SET", "10.0.0.1_mem", R"({"total":2097152,"available":524288,"used":1572864,"usedPercent":75})"}).ok());
  ASSERT_TRUE(r({"SET", "10.0.0.1_cpu", "12.7"}).ok());
  ASSERT_TRUE(r({"SET", "10.0.0.1_disk", "40.2"}).ok());
  testing::HttpClient http(server.Base());
  std::string login = http.Call("POST", "/v1/user/login", R"({"name":"vireon","password":"Vireon@24"})").headers["set-cookie"];
  // Keeps the name=value pair in front of the first semicolon; the attributes after it are meant
  // for the browser and are not sent back.
  std::string cookie = "Cookie: " + login.substr(0, login.find(';'));
  OrderedJson nodes =
      OrderedJson::parse(http.Call("GET", "/v1/system/node", "", {cookie}).body)["response"];
  ASSERT_EQ(nodes["list"].size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes["list"][0].dump(),
            R"({"ip":"10.0.0.1","runningDaemonList":[],"RunningDaemonCount":0,"mem":{"total":2,"available":0.5,"used":1.5,"usedPercent":75},"cpu":{"percent":12},"disk":{"usedPercent":40}})");
  // Must be read after the node request, because it is that request which removes an address
  // without a live key from the set.
  auto members = r({"SMEMBERS", "workflow_alive_ips"});
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->elements.size(), 1u) << "the dead address left the set";
  EXPECT_EQ(members->elements[0].str, "10.0.0.1");
}

}  // namespace
}  // namespace vireon::cmd
