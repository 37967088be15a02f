#pragma once
// The user endpoints under "/v1/user": signing in and out with a password, the caller's own
// information, password and inbox counter, the release list, and the administration of
// accounts, which only the built-in administrator may do (models::IsAdministrator).

#include "controllers/base_controller.h"

namespace vireon::controllers {

struct UserController {
  static void Login(BaseController& c);
  static void Logout(BaseController& c);
  static void Info(BaseController& c);
  static void Version(BaseController& c);
  static void NewMessage(BaseController& c);
  static void ModifyPassword(BaseController& c);
  static void ModifyUserPassword(BaseController& c);
  static void CreateAccount(BaseController& c);
  static void List(BaseController& c);
  static void Search(BaseController& c);
  static void Enabled(BaseController& c);
  static void Delete(BaseController& c);
};

// The two fixed texts of the information answer.
inline constexpr std::string_view kProductAuthor = "https://vireon.io";
inline constexpr std::string_view kProductEmail = "support@vireon.io";

}  // namespace vireon::controllers
