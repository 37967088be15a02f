#pragma once
// The release history (table "product_version"), the version check against the release
// service (setting ReleaseServiceEndpoint) and the self-upgrade.
//
// A release is installed only when its archive is authentic: the service publishes beside
// each archive "<archive URL>.sig", the base64 signature by the release key of the
// archive's SHA-256 digest (Ed25519 over the 32 digest bytes, or RSA PKCS#1 v1.5 with
// SHA-256). The key's public half is the setting ReleasePublicKey.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "utils/json.h"
#include "utils/status.h"

namespace vireon::models {

struct ProductVersion {
  int64_t Id = 0;
  std::string Version;
  std::string Desc;
  std::string PublishDate;  // YYYY/MM/DD
  std::string CreateAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &ProductVersion::Id), json::Field("version", &ProductVersion::Version),
                           json::Field("desc", &ProductVersion::Desc),
                           json::Field("publishDate", &ProductVersion::PublishDate),
                           json::Field("createAt", &ProductVersion::CreateAt));
  }
};

struct VersionResponse {
  std::string LatestVersion;
  bool Upgrade = false;
  std::map<std::string, std::string> Download;  // platform key to archive address
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("latest_version", &VersionResponse::LatestVersion),
                           json::Field("upgrade", &VersionResponse::Upgrade),
                           json::Field("Download", &VersionResponse::Download));
  }
};

struct UpgradeAnswer {
  std::string message;
  Status error;
};

Status RegisterProductVersionModels();

// Inserts the built-in releases oldest first; releases already present stay as they are.
void InitProductVersion();
// Highest id first; empty when the query fails.
std::vector<ProductVersion> GetVersionList();
Result<std::string> GetLatestLocalVersion();
Result<VersionResponse> GetLatestOnlineVersion();
// Orders release names by their dot-separated parts after a leading "v": parts of digits as
// numbers (v0.4.10 after v0.4.2, 1.10 after 1.9), a missing part as 0, any other part as
// text. Answers -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b);
// Due when the service asks for it, or when both versions are known and the local one comes
// first by CompareVersions.
bool UpgradeDue(const std::string& local, const VersionResponse& online);
// "<os>_<processor>" of this build as the release service names them ("linux_amd64").
std::string PlatformKey();

// Fetches the URL into the file (0600), within the time limit; a status other than 2xx is
// an error and leaves no file.
Status DownLoad(const std::string& url, const std::string& path, int64_t timeout_ms = 600000);
// Checks the archive against its base64 signature and the base64 DER public key.
Status VerifyReleaseArchive(const std::string& archive_path, const std::string& signature_b64,
                            const std::string& public_key_b64);

// Downloads and verifies the new release, unpacks it into a staging folder, backs up the
// executable "vireon", the folder "static" and the database "vireon.db" of work_dir into
// "bak/<YYYYMMDD>_old" (0700 folders, 0600 database copy), then moves the staged files in.
UpgradeAnswer DoUpgrade(const std::string& work_dir = ".");

}  // namespace vireon::models
