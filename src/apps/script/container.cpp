/*
 * Runs a script in a fresh container and returns what it wrote to its output. RunInDocker picks
 * the image and command word from the language, translates the script and parameter files to paths
 * on the engine's host with HostPath, mounts them, and waits for the container under the run
 * context's stop token and deadline. A path that cannot be translated ends the run before a
 * container is started.
 */
#include "apps/script/container.h"

#include <filesystem>
#include <unordered_map>

#include "env/settings.h"
#include "pkg/docker/docker.h"
#include "utils/logger.h"

namespace vireon::apps::script {
namespace {

struct Image {
  std::string_view image;
  // RunInDocker fills in the language name when this is empty.
  std::string_view command;  // "" = the language name itself
};

Image ImageOf(std::string_view language) {
  static const std::unordered_map<std::string_view, Image> kImages = {
      {"python", {"python:3.13.0b1-alpine3.19", "python"}},
      {"php", {"php:cli-alpine", "php"}},
      {"javascript", {"node:lts-alpine3.19", "node"}},
      {"shell", {"bash:devel", "sh"}},
      {"golang", {"golang:alpine3.19", "go"}},
      {"go", {"golang:alpine3.19", "go"}},
      {"lua", {"nickblah/lua:5.2.4-luarocks-alpine3.17", "lua"}},
  };
  auto it = kImages.find(language);
  // An unlisted language gets the Python image, with its own name as the command word.
  return it == kImages.end() ? Image{"python:3.13.0b1-alpine3.19", ""} : it->second;
}

// Where the engine's host has the file the server sees at path: the same path when the
// server runs on that host, else the path below the script root (or, for the files of runs,
// the folder that holds ScriptRunsFolder) under AppHostAbsolutePath.
Result<std::string> HostPath(const std::string& path) {
  const auto& f = env::RunTimeCmdFlag;
  if (f.AppHostAbsolutePath.empty() || f.IsStandalone()) return path;
  std::error_code ec;
  // Both sides are made canonical, since the comparison below is by path text and a symbolic link
  // or ".." would mislead it.
  const auto file = std::filesystem::weakly_canonical(path, ec);
  // Gives the path relative to folder, or an empty one when the file lies outside: "/a/bc" seen
  // from "/a/b" is "../bc", which is cleared.
  auto below = [&](const std::filesystem::path& folder) {
    std::error_code c;
    auto rel = file.lexically_relative(std::filesystem::weakly_canonical(folder, c));
    if (c || rel.empty() || rel.begin()->string() == "..") rel.clear();
    return rel;
  };
  auto rel = below(ScriptRoot());
  // Taking the parent keeps the folder's own name in the result: with runs in "/w/script_runs" and
  // a host path of "/data/", "/w/script_runs/x.py" becomes "/data/script_runs/x.py".
  if (rel.empty()) rel = below(std::filesystem::path(ScriptRunsFolder()).parent_path());
  if (ec || rel.empty()) {
    return Status::Error(path + " is not below the script folder");
  }
  std::string host = f.AppHostAbsolutePath;
  while (host.ends_with('/')) host.pop_back();
  return host + "/" + rel.string();
}

}  // namespace

Result<std::string> RunInDocker(const ContainerRun& run, RunContext& ctx) {
  const Image image = ImageOf(run.language);
  docker::ContainerSpec spec;
  spec.name = run.name;
  // The network carries the user's name, so the runs of one user name the same network.
  spec.network = run.user;
  spec.subnet_range = env::RunTimeCmdFlag.DockerSubnet;
  spec.image = std::string(image.image);
  spec.cmd = {image.command.empty() ? run.language : std::string(image.command)};
  spec.cmd.insert(spec.cmd.end(), run.argv.begin(), run.argv.end());
  std::vector<std::string> paths = {run.script};
  paths.insert(paths.end(), run.files.begin(), run.files.end());
  for (const std::string& p : paths) {
    auto source = HostPath(p);
    if (!source.ok()) return source.status();
    if (p == run.script) log::Info("RunInDocker=> bind [", *source, "] to ", p);
    // The target is the path the server uses, so the paths in argv hold inside the container too.
    spec.mounts.push_back({*source, p});
  }
  auto end = docker::RunContainer(spec, ctx.token(), ctx.deadline());
  std::string files;
  for (const std::string& f : run.files) files += (files.empty() ? "" : " ") + f;
  std::string argv;
  for (const std::string& a : run.argv) argv += (argv.empty() ? "" : " ") + a;
  log::Warn("container:", run.name, ", user:", run.user, ", scriptFilePath:", run.script, ", filePathList:[", files,
            "], language:", run.language, ", argv:[", argv, "]");
  // An error here means the engine gave no result. A script that ran and failed comes back with an
  // exit code, handled next.
  if (!end.ok()) return end.status();
  // A script that failed or was killed in its container failed its run.
  if (end->exit_code != 0) return Status::Error(end->err + "exit status " + std::to_string(end->exit_code));
  return end->out;
}

}  // namespace vireon::apps::script
