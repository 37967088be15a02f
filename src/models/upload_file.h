#pragma once
// Files that reached the server from outside (editor uploads, chat media), registered by a
// short id in the table "upload_file". The writers store the file themselves; these
// operations neither examine nor touch it.

#include <cstdint>
#include <string>

#include "utils/status.h"

namespace vireon::models {

struct UploadFile {
  int64_t Id = 0;
  std::string FileId;   // the content's MD5 for editor uploads
  std::string User;     // "" for an upload without sign-in
  std::string Name;     // the client's file name
  std::string Content;  // the stored file's path, relative to the working folder
  std::string CreateAt;
};

Status RegisterUploadFileModels();

// The id of the user's row for that file id: an existing row is answered unchanged, else the
// record is inserted.
Result<int64_t> AddUploadFile(const UploadFile& f);
// The first row with that file id, whoever owns it; the store's not-found error without one.
Result<UploadFile> GetUploadFile(const std::string& file_id);
// The owner's row with that file id: what one user's settings may name of the uploads.
Result<UploadFile> GetUploadFile(const std::string& file_id, const std::string& user);

}  // namespace vireon::models
