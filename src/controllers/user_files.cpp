// Uploads and the downloads and previews of uploaded files. Files are stored below
// "media/<uploader>/" of the working folder ("upload" for an upload without sign-in), named
// by the content's MD5 and the client's extension; no name leaves that folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "controllers/user_controller.h"
#include "http/multipart.h"
#include "http/static_files.h"
#include "models/upload_file.h"
#include "utils/crypto.h"
#include "utils/files.h"

namespace vireon::controllers {
namespace {

constexpr std::string_view kFileNull = "FILE_NULL_ERROR";
constexpr std::string_view kNotInFolder = "invalid file name: it would be stored outside the upload folder";
constexpr std::string_view kControlInName = "invalid file name: its extension holds a control character";

struct UploadAnswer {
  std::string fileId;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("fileId", &UploadAnswer::fileId)); }
};

// The text after the client's name's last "."; the whole name without one.
std::string Extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// The client's name is taken as sent: a path separator in its extension would leave the folder.
bool StaysInFolder(const std::string& user, const std::string& name, const std::string& ext) {
  if (user == "." || user == ".." || user.find('/') != std::string::npos) return false;
  if (ext.find('/') != std::string::npos) return false;
  // A NUL would cut the path short in the system calls and the name short in the row.
  return user.find('\0') == std::string::npos && name.find('\0') == std::string::npos;
}

// Each missing folder of the path made 0755.
Status MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/'); ; slash = path.find('/', slash + 1)) {
    std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Status::Error("mkdir " + part + ": " + std::strerror(errno));
    }
    if (slash == std::string::npos) return {};
  }
}

// Written under a temporary name and renamed, so that a download never reads half a file.
Status WriteWhole(const std::string& path, const std::string& data) {
  std::string temp = path + ".part-" + utils::GetRandomString(8);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return Status::Error("write " + path + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(temp.c_str());
    return Status::Error("write " + path + ": " + why);
  }
  return {};
}

void PlainText(BaseController& c, std::string_view text) {
  c.ctx.Write(200, "text/plain; charset=utf-8", std::string(text));
}

}  // namespace

void UserController::Upload(BaseController& c) {
  const auto& req = c.ctx.request;
  auto parts = http::ParseMultipartForm(req.Header("Content-Type"), req.body);
  if (!parts) return c.ResponseJsonError(kInvalidParams, kFileNull);
  const http::MultipartPart* first = nullptr;
  for (const auto& p : *parts) {
    if (p.name != "file" || !p.is_file) continue;
    if (p.data.size() > kMaxUploadBytes) return c.ResponseJsonError(kInvalidParams, "file size should <= 20MB");
    if (!first) first = &p;
  }
  if (!first) return c.ResponseJsonError(kInvalidParams, kFileNull);
  std::string file_id = utils::MD5(first->data);
  std::string uploader = c.User.empty() ? "upload" : c.User;
  std::string ext = Extension(first->filename);
  if (!StaysInFolder(uploader, first->filename, ext)) return c.ResponseJsonError(kInternalError, kNotInFolder);
  if (utils::HasControlCharacter(ext)) return c.ResponseJsonError(kInternalError, kControlInName);
  std::string folder = "media/" + uploader;
  std::string path = folder + "/" + file_id + (ext.empty() ? "" : "." + ext);
  if (Status s = MakeFolders(folder); !s.ok()) return c.ResponseJsonError(kInternalError, s.message());
  if (Status s = WriteWhole(path, first->data); !s.ok()) return c.ResponseJsonError(kInternalError, s.message());
  models::UploadFile record{0, file_id, c.User, first->filename, path, ""};
  if (auto id = models::AddUploadFile(record); !id.ok())
    return c.ResponseJsonError(kInternalError, id.status().message());
  c.ResponseJsonOK(UploadAnswer{file_id});
}

void UserController::Download(BaseController& c) {
  auto f = models::GetUploadFile(c.ctx.request.params["id"]);
  if (!f.ok()) return PlainText(c, "fileId not found");
  struct stat st {};
  if (::stat(f->Content.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    c.ctx.Write(404, "text/plain; charset=utf-8", "404 page not found");
    return;
  }
  auto& r = c.ctx.response;
  r.SetHeader("Content-Disposition", http::ContentDisposition("attachment", f->Name));
  r.SetHeader("Content-Description", "File Transfer");
  r.SetHeader("Content-Transfer-Encoding", "binary");
  r.SetHeader("Expires", "0");
  r.SetHeader("Cache-Control", "must-revalidate");
  r.SetHeader("Pragma", "public");
  http::ServeFile(c.ctx, f->Content, "application/octet-stream");
}

void UserController::Preview(BaseController& c) {
  auto f = models::GetUploadFile(c.ctx.request.params["id"]);
  if (!f.ok()) return PlainText(c, "fileId not found");
  // Whatever the file holds is answered as a picture; the browser must not guess otherwise.
  c.ctx.response.SetHeader("Content-Disposition", http::ContentDisposition("inline", f->Name));
  c.ctx.response.SetHeader("X-Content-Type-Options", "nosniff");
  struct stat st {};
  std::ifstream in;
  if (::stat(f->Content.c_str(), &st) == 0 && S_ISREG(st.st_mode)) in.open(f->Content, std::ios::binary);
  if (!in.is_open() || !in) {
    c.ctx.Write(200, "image/jpg", "file not found");
    return;
  }
  std::ostringstream body;
  body << in.rdbuf();
  c.ctx.Write(200, "image/jpg", body.str());
}

}  // namespace vireon::controllers
