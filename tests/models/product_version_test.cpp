/*
 * Covers the path of a self-upgrade: the built-in release list, the decision whether an online
 * version is newer, the signature check and the installation with backups. Helpers create real
 * keys, signatures and tar.gz archives, and a fake release service hands them out. The upgrade
 * tests work on a small install tree in a temporary folder, then compare its files before and
 * after. Keys, archive and signature must be made in that order, as each depends on the one
 * before.
 */
#include "models/product_version.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "env/settings.h"
#include "models/store_fixture.h"
#include "testing/fake_http.h"
#include "testing/temp_dir.h"
#include "utils/crypto.h"

namespace vireon::models {
namespace {

namespace fs = std::filesystem;
using testing::Backend;
using vireon::testing::FakeHttpServer;
using vireon::testing::HttpRequest;
using vireon::testing::HttpResponse;

class ReleaseHistoryTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(testing::OpenStore(GetParam(), dir_)); }
  void TearDown() override { storage::ResetDatabases(); }
  vireon::testing::TempDir dir_;
};

TEST_P(ReleaseHistoryTest, BuiltInReleasesAreInsertedOnce) {
  EXPECT_TRUE(GetLatestLocalVersion().status().IsNotFound());
  InitProductVersion();
  // The second call must find the releases already stored; otherwise the list would hold more than
  // 20 rows.
  InitProductVersion();
  auto list = GetVersionList();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front().Version, "v0.4.2");
  EXPECT_EQ(list.back().Version, "v0.1.0");
  EXPECT_EQ(list.back().PublishDate, "2020/12/01");
  EXPECT_EQ(list[2].Desc, "(1) Publish beta version");
  EXPECT_EQ(*GetLatestLocalVersion(), "v0.4.2");
}

INSTANTIATE_TEST_SUITE_P(Backends, ReleaseHistoryTest, ::testing::Values(Backend::kSqlite, Backend::kMysql),
                         testing::BackendName);

// An upgrade is due when the online version is higher or the service sets its flag. An empty
// version on either side gives no upgrade when the flag is off. The leading v is ignored, a
// missing part counts as 0 (v1.2 equals v1.2.0) and 02 equals 2. Parts that are not numbers
// compare as text, so rc10 comes before rc2.
TEST(UpgradeDueTest, Cases) {
  struct Case {
    const char* local;
    const char* online;
    bool flag;
    bool due;
  } cases[] = {{"v0.4.2", "v0.4.2", false, false}, {"v0.4.1", "v0.4.2", false, true},
               {"v0.4.3", "v0.4.2", false, false}, {"", "v0.4.2", false, false},
               {"v0.4.2", "", false, false},       {"v0.4.2", "v0.4.2", true, true},
               // Parts compare as numbers (as text v0.4.10 would sort before v0.4.2).
               {"v0.4.2", "v0.4.10", false, true}, {"v0.4.10", "v0.4.2", false, false},
               {"1.9", "1.10", false, true},       {"v1.2", "v1.2.0", false, false},
               {"v1.2", "v1.2.1", false, true},    {"v0.4.02", "v0.4.2", false, false},
               {"v1.0.0", "v1.0.0-rc1", false, true}, {"v1.0.rc2", "v1.0.rc10", false, false},
               {"0.4.2", "v0.4.3", false, true}};
  for (const auto& c : cases) {
    VersionResponse v;
    v.LatestVersion = c.online;
    v.Upgrade = c.flag;
    EXPECT_EQ(UpgradeDue(c.local, v), c.due) << c.local << " " << c.online;
  }
}

// Lets unique_ptr release OpenSSL keys, which must go through EVP_PKEY_free and not delete.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key NewKey(int type) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  // The key size can be set only after keygen_init and before keygen. Ed25519 has one fixed size
  // and takes no such setting.
  if (type == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  // The key does not depend on the context, so the context is freed and the caller gets sole
  // ownership of the key.
  return Key(key);
}

