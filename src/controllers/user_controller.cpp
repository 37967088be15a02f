/*
 * Handles signing in and out, the caller's own profile and password, and the administration of
 * accounts. A handler decodes the body into a request struct, checks permission and input, calls
 * the models layer and writes one answer, returning at the first refusal. Login ties the session
 * to a name; the other handlers take the caller from c.User and not from the body. Input the
 * caller can correct is mostly answered with kInvalidParams, failures of the store with
 * kInternalError.
 */
#include "controllers/user_controller.h"

#include <vector>

#include "controllers/api_request.h"
#include "controllers/controller_util.h"
#include "controllers/time_text.h"
#include "env/settings.h"
#include "models/message.h"
#include "models/product_version.h"
#include "models/user.h"
#include "utils/password.h"

namespace vireon::controllers {
namespace {

constexpr std::string_view kPasswordNotEqual = "Password not equal";

struct LoginRequest {
  std::string name;
  std::string password;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &LoginRequest::name),
                           json::Field("password", &LoginRequest::password));
  }
};

struct PasswordRequest {
  std::string oldPassword;
  std::string newPassword;
  std::string passwordAgain;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("oldPassword", &PasswordRequest::oldPassword),
                           json::Field("newPassword", &PasswordRequest::newPassword),
                           json::Field("passwordAgain", &PasswordRequest::passwordAgain));
  }
};

// Body of both ModifyUserPassword and CreateAccount. The username is the account acted on, not the
// caller.
struct AccountRequest {
  std::string username;
  std::string telegramID;
  std::string newPassword;
  std::string passwordAgain;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("username", &AccountRequest::username),
                           json::Field("telegramID", &AccountRequest::telegramID),
                           json::Field("newPassword", &AccountRequest::newPassword),
                           json::Field("passwordAgain", &AccountRequest::passwordAgain));
  }
};

struct IdRequest {
  int64_t id = 0;
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("id", &IdRequest::id)); }
};

// Shared by List and Search; Search reads only the keyword.
struct UserListRequest {
  std::string keyword;
  int64_t limit = 0;
  int64_t offset = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("keyword", &UserListRequest::keyword),
                           json::Field("limit", &UserListRequest::limit),
                           json::Field("offset", &UserListRequest::offset));
  }
};

struct LoginAnswer {
  std::string user;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("user", &LoginAnswer::user));
  }
};

struct UserInfoAnswer {
  std::string user;
  std::string nickname;
  std::string logo;
  bool defaultPwd = false;
  std::string author;
  std::string email;
  bool goPlugin = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("user", &UserInfoAnswer::user),
                           json::Field("nickname", &UserInfoAnswer::nickname),
                           json::Field("logo", &UserInfoAnswer::logo),
                           json::Field("defaultPwd", &UserInfoAnswer::defaultPwd),
                           json::Field("author", &UserInfoAnswer::author),
                           json::Field("email", &UserInfoAnswer::email),
                           json::Field("goPlugin", &UserInfoAnswer::goPlugin));
  }
};

struct ProductVersionsAnswer {
  std::vector<models::ProductVersion> list;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("list", &ProductVersionsAnswer::list));
  }
};

struct UnreadAnswer {
  int64_t unRead = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("unRead", &UnreadAnswer::unRead));
  }
};

// One account as List shows it: any account to the administrator, to others just their own.
struct UserItem {
  int64_t id = 0;
  std::string name;
  std::string nickname;
  std::string logo;
  std::string githubID;
  std::string telegramID;
  std::string dept;
  bool enabled = false;
  // The zero time rather than "", so an item that was never filled has the same time form as one
  // made by ItemOf. List sends such an item when the caller's own row cannot be read.
  std::string createAt{kZeroLocalText};
  std::string updateAt{kZeroLocalText};
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &UserItem::id), json::Field("name", &UserItem::name),
        json::Field("nickname", &UserItem::nickname), json::Field("logo", &UserItem::logo),
        json::Field("githubID", &UserItem::githubID),
        json::Field("telegramID", &UserItem::telegramID), json::Field("dept", &UserItem::dept),
        json::Field("enabled", &UserItem::enabled), json::Field("createAt", &UserItem::createAt),
        json::Field("updateAt", &UserItem::updateAt));
  }
};

