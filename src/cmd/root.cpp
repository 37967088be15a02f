#include "cmd/root.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>

#include "cmd/bootstrap.h"
#include "env/settings.h"
#include "utils/files.h"

namespace vireon::cmd {

namespace {

constexpr const char* kBanner = R"(
 __     ___
 \ \   / (_)_ __ ___  ___  _ __
  \ \ / /| | '__/ _ \/ _ \| '_ \
   \ V / | | | |  __/ (_) | | | |
    \_/  |_|_|  \___|\___/|_| |_|
)";

// Runs the standalone command line; returns the exit status, or -1 when the start-up ran.
int Execute(int argc, char** argv) {
  CLI::App app("Vireon is a personal assistant that automates various behaviors\n", "Vireon");
  app.footer(std::string(kBanner) + "Documentation: see README.md beside the executable.");
  app.failure_message(CLI::FailureMessage::help);  // the error, then the usage
  std::vector<std::string> positional;  // accepted and ignored
  app.add_option("args", positional)->group("");
  std::string public_domain;
  app.add_option("-d,--public_domain", public_domain,
                 "Set server's address. Usage: ./vireon -d http://localhost:8080");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.exit(e);
    return 0;
  } catch (const CLI::ParseError& e) {
    app.exit(e);  // the parser's message and the usage
    std::cerr << e.what() << std::endl;
    return 1;
  }
  if (!public_domain.empty()) env::RunTimeCmdFlag.PublicHost = public_domain;

  std::string error;
  if (!ApplyPublicHostPort(&error)) {
    std::cerr << error << std::endl;
    return 2;
  }
  BootStrapAPI();
  return -1;
}

}  // namespace

bool ApplyPublicHostPort(std::string* error) {
  auto& f = env::RunTimeCmdFlag;
  std::vector<std::string_view> parts;
  std::string_view host = f.PublicHost;
  for (std::size_t start = 0;;) {
    auto colon = host.find(':', start);
    parts.push_back(host.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() == 3) {
    std::string_view p = parts[2];
    int64_t port = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), port, 10);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size()) {
      *error = f.PublicHost + " invalid port";
      return false;
    }
    f.httpport = port;
  }
  std::string suffix = ":" + std::to_string(f.httpport);
  if (f.httpport != 80 && !f.PublicHost.ends_with(suffix)) f.PublicHost += suffix;
  return true;
}

int Main(int argc, char** argv) {
  // Some clients write with write(2) (hiredis among them): a socket whose peer has gone, or one
  // shut down to end a blocking wait, must fail that write with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (argc > 0) utils::SetProgramPath(argv[0]);
  env::InitEnv();
  if (env::RunTimeCmdFlag.Mode == "standalone") {
    int status = Execute(argc, argv);
    if (status >= 0) return status;
  } else {
    BootStrapAPI();
  }
  if (env::RunTimeCmdFlag.ServerNotStarted) return 0;
  return RunServer();
}

}  // namespace vireon::cmd
