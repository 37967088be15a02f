/*
 * Keeps the table of known releases and carries out the upgrade of an installation. The built-in
 * releases are written to the table at start, and the row with the highest id counts as the local
 * version. An upgrade compares that with the release service's answer, downloads the archive for
 * this platform, checks its signature, unpacks it into a staging folder, and only then sets the
 * old files aside and moves the new ones in. Steps up to the unpacking leave the installed program
 * files as they are, so a failure there needs no undoing.
 */
#include "models/product_version.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include "env/settings.h"
#include "models/http_exchange.h"
#include "models/store_common.h"
#include "storage/database.h"
#include "storage/model.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/logger.h"

namespace vireon::models {
namespace {

namespace fs = std::filesystem;

struct BuiltIn {
  const char* version;
  const char* date;
  const char* desc;
};

// Order matters: rows are inserted from top to bottom and the highest id is taken as the local
// version, so a new release belongs at the end. Put higher up, it would get a lower id than the
// last entry on a fresh table, and GetLatestLocalVersion would not report it.
constexpr BuiltIn kReleases[] = {
    {"v0.1.0", "2020/12/01",
     "(1) Credential list management\n(2) Execution list management\n(3) Loop engine\n(4) Support "
     "workflow and execution detail \n(5) Test workflow\n(6) Create workflow\n"},
    {"v0.1.5", "2021/01/01",
     "(1) Support ssh\n(2) Support send telegram message\n(3) Support upload local file to telegram\n(4) "
     "Support download file to local\n(5) Support docker-compose to deploy\n(6) Support crontab\n(7) "
     "Support pull telegram message by get updates api\n(8) Support user login module\n(9) Support static "
     "html file\n(10) Support workflow list management\n"},
    {"v0.2.0", "2021/02/01",
     "(1) Support api request\n(2) Support mysql\n(3) Support email approval\n(4) Support pause and resume "
     "operation\n(5) Support dropbox\n(6) Support rss trigger\n(7) Support duplicated detection\n(8) "
     "Support forward telegram message\n"},
    {"v0.2.6", "2021/06/01", "(1) Standard engine\n(2) Support worker pool to control concurrency\n"},
    {"v0.2.7", "2021/11/01",
     "(1) Telegram inline keyboard message\n(2) Telegram message response\n(3) Crontab\n(4) Python "
     "supports stop operations\n"},
    {"v0.2.8", "2022/01/01", "(1) Chat bot\n(2) Support stop operation and set start app\n(3) Support interval\n"},
    {"v0.2.9", "2022/02/01", "(1)Variable expression in if condition app\n"},
    {"v0.3.0", "2022/03/01", "(1) Support php,javascript,shell\n(2) Chat bot management\n"},
    {"v0.3.1", "2022/04/01",
     "(1) IF control flow\n(2) Callback control flow \n(3) Aggregation control flow\n(4) Workflow output "
     "config\n"},
    {"v0.3.2", "2022/05/01",
     "(1) API and crontab management\n(2) Async/Sync api support router\n(3) Crontab add repeat task "
     "detection\n(4) Variable expression support negative number\n"},
    {"v0.3.3", "2022/06/01", "(1) Telegram approval\n"},
    {"v0.3.4", "2022/07/01",
     "(1) Sql version management\n(2) Separate api port and web port\n(3) Clean expired execution data\n(4) "
     "Update password\n"},
    {"v0.3.5", "2022/08/01",
     "(1) Local variable\n(2) Variable expression\n(3) User management\n(4) Support ssh operation\n(5) "
     "Async/Sync api support login verification\n(6) Remove redis requirement in standalone deployment\n"},
    {"v0.3.6", "2023/05/01",
     "(1) Support db/redis distributed lock\n(2) Concurrency safe queue/map\n(3) Split execution and "
     "appInst table by week to support big data needs(cluster mode)\n(4) Snowflake algorithm to generate "
     "uid\n(5) Error trigger\n(6) Default credential config\n(7) Docker deployment\n"},
    {"v0.3.7", "2023/06/01",
     "(1) Support stand alone mode\n(2) Workflow examples\n(3) Support sqlite3 database\n(4) Parallel "
     "gateway\n(5) Fast engine and standard engine\n(6) Support cluster mode\n"},
    {"v0.3.8", "2023/06/01",
     "(1) Worker node monitor\n(2) Event gateway\n(3) Exception handling(exception branch)\n(4) Support "
     "throw exception\n(5) SubWorkflow(async/sync)\n(6) Daemon process management\n"},
    {"v0.3.9", "2023/07/01",
     "(1) Code snippet management\n(2) Form user task and management\n(3) Loop attribute\n(4) "
     "Approval(web/telegram)\n"},
    {"v0.4.0", "2023/07/16", "(1) Publish beta version"},
    {"v0.4.1", "2023/08/13",
     "(1) Get/Set local variable\n(2) Socket(UDP/TCP) trigger\n(3) Rename API input/output\n"},
    {"v0.4.2", "2023/09/09", "(1) Support telegram message interaction\n"},
};

// The local day as eight digits, such as 20230909, which fits the buffer with its terminator.
// localtime_r fills a local struct, so concurrent calls do not share a result.
std::string TodayCompact() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// Creates missing parents as well and accepts a folder that already exists, but the chmod reaches
// only the last folder of the path. Parents that must be private need a call of their own.
Status MakePrivateDir(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Status::Error("create " + path + ": " + ec.message());
  if (::chmod(path.c_str(), 0700) != 0) return Status::Error("chmod " + path + ": " + std::strerror(errno));
  return {};
}

// The three deleters let unique_ptr release the OpenSSL objects on each return path of
// VerifyReleaseArchive.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Returns the whole file in memory, zero bytes included; an empty file is a success with an empty
// string.
Result<std::string> ReadFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  // fread returns 0 both at the end and on an error, so the error flag tells them apart. It must
  // be read before fclose ends the stream.
  bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) return Status::Error("read " + path);
  return data;
}