std::string PublicB64(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself, so it has to be released
  // with OPENSSL_free. The length is taken from n because DER data can contain zero bytes.
  int n = i2d_PUBKEY(key, &der);
  std::string out = utils::Base64Encode(std::string(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  return out;
}

// The release service's signature of the data's SHA-256 digest, in base64.
std::string Sign(EVP_PKEY* key, const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  // Large enough for both kinds: an Ed25519 signature has 64 bytes, one of a 2048-bit RSA key 256.
  std::string sig(512, '\0');
  size_t sig_len = sig.size();
  if (EVP_PKEY_id(key) == EVP_PKEY_ED25519) {
    // Ed25519 does its own hashing, so no digest type may be named here. The 32 digest bytes are
    // signed as if they were the message.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len, digest, len);
    EVP_MD_CTX_free(ctx);
  } else {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    // EVP_PKEY_sign expects data that is already hashed. Naming SHA-256 puts the hash type into
    // the RSA padding, and the input must then be exactly 32 bytes.
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len, digest, len);
    EVP_PKEY_CTX_free(ctx);
  }
  // sig_len went in as the room available and came back as the bytes used; the rest is cut off
  // before encoding.
  sig.resize(sig_len);
  return utils::Base64Encode(sig);
}

// A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& content) {
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be read right after.
  std::ofstream(path, std::ios::binary) << content;
}

std::string TarGz(const std::vector<std::pair<std::string, std::string>>& entries) {
  // libarchive writes straight into this 1 MiB buffer, so it must not be resized while the archive
  // is open, and the packed result has to fit.
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_ustar(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    // The header goes before the data and contains the size, so the size must be set first.
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and gzip streams. The count in used is final only after
  // that, so the buffer is cut afterwards.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

TEST(VerifyReleaseArchiveTest, EachKeyKindAcceptsOnlyItsOwnSignature) {
  vireon::testing::TempDir dir;
  std::string archive = dir.File("r.tar.gz");
  WriteFile(archive, "release bytes");
  for (int type : {EVP_PKEY_ED25519, EVP_PKEY_RSA}) {
    Key key = NewKey(type), other = NewKey(type);
    std::string sig = Sign(key.get(), "release bytes");
    // The added newline stands for a signature read from a text file and must not spoil the check.
    EXPECT_TRUE(VerifyReleaseArchive(archive, sig + "\n", PublicB64(key.get())).ok()) << type;
    EXPECT_FALSE(VerifyReleaseArchive(archive, sig, PublicB64(other.get())).ok()) << type;
    EXPECT_FALSE(VerifyReleaseArchive(archive, Sign(key.get(), "other bytes"), PublicB64(key.get())).ok());
    // Without a public key nothing can be verified, and that must be a failure, not a pass.
    EXPECT_FALSE(VerifyReleaseArchive(archive, sig, "").ok());
  }
}

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env::RunTimeCmdFlag = {};
    ASSERT_NO_FATAL_FAILURE(testing::OpenStore(Backend::kSqlite, dir_));
    InitProductVersion();
    key_ = NewKey(EVP_PKEY_ED25519);
    env::RunTimeCmdFlag.ReleasePublicKey = PublicB64(key_.get());
    archive_ = TarGz({{"vireon", "new binary"}, {"static/index.html", "new page"}});
    signature_ = Sign(key_.get(), archive_);
    // The handler reads archive_ and signature_ when a request arrives, not now. A test can
    // therefore replace them after setup and before DoUpgrade.
    server_ = std::make_unique<FakeHttpServer>([this](const HttpRequest& r) {
      if (r.path == "/v1/vireon/api/version") {
        // The upgrade flag is false, so the upgrade is due by version alone: v0.5.0 is above
        // v0.4.2, the newest built-in release. The download address is filed under the key of the
        // running platform.
        return HttpResponse{200, {}, R"({"Latest_Version":"v0.5.0","UPGRADE":false,"download":{")" +
                                         PlatformKey() + R"(":")" + server_->Url("/dl/vireon-v0.5.0.tar.gz") +
                                         R"("}})"};
      }
      if (r.path == "/dl/vireon-v0.5.0.tar.gz") return HttpResponse{200, {}, archive_};
      if (r.path == "/dl/vireon-v0.5.0.tar.gz.sig") return HttpResponse{200, {}, signature_};
      return HttpResponse{404, {}, "not found"};
    });
    env::RunTimeCmdFlag.ReleaseServiceEndpoint = server_->Url("");
    work_ = dir_.File("work");
    fs::create_directories(work_ + "/static");
    WriteFile(work_ + "/vireon", "old binary");
    WriteFile(work_ + "/static/index.html", "old page");
    WriteFile(work_ + "/vireon.db", "database");
  }
  void TearDown() override {
    storage::ResetDatabases();
    env::RunTimeCmdFlag = {};
  }
  // Finds the dated backup folder, or gives an empty string if there is none. The bak folder must
  // exist, since the iterator throws otherwise.
  std::string Dated() const {
    for (const auto& e : fs::directory_iterator(work_ + "/bak"))
      if (e.path().filename().string().ends_with("_old")) return e.path().string();
    return "";
  }
  // Keeps just the permission bits. For a missing file the zeroed struct gives 0.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  vireon::testing::TempDir dir_;
  Key key_;
  std::string archive_, signature_, work_;
  // Declared last and so destroyed first, while the strings its handler reads still exist.
  std::unique_ptr<FakeHttpServer> server_;
};

