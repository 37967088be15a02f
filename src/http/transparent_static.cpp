#include "http/transparent_static.h"

#include <filesystem>
#include <fstream>

#include "env/settings.h"
#include "http/static_files.h"
#include "utils/embedded.h"
#include "utils/files.h"
#include "utils/logger.h"

namespace vireon::http {

namespace {

constexpr std::string_view kEntryPage = "static/index.html";

// Writes the embedded entry to the same name under the working folder, once.
void CopyToDisk(const std::string& name, const std::string_view& content) {
  if (utils::Exists(name)) return;
  std::string folder = name.substr(0, name.rfind('/'));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // 0777 before the file-creation mask
  log::Debug("mkdir static path:", folder, ", ", ec ? ec.message() : std::string("<nil>"));
  if (ec) return;
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  log::Info("cache static file:", name, ", <nil>");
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