// Moves the entry into the folder, logging as the upgrade's backup step does.
void BackUp(const std::string& work_dir, const std::string& name, const std::string& dest_dir) {
  std::string from = work_dir + "/" + name, to = dest_dir + "/" + name;
  // An entry that does not exist is skipped without a log line.
  if (!utils::Exists(from)) return;
  std::error_code ec;
  // A second upgrade on the same day uses the same dated folder. The earlier backup is removed
  // first, because a rename cannot replace a folder that has content.
  if (fs::exists(to)) fs::remove_all(to, ec);
  fs::rename(from, to, ec);
  // A failed move is logged and not reported to the caller.
  if (ec) {
    log::Error("move " + name + " to " + to + " error:" + ec.message());
  } else {
    log::Warn("move " + name + " to " + to + " success");
  }
}

}  // namespace

// The unique key on the version is what lets InitProductVersion run at each start without adding
// duplicate rows.
Status RegisterProductVersionModels() {
  using namespace storage;
  return RegisterModel(Model("product_version",
                             {BigInt("id").AutoIncrement(), Varchar("version", 30).Default(""),
                              MediumText("desc").Null(), Varchar("publish_date", 30).Default(""),
                              Timestamp("create_at").AutoNowAdd()},
                             {UniqueKey("product_version_uniq", {"version"})}));
}

// Depends on the table and its unique key being in place. Insert results are ignored, so one
// rejected row does not stop those after it.
void InitProductVersion() {
  auto db = Db();
  if (!db.ok()) return;
  for (const auto& r : kReleases) {
    // An existing version fails on the unique key and stays as it is.
    (void)(*db)->Exec("INSERT INTO product_version (version, `desc`, publish_date, create_at) VALUES (?, ?, ?, ?)",
                      {r.version, r.desc, r.date, NowText()});
  }
}

