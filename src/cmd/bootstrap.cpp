#include "cmd/bootstrap.h"

#include <sys/utsname.h>

#include "env/settings.h"
#include "global/identity.h"
#include "utils/files.h"
#include "utils/logger.h"

namespace vireon::cmd {

namespace {

// The built-in secrets are public knowledge: say so, naming the setting and never its value.
void WarnAboutBuiltInSecrets() {
  const auto& f = env::RunTimeCmdFlag;
  const std::pair<const char*, bool> secrets[] = {
      {"InitPassword", f.InitPassword == env::kDefaultInitPassword},
      {"Salt", f.Salt == env::kDefaultSalt},
      {"CredentialKey", f.CredentialKey == env::kDefaultCredentialKey}};
  for (const auto& [name, is_default] : secrets) {
    if (is_default) log::Warn("setting ", name, " is at its built-in default: set your own in conf/app.conf");
  }
}

void InitBootstrap() {
  auto& f = env::RunTimeCmdFlag;
  // Logging: logs/<runmode>.log beside the executable.
  auto folder = utils::GetExecutableFilePath();
  std::string dir = folder.ok() ? *folder : std::string(".");
  if (f.IsStandalone()) env::FrameworkRunMode = "prod";
  log::SetupProcessLogger(dir + "/logs/" + f.runmode + ".log");
  global::InitIdentity();

  struct utsname u {};
  ::uname(&u);
  log::Info("ARCH=>", u.machine);
  log::Info("OS=>", u.sysname);
  log::Info("PID=>", f.Pid);
  WarnAboutBuiltInSecrets();
}

}  // namespace

void BootStrapAPI() {
  InitBootstrap();
  env::RunTimeCmdFlag.ServerNotStarted = false;
}

int RunServer() { return 0; }

}  // namespace vireon::cmd