// Search does not ask for the administrator, so its items are narrower than UserItem: no logo,
// GitHub id or Telegram id. A field added here becomes visible to every caller who can search.
struct SearchItem {
  int64_t id = 0;
  std::string name;
  std::string nickname;
  std::string dept;
  bool enabled = false;
  std::string createAt;
  std::string updateAt;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &SearchItem::id), json::Field("name", &SearchItem::name),
        json::Field("nickname", &SearchItem::nickname), json::Field("dept", &SearchItem::dept),
        json::Field("enabled", &SearchItem::enabled),
        json::Field("createAt", &SearchItem::createAt),
        json::Field("updateAt", &SearchItem::updateAt));
  }
};

// The default state, total 0 and an empty list, is a complete answer; Search sends it as it is for
// an empty keyword.
template <class Item>
struct PageAnswer {
  int64_t total = 0;
  std::vector<Item> list;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("total", &PageAnswer::total),
                           json::Field("list", &PageAnswer::list));
  }
};

// Filled by position, so the order must follow UserItem's fields. Name, nickname, logo and the ids
// are all texts: two of them swapped would still compile and go out under the wrong keys.
UserItem ItemOf(const models::User& u) {
  return {u.Id,
          u.Name,
          u.Nickname,
          u.Logo,
          u.GithubId,
          u.TelegramId,
          u.Dept,
          u.Enabled,
          StoredTimeToLocalText(u.CreateAt),
          StoredTimeToLocalText(u.UpdateAt)};
}

// Positional like ItemOf, in SearchItem's own order; Dept follows Nickname directly here.
SearchItem SearchItemOf(const models::User& u) {
  return {u.Id,
          u.Name,
          u.Nickname,
          u.Dept,
          u.Enabled,
          StoredTimeToLocalText(u.CreateAt),
          StoredTimeToLocalText(u.UpdateAt)};
}

}  // namespace

void UserController::Login(BaseController& c) {
  LoginRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, "Invalid parameters");
  // Failures count per host: every connection from one address shares the counters; behind a
  // trusted proxy that is the address the proxy names, not the proxy's own. A disabled account
  // is refused there like a wrong password.
  const std::string caller = ReportedClientIp(c.ctx.request, env::RunTimeCmdFlag.TrustedProxies);
  if (Status s = models::CheckPassword(r.name, r.password, caller); !s.ok()) {
    return c.ResponseJsonError(kInvalidParams, s.message());
  }
  // Reached only once the password has been accepted. If the session cannot be signed in, the
  // caller gets an internal error and no user name, although the password was right.
  if (Status s = SignInSession(c.session, r.name); !s.ok()) return c.ResponseJsonError(kInternalError, s.message());
  c.ResponseJsonOK(LoginAnswer{r.name});
}

void UserController::Logout(BaseController& c) {
  c.session.Destroy();  // removed from the store, so a copied cookie is worth nothing afterwards
  // An empty plain text, where the other handlers here answer JSON.
  c.ctx.Write(200, "text/plain; charset=utf-8", "");
}

void UserController::Info(BaseController& c) {
  auto u = models::GetUser(c.User);
  // Any failed read gets this text, a store error as well as a missing account.
  if (!u.ok()) return c.ResponseJsonError(kInternalError, "User not exist");
  bool initial = models::HasInitialPassword(*u);
  // Positional again: defaultPwd tells the client that the account still has its initial password.
  // goPlugin is read at the moment of the request, so the answer can change while the server runs.
  c.ResponseJsonOK(UserInfoAnswer{c.User, u->Nickname, u->Logo, initial,
                                  std::string(kProductAuthor), std::string(kProductEmail),
                                  env::RunTimeCmdFlag.GoPluginEnvReady.load()});
}

