#pragma once
// The user endpoints under "/v1/user": signing in and out with a password, the caller's own
// information, password and inbox counter, the release list, and the administration of
// accounts, which only the built-in administrator may do (models::IsAdministrator); the
// uploads and their downloads (user_files.cpp) and the per-user and installation settings
// (user_settings.cpp).

#include <map>
#include <optional>
#include <string>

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
  // Anyone may upload; downloads and previews need a signed-in user.
  static void Upload(BaseController& c);
  static void Download(BaseController& c);
  static void Preview(BaseController& c);
  static void GetLogConfig(BaseController& c);
  static void SetLogConfig(BaseController& c);
  static void GetVAConfig(BaseController& c);
  static void SetVAConfig(BaseController& c);
  static void GetKeyboardRPAConfig(BaseController& c);
  static void SetKeyboardRPAConfig(BaseController& c);
};

// The largest upload: 20 MiB.
inline constexpr size_t kMaxUploadBytes = 20971520;

// The voice assistant's tools on this host: "sox", "swig", "pkg-config", "ffmpeg" found on
// PATH, "portaudio" by `pkg-config --exists portaudio-2.0`. Filled once, in the background,
// at start-up; nullopt until then.
void CheckVoiceAssistantTools();
std::optional<std::map<std::string, bool>> VoiceAssistantTools();

// The two fixed texts of the information answer.
inline constexpr std::string_view kProductAuthor = "https://vireon.io";
inline constexpr std::string_view kProductEmail = "support@vireon.io";

}  // namespace vireon::controllers
