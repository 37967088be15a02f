// A path the user's space refuses is answered with the refusal; one that merely cannot be
// read (it does not exist, say) lists or reads as empty.

#include "controllers/file_controller.h"

#include <vector>

#include "models/file_space.h"
#include "models/user_space.h"
#include "utils/list.h"

namespace vireon::controllers {
namespace {

constexpr std::string_view kRequestParamsInvalid = "REQUEST_PARAMS_INVALID";

struct ListBody {
  std::string dir, key;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("dir", &ListBody::dir), json::Field("key", &ListBody::key));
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
struct DeleteBody {
  std::vector<std::string> keyList;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("keyList", &DeleteBody::keyList)); }
};

struct ListItem {
  std::string title, key;
  int64_t size = 0;
  std::string modTime;
  bool selected = false, folder = false, expanded = false;
  List<ListItem> children = List<ListItem>::Empty();
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("title", &ListItem::title), json::Field("key", &ListItem::key),
                           json::Field("size", &ListItem::size), json::Field("modTime", &ListItem::modTime),
                           json::Field("selected", &ListItem::selected), json::Field("folder", &ListItem::folder),
                           json::Field("expanded", &ListItem::expanded), json::Field("Children", &ListItem::children));
  }
};
struct ListAnswer {
  int64_t total = 0;
  List<ListItem> list;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("total", &ListAnswer::total), json::Field("list", &ListAnswer::list));
  }
};
struct DetailAnswer {
  std::string content, modTime;
  int64_t size = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("content", &DetailAnswer::content), json::Field("modTime", &DetailAnswer::modTime),
                           json::Field("size", &DetailAnswer::size));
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
  ListBody r;
  if (Status s = c.DecodeBody(&r); !s.ok()) return c.ResponseJsonError(kInvalidParams, s.message());
  c.RunDeferred([user = c.User, dir = r.dir](DeferredReply& reply) {
    if (auto refused = models::UserSpacePath(user, dir); !refused.ok())
      return reply.ResponseJsonError(kInternalError, refused.status().message());
    ListAnswer a;
    if (auto items = models::GetFileList(user, dir)) {
      a.list = vireon::List<ListItem>::Empty();
      for (auto& i : *items) {
        ListItem item;
        item.title = std::move(i.Title);
        item.key = std::move(i.Key);
        item.size = i.Size;
        item.modTime = std::move(i.ModTime);
        item.folder = i.Folder;
        a.list.push_back(std::move(item));
      }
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
    auto got = models::GetFileContent(user, key);
    // Too large to answer whole: an empty content would be saved over the file.
    if (!got.ok() && got.status().message() == "file too large")
      return reply.ResponseJsonError(kInternalError, got.status().message());
    DetailAnswer a;
    if (got.ok()) a = {std::move(got->Content), std::move(got->ModTime), got->Size};
    reply.ResponseJsonOK(a);
  });
}

void FileController::Mkdir(BaseController& c) {
  DirBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  c.RunDeferred([user = c.User, dir = r.dir](DeferredReply& reply) {
    if (Status s = models::MakeUserFolder(user, dir); !s.ok()) return reply.ResponseJsonError(kInternalError, s.message());
    ResponseJsonOK(reply.ctx);
  });
}

void FileController::Update(BaseController& c) {
  UpdateBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  c.RunDeferred([user = c.User, r = std::move(r)](DeferredReply& reply) {
    auto w = models::UpdateFileContent(user, r.key, r.content);
    if (!w.ok()) return reply.ResponseJsonError(kInternalError, w.status().message());
    reply.ResponseJsonOK(UpdateAnswer{w->ModTime, w->Size});
  });
}

void FileController::Delete(BaseController& c) {
  DeleteBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  if (r.keyList.empty()) return c.ResponseJsonError(kInvalidParams, "KeyList is required");
  c.RunDeferred([user = c.User, keys = std::move(r.keyList)](DeferredReply& reply) {
    models::DeleteFiles(user, keys);
    ResponseJsonOK(reply.ctx);
  });
}

}  // namespace vireon::controllers
