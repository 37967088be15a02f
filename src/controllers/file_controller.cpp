// A path the user's space refuses is answered with the refusal; one that merely cannot be
// read (it does not exist, say) lists or reads as empty.

#include "controllers/file_controller.h"

#include <vector>

#include "controllers/controller_util.h"
#include "models/file_space.h"
#include "models/user_space.h"
#include "utils/list.h"

namespace vireon::controllers {
namespace {

// Each body struct lists its JSON names in JsonFields(), and those names are what the client
// sends. A C++ member can be renamed freely, but changing the quoted name breaks callers.
struct FileListBody {
  std::string dir, key;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("dir", &FileListBody::dir),
                           json::Field("key", &FileListBody::key));
  }
};
struct KeyBody {
  std::string key;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("key", &KeyBody::key)); }
};
struct DirBody {
  std::string dir;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("dir", &DirBody::dir)); }
};
struct UpdateBody {
  std::string filename, key, content;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("filename", &UpdateBody::filename), json::Field("key", &UpdateBody::key),
                           json::Field("content", &UpdateBody::content));
  }
};
struct FileDeleteBody {
  std::vector<std::string> keyList;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("keyList", &FileDeleteBody::keyList));
  }
};

struct FileTreeItem {
  std::string title, key;
  int64_t size = 0;
  std::string modTime;
  bool selected = false, folder = false, expanded = false;
  // Starts as Empty() on purpose, the same value List gives its top-level list once a directory
  // was read. The handler adds no children, so a listing is one level deep.
  List<FileTreeItem> children = List<FileTreeItem>::Empty();
  static constexpr auto JsonFields() {
    // The last key is "Children" with a capital C, unlike the names beside it. JSON names are
    // case-sensitive, so keep the spelling.
    return std::make_tuple(
        json::Field("title", &FileTreeItem::title), json::Field("key", &FileTreeItem::key),
        json::Field("size", &FileTreeItem::size), json::Field("modTime", &FileTreeItem::modTime),
        json::Field("selected", &FileTreeItem::selected),
        json::Field("folder", &FileTreeItem::folder),
        json::Field("expanded", &FileTreeItem::expanded),
        json::Field("Children", &FileTreeItem::children));
  }
};
struct FileListAnswer {
  int64_t total = 0;
  List<FileTreeItem> list;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("total", &FileListAnswer::total),
                           json::Field("list", &FileListAnswer::list));
  }
};
struct FileDetailAnswer {
  std::string content, modTime;
  int64_t size = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("content", &FileDetailAnswer::content),
                           json::Field("modTime", &FileDetailAnswer::modTime),
                           json::Field("size", &FileDetailAnswer::size));
  }
};
struct UpdateAnswer {
  std::string modTime;
  int64_t size = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("modTime", &UpdateAnswer::modTime), json::Field("size", &UpdateAnswer::size));
  }
};

}  // namespace

void FileController::List(BaseController& c) {
  FileListBody r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  // user and dir are captured by value because r is local to this handler and the work is
  // deferred. The lambda must not reach back to r or c.
  c.RunDeferred([user = c.User, dir = r.dir](DeferredReply& reply) {
    // GetFileList gives either items or nothing here, with no reason attached. Asking
    // UserSpacePath first is what separates a refused path from one that cannot be read.
    if (auto refused = models::UserSpacePath(user, dir); !refused.ok())
      return reply.ResponseJsonError(kInternalError, refused.status().message());
    FileListAnswer a;
    if (auto items = models::GetFileList(user, dir)) {
      a.list = vireon::List<FileTreeItem>::Empty();
      // The strings are moved out of *items, so the source entries must not be read after this
      // loop. selected and expanded keep their false defaults.
      for (auto& i : *items) {
        FileTreeItem item;
        item.title = std::move(i.Title);
        item.key = std::move(i.Key);
        item.size = i.Size;
        item.modTime = std::move(i.ModTime);
        item.folder = i.Folder;
        a.list.push_back(std::move(item));
      }
      // Counts the entries of this one answer. When nothing could be read, total stays 0 and list
      // stays default-constructed, and the reply is still OK.
      a.total = static_cast<int64_t>(a.list.size());
    }
    reply.ResponseJsonOK(a);
  });
}

void FileController::Detail(BaseController& c) {
  KeyBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  c.RunDeferred([user = c.User, key = r.key](DeferredReply& reply) {
    if (auto refused = models::UserSpacePath(user, key); !refused.ok())
      return reply.ResponseJsonError(kInternalError, refused.status().message());
    // The only thing telling a too large file from other read failures is the exact text "file too
    // large". If the model's message is reworded without changing the comparison below, such a
    // file is answered with empty content.
    auto got = models::GetFileContent(user, key);
    // Too large to answer whole: an empty content would be saved over the file.
    if (!got.ok() && got.status().message() == "file too large")
      return reply.ResponseJsonError(kInternalError, got.status().message());
    FileDetailAnswer a;
    // Filled by position, so the order must follow FileDetailAnswer's declaration: content,
    // modTime, size. Swapping the first two would still compile, since both are strings.
    if (got.ok()) a = {std::move(got->Content), std::move(got->ModTime), got->Size};
    reply.ResponseJsonOK(a);
  });
}

void FileController::Mkdir(BaseController& c) {
  DirBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  c.RunDeferred([user = c.User, dir = r.dir](DeferredReply& reply) {
    // No separate path check is needed here: whatever makes MakeUserFolder fail is answered as an
    // error, not softened into an empty result as in List.
    if (Status s = models::MakeUserFolder(user, dir); !s.ok()) return reply.ResponseJsonError(kInternalError, s.message());
    ResponseJsonOK(reply.ctx);
  });
}

void FileController::Update(BaseController& c) {
  UpdateBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // Moves the whole body into the lambda, which spares a copy of the file's content. The handler's
  // own r is moved from after this line and must not be used again.
  c.RunDeferred([user = c.User, r = std::move(r)](DeferredReply& reply) {
    auto w = models::UpdateFileContent(user, r.key, r.content);
    if (!w.ok()) return reply.ResponseJsonError(kInternalError, w.status().message());
    // Time and size come from the write's own result, so the client learns the new values without
    // a second read.
    reply.ResponseJsonOK(UpdateAnswer{w->ModTime, w->Size});
  });
}

void FileController::Delete(BaseController& c) {
  FileDeleteBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // Has to run before the lambda is built, because keyList is moved into it on the next line.
  if (r.keyList.empty()) return c.ResponseJsonError(kInvalidParams, "KeyList is required");
  c.RunDeferred([user = c.User, keys = std::move(r.keyList)](DeferredReply& reply) {
    models::DeleteFiles(user, keys);
    ResponseJsonOK(reply.ctx);
  });
}

}  // namespace vireon::controllers