std::vector<ProductVersion> GetVersionList() {
  std::vector<ProductVersion> out;
  auto db = Db();
  if (!db.ok()) return out;
  // The backquotes are needed because desc is an SQL keyword.
  auto rows = (*db)->Query("SELECT id, version, `desc`, publish_date, create_at FROM product_version ORDER BY id DESC");
  if (!rows.ok()) return out;
  for (const auto& r : *rows) {
    out.push_back({r.Int("id"), r.Text("version"), r.Text("desc"), r.Text("publish_date"), r.Text("create_at")});
  }
  return out;
}

// The highest id decides, not the version text or the date. An empty table comes back as the
// store's error rather than as an empty version.
Result<std::string> GetLatestLocalVersion() {
  auto db = Db();
  if (!db.ok()) return db.status();
  auto row = (*db)->QueryRow("select version from product_version order by id desc limit 1");
  if (!row.ok()) return row.status();
  return row->Text("version");
}

// Needs a configured service address; without one it fails before any request is made. Transport
// errors and a body that does not parse as JSON are passed on as they come.
Result<VersionResponse> GetLatestOnlineVersion() {
  const std::string& base = env::RunTimeCmdFlag.ReleaseServiceEndpoint;
  if (base.empty()) return Status::Error("the release service address (ReleaseServiceEndpoint) is not set");
  auto answer = HttpExchange({.url = base + "/v1/vireon/api/version", .timeout_ms = 30000});
  if (!answer.ok()) return answer.status();
  VersionResponse v;
  if (Status s = json::Unmarshal(answer->body, &v); !s.ok()) return s;
  return v;
}