TEST_F(UpgradeTest, InstallsAVerifiedReleaseAndKeepsPrivateBackups) {
  auto answer = DoUpgrade(work_);
  ASSERT_TRUE(answer.error.ok()) << answer.error.message();
  EXPECT_EQ(answer.message, "Success to upgrade to v0.5.0");
  EXPECT_EQ(ReadAll(work_ + "/vireon"), "new binary");
  EXPECT_EQ(ReadAll(work_ + "/static/index.html"), "new page");
  std::string dated = Dated();
  ASSERT_FALSE(dated.empty());
  EXPECT_EQ(ReadAll(dated + "/vireon"), "old binary");
  EXPECT_EQ(ReadAll(dated + "/static/index.html"), "old page");
  EXPECT_EQ(ReadAll(dated + "/vireon.db"), "database");
  EXPECT_EQ(Mode(dated + "/vireon.db"), 0600u);
  EXPECT_EQ(Mode(dated), 0700u);
  EXPECT_EQ(Mode(work_ + "/bak"), 0700u);
  // The database is copied into the backup, not moved, so the original stays in place.
  EXPECT_EQ(ReadAll(work_ + "/vireon.db"), "database");
}

TEST_F(UpgradeTest, AnUnsignedArchiveMovesNothing) {
  // The signature is well formed but comes from a different key than the configured one, so
  // verification has to fail before any file is replaced.
  signature_ = Sign(NewKey(EVP_PKEY_ED25519).get(), archive_);
  auto answer = DoUpgrade(work_);
  EXPECT_FALSE(answer.error.ok());
  EXPECT_EQ(answer.message, "");
  EXPECT_EQ(ReadAll(work_ + "/vireon"), "old binary");
  EXPECT_EQ(ReadAll(work_ + "/static/index.html"), "old page");
  EXPECT_FALSE(fs::exists(work_ + "/bak/vireon-v0.5.0.tar.gz"));  // not reused later
}

TEST_F(UpgradeTest, ABrokenArchiveIsAnError) {
  archive_ = "not an archive";
  // Signing the broken bytes with the right key gets them past verification, so the error has to
  // come from unpacking.
  signature_ = Sign(key_.get(), archive_);
  auto answer = DoUpgrade(work_);
  EXPECT_FALSE(answer.error.ok());
  EXPECT_EQ(ReadAll(work_ + "/vireon"), "old binary");
}

TEST_F(UpgradeTest, NothingDueOrNoAddress) {
  InitProductVersion();
  // The local version is now above the online v0.5.0. That counts as a normal result with a
  // message, not as an error.
  ASSERT_TRUE(storage::DefaultDatabase()->Exec("INSERT INTO product_version (version) VALUES ('v0.9.9')").ok());
  auto answer = DoUpgrade(work_);
  EXPECT_TRUE(answer.error.ok());
  EXPECT_EQ(answer.message, "Latest version, no need to upgrade!");

  // The version path now starts with /nowhere, which the fake service answers with 404.
  env::RunTimeCmdFlag.ReleaseServiceEndpoint = server_->Url("/nowhere");
  EXPECT_FALSE(GetLatestOnlineVersion().ok());
  EXPECT_FALSE(DownLoad(server_->Url("/missing"), dir_.File("x")).ok());
  // A failed download must not leave a file behind that could be taken for a finished one.
  EXPECT_FALSE(fs::exists(dir_.File("x")));
}

}  // namespace
}  // namespace vireon::models
