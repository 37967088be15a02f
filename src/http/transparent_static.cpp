#include "http/transparent_static.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>

#include "env/settings.h"
#include "http/static_files.h"
#include "utils/crypto.h"
#include "utils/embedded.h"
#include "utils/files.h"
#include "utils/logger.h"

namespace vireon::http {

namespace {

constexpr std::string_view kEntryPage = "static/index.html";
// What this and earlier executables wrote: one line "<sha-256> <file name>" per copy. A copy
// whose bytes still have the recorded digest is ours and may be replaced by a newer embedded
// file; one changed by hand (or written before the list existed) stays.
constexpr std::string_view kWrittenList = "static/.written-digests";
// Executables from before the list wrote one file, the placeholder entry page: a copy that still
// has its digest is theirs.
constexpr std::string_view kPlaceholderEntryPage =
    "b88f1bdaf383d36425464c6e19556caa44aec5d40dfd6b94e51e49888a5aa47c";

std::mutex& CopyMutex() {
  static std::mutex m;
  return m;
}

std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The digest of an embedded file, made once per name: the bundles are megabytes.
const std::string& EmbeddedDigest(const std::string& name, const std::string_view& content) {
  static std::mutex m;
  static std::map<std::string, std::string, std::less<>> digests;
  std::lock_guard lock(m);
  auto it = digests.find(name);
  if (it == digests.end()) it = digests.emplace(name, utils::Sha256Hex(content)).first;
  return it->second;
}

std::map<std::string, std::string> ReadWrittenList() {
  std::map<std::string, std::string> list;
  std::istringstream in(ReadAll(std::string(kWrittenList)));
  std::string line;
  while (std::getline(in, line)) {
    auto blank = line.find(' ');
    if (blank != std::string::npos) list[line.substr(blank + 1)] = line.substr(0, blank);
  }
  return list;
}

void WriteWrittenList(const std::map<std::string, std::string>& list) {
  std::string text;
  for (const auto& [name, digest] : list) text += digest + " " + name + "\n";
  std::string tmp = std::string(kWrittenList) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, std::string(kWrittenList), ec);
}

// Writes the embedded entry to the same name under the working folder: once, or again when the
// copy is still what an earlier executable wrote and this one embeds other bytes.
void CopyToDisk(const std::string& name, const std::string_view& content) {
  const std::string& digest = EmbeddedDigest(name, content);
  std::lock_guard lock(CopyMutex());
  auto written = ReadWrittenList();
  if (utils::Exists(name)) {
    auto it = written.find(name);
    std::string_view ours;
    if (it != written.end()) {
      ours = it->second;
    } else if (name == kEntryPage) {
      ours = kPlaceholderEntryPage;
    }
    if (ours.empty() || ours == digest) return;
    if (utils::Sha256Hex(ReadAll(name)) != ours) return;  // changed by hand: kept
  }
  std::string folder = name.substr(0, name.rfind('/'));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // 0777 before the file-creation mask
  log::Debug("mkdir static path:", folder, ", ", ec ? ec.message() : std::string("<nil>"));
  if (ec) return;
  // Through a temporary name, so a request served meanwhile reads the old or the new file whole.
  std::string tmp = name + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) return;
  }
  std::filesystem::rename(tmp, name, ec);
  if (ec) return;
  log::Info("cache static file:", name, ", <nil>");
  written[name] = digest;
  WriteWrittenList(written);
}

}  // namespace

bool TransparentStatic(Context& ctx) {
  const std::string& path = ctx.request.path;
  if (path.find("/v1") != std::string::npos) return false;
  std::string type;
  if (path.ends_with(".css")) {
    type = "text/css";
  } else if (path.ends_with(".js")) {
    type = "application/javascript";
  }
  if (path == "/config/config.js") {
    ctx.Write(200, type, "window.g = {baseURL:'" + env::RunTimeCmdFlag.PublicHost + "'}");
    return true;
  }
  // Every file name below is "static" + path: a NUL, a ".." or a path that does not start with
  // "/" would name something outside the folder.
  if (!IsSafeUrlPath(path) ||
      !std::filesystem::path("static" + path).lexically_normal().string().starts_with("static/")) {
    ctx.Write(400, "text/plain; charset=utf-8", "invalid URL path");
    return true;
  }
  std::string name = "static" + path;
  const std::string_view* entry = utils::FindEmbedded(name);
  if (entry == nullptr) {
    name = std::string(kEntryPage);
    entry = utils::FindEmbedded(name);
  }
  if (entry != nullptr) CopyToDisk(name, *entry);
  // Served from the working folder, where the copy was made and the existence test looks.
  std::string on_disk = "static" + path;
  if (utils::Exists(on_disk)) {
    ServeFile(ctx, on_disk, type);
  } else {
    ServeFile(ctx, std::string(kEntryPage), type);
  }
  return true;
}

}  // namespace vireon::http
