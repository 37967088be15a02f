#include "cmd/bootstrap.h"

#include <sys/utsname.h>

#include "env/settings.h"
#include "global/identity.h"
#include "utils/files.h"
#include "utils/logger.h"

namespace vireon::cmd {

namespace {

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
}

}  // namespace

void BootStrapAPI() {
  InitBootstrap();
  env::RunTimeCmdFlag.ServerNotStarted = false;
}

int RunServer() { return 0; }

}  // namespace vireon::cmd