// Compares dot-separated parts from left to right and returns -1, 0 or 1 at the first difference.
// Numeric parts compare as numbers, so 0.10.0 is above 0.9.9, and v0.4 equals 0.4.0. If either
// part is not purely digits, the two compare as text.
int CompareVersions(std::string_view a, std::string_view b) {
  if (a.starts_with('v')) a.remove_prefix(1);
  if (b.starts_with('v')) b.remove_prefix(1);
  auto digits = [](std::string_view p) {
    return !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
  };
  while (!a.empty() || !b.empty()) {
    // Takes the text before the next dot and shortens the view past it. Without a dot the view
    // becomes empty, which is how the loop comes to its end.
    auto cut = [](std::string_view& s) {
      auto dot = s.find('.');
      std::string_view part = s.substr(0, dot);
      s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
      return part;
    };
    std::string_view pa = cut(a), pb = cut(b);
    // Only a numeric counterpart turns a missing part into 0. Against text it stays empty and
    // sorts lower, so 1.0 is below 1.0.rc.
    if (pa.empty() && !pb.empty() && digits(pb)) pa = "0";  // a missing part counts as 0
    if (pb.empty() && !pa.empty() && digits(pa)) pb = "0";
    if (digits(pa) && digits(pb)) {
      // As numbers of any length: leading zeros dropped, then the longer is the larger.
      pa.remove_prefix(std::min(pa.find_first_not_of('0'), pa.size()));
      // A part of zeros alone has no other digit to find; min then limits the cut to its length
      // and leaves it empty, so 000 equals 0.
      pb.remove_prefix(std::min(pb.find_first_not_of('0'), pb.size()));
      if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
    }
    // Numeric parts have equal length here, so text order is also numeric order.
    if (int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// The service's own flag decides first, even when the local version is not older. Otherwise both
// versions must be known: local v0.4.2 against online v0.4.10 is due, since 2 is below 10.
bool UpgradeDue(const std::string& local, const VersionResponse& online) {
  if (online.Upgrade) return true;
  return !local.empty() && !online.LatestVersion.empty() && CompareVersions(local, online.LatestVersion) < 0;
}

// The architecture is fixed when the program is built, not read from the running machine. The
// result, such as linux_amd64, must match a key of the release service's download map exactly.
std::string PlatformKey() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__i386__)
  const char* arch = "386";
#else
  const char* arch = "unknown";
#endif
  return std::string("linux_") + arch;
}

// Writes to a randomly named file beside the target and renames it at the end, so the target name
// never shows a half-written download. The rename stays within one folder and replaces an existing
// file in one step.
Status DownLoad(const std::string& url, const std::string& path, int64_t timeout_ms) {
  std::string temp = path + ".part-" + utils::GetRandomString(8);
  auto answer = HttpExchange({.url = url, .timeout_ms = timeout_ms, .to_file = temp});
  Status failure;
  if (!answer.ok()) {
    failure = answer.status();
  } else if (answer->status < 200 || answer->status > 299) {
    // An error page also arrives as a complete answer, so a 404 must be refused here or its body
    // would be stored as the archive.
    failure = Status::Error("download: http status " + std::to_string(answer->status));
  } else if (::rename(temp.c_str(), path.c_str()) != 0) {
    failure = Status::Error("rename " + path + ": " + std::strerror(errno));
  }
  // Runs after any failure; if the temporary file was never created, or is already gone, the
  // unlink simply has no effect.
  if (!failure.ok()) ::unlink(temp.c_str());
  return failure;
}

// The signature covers the 32-byte SHA-256 digest of the archive, not the archive bytes
// themselves, for both key types. The signing side must sign that raw digest, or verification
// fails. The key is a Base64 public key in DER form.
Status VerifyReleaseArchive(const std::string& archive_path, const std::string& signature_b64,
                            const std::string& public_key_b64) {
  if (public_key_b64.empty()) return Status::Error("no release key (ReleasePublicKey) is set");
  auto der = utils::Base64Decode(public_key_b64);
  if (!der.ok()) return Status::Error("invalid release key");
  // d2i_PUBKEY moves the pointer it is given past what it read, so it gets this separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) return Status::Error("invalid release key");
  // A signature file often ends in a line break, which is removed before decoding.
  std::string trimmed = signature_b64;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  auto sig = utils::Base64Decode(trimmed);
  if (!sig.ok()) return Status::Error("invalid release signature");
  auto data = ReadFile(archive_path);
  if (!data.ok()) return data.status();
  unsigned char digest[32];
  unsigned int len = 0;
  if (!EVP_Digest(data->data(), data->size(), digest, &len, EVP_sha256(), nullptr))
    return Status::Error("cannot digest the release archive");

  const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data());
  int ok = 0;
  if (EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 has its hash built in, so no digest type is given and the digest is passed as the
    // message. Results are compared with 1 because OpenSSL may also return negative values for
    // errors.
    ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig_bytes, sig->size(), digest, len) == 1;
  } else if (EVP_PKEY_id(key.get()) == EVP_PKEY_RSA) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    // EVP_PKEY_verify expects data that is already hashed; naming SHA-256 tells it which digest
    // the signature must state. The padding stays at OpenSSL's default for RSA, PKCS#1 v1.5.
    ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), sig_bytes, sig->size(), digest, len) == 1;
  } else {
    return Status::Error("the release key must be Ed25519 or RSA");
  }
  // A failed setup call ends here too, so the message does not always mean a mismatched signature.
  if (!ok) return Status::Error("the release archive is not signed by the release key");
  return {};
}