void UserController::Version(BaseController& c) {
  ProductVersionsAnswer answer{models::GetVersionList()};
  // Rewritten in the answer's own list, from the stored local form to RFC 3339 with an offset.
  for (auto& v : answer.list) v.CreateAt = StoredTimeToRfc3339(v.CreateAt);
  c.ResponseJsonOK(answer);
}

void UserController::NewMessage(BaseController& c) {
  c.ResponseJsonOK(UnreadAnswer{models::GetUnReadMessageCount(c.User)});
}

// Changes the caller's own password. The checks run in order (both new texts equal, old password
// right, new password strong enough), and nothing is stored before all three have passed.
void UserController::ModifyPassword(BaseController& c) {
  PasswordRequest r;
  if (Status s = c.DecodeBody(&r); !s.ok())
    return c.ResponseJsonError(kInvalidParams, "Invalid parameters:" + s.message());
  if (r.newPassword != r.passwordAgain)
    return c.ResponseJsonError(kInvalidParams, kPasswordNotEqual);
  // Checked against c.User, since the body names no account: a caller can change no password but
  // their own here.
  if (Status s = models::CheckUserPasswordValid(c.User, r.oldPassword); !s.ok()) {
    return c.ResponseJsonError(kInternalError, s.message());
  }
  if (Status s = utils::CheckPasswordLever(r.newPassword); !s.ok())
    return c.ResponseJsonError(kInvalidParams, s.message());
  // No Telegram id is passed with std::nullopt. ModifyUserPassword passes the text from its body,
  // and there even "" counts as a given value, because the parameter is optional.
  if (Status s = models::UpdatePassword(c.User, r.newPassword, std::nullopt); !s.ok()) {
    return c.ResponseJsonError(kInternalError, s.message());
  }
  c.ResponseJsonOK();
  // Signed in again with the new password; the account's other sessions ended with the
  // change (its new session stamp).
  c.session.Destroy();
}

// Sets the password and Telegram id of the account named in the body. The old password is not
// asked for, so the administrator check is what guards this and must stay ahead of the update.
void UserController::ModifyUserPassword(BaseController& c) {
  AccountRequest r;
  if (Status s = c.DecodeBody(&r); !s.ok())
    return c.ResponseJsonError(kInvalidParams, "Invalid parameters:" + s.message());
  if (!models::IsAdministrator(c.User))
    return c.ResponseJsonError(kPermissionDenied, "no permission");
  if (Status s = utils::CheckPasswordLever(r.newPassword); !s.ok())
    return c.ResponseJsonError(kInvalidParams, s.message());
  // Every session of that account ends with it.
  if (Status s = models::UpdatePassword(r.username, r.newPassword, r.telegramID); !s.ok()) {
    return c.ResponseJsonError(kInternalError, s.message());
  }
  c.ResponseJsonOK();
}

// Creates an account for the administrator. Permission is checked before the name is looked up, so
// other callers cannot learn from the answers which names exist.
void UserController::CreateAccount(BaseController& c) {
  AccountRequest r;
  if (Status s = c.DecodeBody(&r); !s.ok())
    return c.ResponseJsonError(kInvalidParams, "Invalid parameters:" + s.message());
  if (!models::IsAdministrator(c.User))
    return c.ResponseJsonError(kPermissionDenied, "no permission (not admin)");
  if (r.newPassword != r.passwordAgain)
    return c.ResponseJsonError(kInvalidParams, kPasswordNotEqual);
  if (!models::ValidUserName(r.username))
    return c.ResponseJsonError(kInvalidParams, models::kInvalidUserName);
  auto existing = models::GetUser(r.username);
  // The lookup has three outcomes: found means the name is taken, not found lets the creation go
  // on, and any other error refuses it, since the name cannot then be known to be free.
  if (existing.ok())
    return c.ResponseJsonError(kInvalidParams, "duplicate username, please user another");
  if (!existing.status().IsNotFound())
    return c.ResponseJsonError(kInternalError, existing.status().message());
  if (Status s = utils::CheckPasswordLever(r.newPassword); !s.ok())
    return c.ResponseJsonError(kInvalidParams, s.message());
  if (Status s = models::CreateUser(r.username, r.newPassword, r.telegramID); !s.ok()) {
    // This refusal is recognised by its message text, so the models layer and this line must keep
    // using the same constant. It is answered as invalid parameters because another name can
    // succeed; other failures count as internal.
    const bool held = s.message() == models::kNameHoldsData;
    return c.ResponseJsonError(held ? kInvalidParams : kInternalError, s.message());
  }
  c.ResponseJsonOK();
}