// The answer carries a message and a Status. Having nothing to upgrade is a success with its own
// message; most failures carry an empty message.
UpgradeAnswer DoUpgrade(const std::string& work_dir) {
  auto local = GetLatestLocalVersion();
  auto online = GetLatestOnlineVersion();
  if (!local.ok()) {
    log::Debug("GetLatestLocalVersion=>", local.status());
    return {"", local.status()};
  }
  if (!online.ok()) {
    log::Debug("GetLatestOnlineVersion=>", online.status());
    return {"", online.status()};
  }
  if (!UpgradeDue(*local, *online)) return {"Latest version, no need to upgrade!", {}};
  // A platform the service does not list, or lists with an empty address, ends the upgrade before
  // any folder is created.
  auto it = online->Download.find(PlatformKey());
  if (it == online->Download.end() || it->second.empty()) return {"", Status::Error("can not find download url")};
  const std::string url = it->second;

  const std::string bak = work_dir + "/bak";
  const std::string dated = bak + "/" + TodayCompact() + "_old";
  if (Status s = MakePrivateDir(dated); !s.ok()) return {"", s};
  // Creating the dated folder also creates bak when it is missing, but restricts only the dated
  // one; this second call restricts bak itself.
  if (Status s = MakePrivateDir(bak); !s.ok()) return {"", s};

  // Download and verify before anything of the installation is touched.
  std::string archive = bak + "/" + utils::GetFilename(url);
  if (utils::GetFilename(url).empty()) return {"", Status::Error("can not find download url")};
  // An archive left by an earlier run is reused without a new download, but still has to pass the
  // signature check below.
  if (!utils::Exists(archive)) {
    if (Status s = DownLoad(url, archive); !s.ok()) return {"", s};
    log::Info("download new zip file:" + archive);
  }
  log::Info("upgrade=>download new version success:" + url);
  std::string sig_path = archive + ".sig";
  // The signature is fetched anew each time, from the archive address with .sig appended, and its
  // local file is deleted whatever the outcome.
  Status verified = DownLoad(url + ".sig", sig_path, 60000);
  if (verified.ok()) {
    auto sig = ReadFile(sig_path);
    verified = sig.ok() ? VerifyReleaseArchive(archive, *sig, env::RunTimeCmdFlag.ReleasePublicKey) : sig.status();
  }
  ::unlink(sig_path.c_str());
  if (!verified.ok()) {
    ::unlink(archive.c_str());  // never reused under its name
    log::Error("upgrade to " + online->LatestVersion + " error:" + verified.message());
    return {"", verified};
  }

  // A random name keeps leftovers of an interrupted run out of this one. Unpacking here first
  // means an archive that cannot be unpacked is found while the old files are still in place.
  const std::string staging = bak + "/staging-" + utils::GetRandomString(8);
  if (Status s = MakePrivateDir(staging); !s.ok()) return {"", s};
  auto drop_staging = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  if (Status s = utils::Unzip(archive, staging + "/"); !s.ok()) {
    drop_staging();
    log::Error("upgrade to " + online->LatestVersion + " error:" + s.message());
    return {"", Status::Error("upgrade to " + online->LatestVersion + " error:" + s.message())};
  }

  BackUp(work_dir, "vireon", dated);
  BackUp(work_dir, "static", dated);
  if (utils::Exists(work_dir + "/vireon.db")) {
    // The database is copied, not moved, so the file in the working folder stays where the program
    // uses it. The copy gets mode 0600, and a chmod that fails counts as a failed copy.
    std::string to = dated + "/vireon.db";
    auto copied = utils::CopyFile(work_dir + "/vireon.db", to);
    if (copied.ok() && ::chmod(to.c_str(), 0600) != 0) copied = Status::Error(std::strerror(errno));
    if (!copied.ok()) {
      log::Error("copy vireon.db to " + to + " error:" + copied.status().message());
    } else {
      log::Warn("copy vireon.db to " + to + " success");
    }
  }

  std::error_code ec;
  // Replaces only top-level entries that the archive contains: static in staging takes the place
  // of static in the working folder, while names the archive lacks are left alone.
  for (const auto& entry : fs::directory_iterator(staging, ec)) {
    fs::path target = fs::path(work_dir) / entry.path().filename();
    std::error_code e2;
    if (fs::exists(target, e2)) fs::remove_all(target, e2);
    fs::rename(entry.path(), target, e2);
    // Entries moved before the failure stay where they are; only the rest of staging is dropped.
    if (e2) {
      drop_staging();
      return {"", Status::Error("upgrade to " + online->LatestVersion + " error:" + e2.message())};
    }
  }
  drop_staging();
  log::Info("upgrade success:" + online->LatestVersion);
  std::string message = "Success to upgrade to " + online->LatestVersion;

  std::string exe = work_dir + "/vireon";
  // The program file must be executable whatever mode unpacking gave it. By now the new files are
  // in place, so a failure returns both the success message and the error.
  if (::chmod(exe.c_str(), 0755) != 0) {
    Status s = Status::Error(std::strerror(errno));
    log::Error("change vireon permission to 0755 error:" + s.message());
    return {message, s};
  }
  log::Info("change vireon permission to 0755 success");
  return {message, {}};
}

}  // namespace vireon::models