void UserController::List(BaseController& c) {
  UserListRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // A limit of 0 or above 100 falls back to 20 and is not cut to 100: 100 stays 100, while 101
  // becomes 20.
  if (r.limit == 0 || r.limit > 100) r.limit = 20;
  PageAnswer<UserItem> answer;
  // For anyone but the administrator the keyword, limit and offset have no effect: the answer is
  // one item, the caller's own account, with total 1 even when the row could not be read and the
  // item is blank.
  if (!models::IsAdministrator(c.User)) {
    auto own = models::GetUser(c.User);
    answer.total = 1;
    answer.list.push_back(own.ok() ? ItemOf(*own) : UserItem{});
    return c.ResponseJsonOK(answer);
  }
  auto page = models::GetUserList(r.keyword, r.limit, r.offset);
  if (!page.ok()) return c.ResponseJsonError(kInternalError, page.status().message());
  answer.total = page->total;
  // ItemOf turns the stored rows into the answer's form, including the times; total comes from the
  // store and is not counted from this list.
  for (const auto& u : page->users) answer.list.push_back(ItemOf(u));
  c.ResponseJsonOK(answer);
}

void UserController::Search(BaseController& c) {
  UserListRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  PageAnswer<SearchItem> answer;
  // Answered without asking the store, so a client may send its search box while it is still
  // empty.
  if (r.keyword.empty()) return c.ResponseJsonOK(answer);
  // Asks for at most 100 accounts from the first on; the request's own limit and offset are not
  // used.
  auto page = models::GetUserList(r.keyword, 100, 0);
  if (!page.ok()) return c.ResponseJsonError(kInternalError, page.status().message());
  answer.total = page->total;
  for (const auto& u : page->users) answer.list.push_back(SearchItemOf(u));
  c.ResponseJsonOK(answer);
}

void UserController::Enabled(BaseController& c) {
  IdRequest r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  if (!models::IsAdministrator(c.User))
    return c.ResponseJsonError(kPermissionDenied, "no permission");
  // The body holds just an id, while c.User is a name, so the row is read before the two can be
  // compared. The same row then goes to EnableUser.
  auto u = models::GetUserById(r.id);
  if (!u.ok()) return c.ResponseJsonError(kInternalError, kInternalError);
  // Keeps the administrator from switching off the account they are signed in with.
  if (u->Name == c.User)
    return c.ResponseJsonError(kPermissionDenied, "Can not operate on yourself");
  // A disabled account's sessions are refused by the gate from the next request on.
  if (!models::EnableUser(*u).ok()) return c.ResponseJsonError(kInternalError, kInternalError);
  c.ResponseJsonOK();
}

void UserController::Delete(BaseController& c) {
  IdsBody r;
  if (!c.DecodeBody(&r).ok()) return c.ResponseJsonError(kInvalidParams, "Invalid parameters");
  if (!models::IsAdministrator(c.User))
    return c.ResponseJsonError(kPermissionDenied, "Permission Denied");
  // The whole list is gone through before anything is deleted: with ids 5, 1 and 7, where 1 is the
  // caller, the request is refused and 5 and 7 remain too.
  for (int64_t id : r.ids) {
    auto u = models::GetUserById(id);
    if (u.ok() && u->Name == c.User)
      return c.ResponseJsonError(kPermissionDenied, "Can not delete yourself");
  }
  // One call takes all the ids. A failure is answered with the general error text, without the
  // store's own message.
  if (!models::DeleteUser(r.ids).ok()) return c.ResponseJsonError(kInternalError, kInternalError);
  c.ResponseJsonOK();
}

}  // namespace vireon::controllers
