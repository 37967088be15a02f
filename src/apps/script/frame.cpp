/*
 * Carries a script node from its parameters to its answer. NewScriptNode builds a ScriptNode,
 * whose constructor reads the parameters and starts the deadline, and then checks it; Run writes
 * or locates the script, builds the arguments and starts a container or a child process. Run,
 * Terminate and the stop watcher share one RunContext, through which a cancel reaches the running
 * script. The folders derive from one root setting behind a mutex, and under EnableScriptUser the
 * files are opened to the user's numeric account through its group.
 */
#include "apps/script/frame.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "apps/script/container.h"
#include "apps/script/watcher.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "models/linux_account.h"
#include "models/snippet.h"
#include "pkg/process/process.h"
#include "utils/crypto.h"
#include "utils/files.h"
#include "utils/values.h"

namespace vireon::apps::script {
namespace {

using base::Json;
using base::RunResult;

// Guards the string behind RootSetting. Readers copy it while holding the lock, because
// SetScriptRoot may replace it.
std::mutex root_mu;
std::string& RootSetting() {
  static std::string root;
  return root;
}

// The folder of a user's files: the root, or the user's numeric-id folder below "space".
Result<std::string> FilesFolder(const std::string& user) {
  const std::string root = ScriptRoot();
  // Without EnableScriptUser, all users share the root as their folder.
  if (!env::RunTimeCmdFlag.EnableScriptUser) return root;
  auto id = models::GetLinuxUserId(user, root);
  if (!id.ok()) return id.status();
  return root + "/space/" + std::to_string(*id);
}

// With an account, the file is its group's to read (0640) and no other account's.
Result<std::string> CreateFile(const std::string& folder, const std::string& content,
                               std::string_view extension, std::string name, std::optional<uint32_t> account) {
  // Parameter files come without a name and get a UUID, so equal parameters still have separate
  // files.
  if (name.empty()) name = utils::UUID();
  const std::string path = folder + "/" + name + std::string(extension);
  {
    // A file left under the same name is overwritten. The block closes the stream before the mode
    // is changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return Status::Error("open " + path + ": " + std::strerror(errno));
    out << content;
    // The flush brings out write errors such as a full disk, so that a cut-off script is not run.
    if (!out.flush()) return Status::Error("write " + path + ": " + std::strerror(errno));
  }
  if (Status st = GrantToAccount(path, account ? 0640 : 0644, account); !st.ok()) return st;
  return path;
}

// Canonical, with a trailing "/": "snippet/alice2/" does not start with "snippet/alice/".
std::string FolderPrefix(const std::filesystem::path& p) {
  std::error_code ec;
  std::string s = std::filesystem::weakly_canonical(p, ec).string();
  // When the path cannot be resolved, cleaning its text is the fallback.
  if (ec) s = utils::CleanPath(p.string());
  if (!s.ends_with('/')) s += '/';
  return s;
}

}  // namespace

Status GrantToAccount(const std::string& path, mode_t mode, std::optional<uint32_t> account) {
  // An owner of -1 leaves the owner as it is, and only the group changes. The group is set first,
  // so the new mode's group bits apply to the account.
  if (account && ::chown(path.c_str(), static_cast<uid_t>(-1), *account) != 0)
    return Status::Error("chown " + path + ": " + std::strerror(errno));
  if (::chmod(path.c_str(), mode) != 0) return Status::Error("chmod " + path + ": " + std::strerror(errno));
  return {};
}

// Expects a path that passed CheckSnippetPath. Outside the user's folder the relative path would
// hold ".." and the loop would change the wrong folders.
Status GrantSnippetToAccount(const std::string& user, const std::string& path, uint32_t account) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(models::SnippetRoot(), ec);
  // 0711 lets an account pass through the root to its own folder without listing the other users'
  // folders.
  if (Status st = GrantToAccount(root.string(), 0711, std::nullopt); !st.ok()) return st;
  const fs::path file = fs::weakly_canonical(path, ec);
  fs::path folder = root / user;
  if (Status st = GrantToAccount(folder.string(), 0750, account); !st.ok()) return st;
  // For "alice/a/b/x.py" this is "a/b", so "alice/a" and then "alice/a/b" are granted. A file
  // directly in the user's folder gives ".", which is skipped.
  const fs::path below = file.parent_path().lexically_relative(folder);
  for (const fs::path& part : below) {
    if (part == ".") continue;
    folder /= part;
    if (Status st = GrantToAccount(folder.string(), 0750, account); !st.ok()) return st;
  }
  return GrantToAccount(file.string(), 0640, account);
}

Status CheckSnippetPath(const std::string& user, const std::string& path) {
  const std::string folder = FolderPrefix(std::filesystem::path(models::SnippetRoot()) / user);
  std::error_code ec;
  // Links and ".." are resolved before comparing, so "alice/../bob/x" is judged as "bob/x".
  const std::string file = std::filesystem::weakly_canonical(path, ec).string();
  // An equal size means nothing follows the folder prefix, so the path names no file.
  if (ec || !file.starts_with(folder) || file.size() == folder.size()) {
    return Status::Error("snippet " + path + " is not in the snippet folder of " + user);
  }
  return {};
}

namespace {

// Serves the debug line only. The process gets its arguments as separate strings, so a blank
// inside one does not split it.
std::string Joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) {
    if (!s.empty()) s += ' ';
    s += p;
  }
  return s;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// The first word after blanks and comments is "package".
bool HasPackageClause(std::string_view code) {
  size_t i = 0;
  while (i < code.size()) {
    if (std::isspace(static_cast<unsigned char>(code[i]))) {
      ++i;
    } else if (code.compare(i, 2, "//") == 0) {
      // Stops on the line break itself, which the next pass skips as a blank.
      i = code.find('\n', i);
      if (i == std::string_view::npos) return false;
    } else if (code.compare(i, 2, "/*") == 0) {
      i = code.find("*/", i + 2);
      // An unclosed comment runs to the end of the code, so no clause can follow.
      if (i == std::string_view::npos) return false;
      i += 2;
    } else {
      break;
    }
  }
  // The blank after the word is required: "package main" counts, "packages" does not. If the loop
  // used up the code, i equals its size and compare reports a mismatch without throwing.
  return code.compare(i, 7, "package") == 0 && i + 7 < code.size() &&
         std::isspace(static_cast<unsigned char>(code[i + 7]));
}

// An unreadable file and an empty one both give "", so a caller cannot tell them apart.
std::string ReadSnippetCode(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Result<std::vector<std::string>> GoToolEnvironment(const std::string& folder, std::optional<uint32_t> owner) {
  const std::string home = folder + "/.go";
  std::error_code ec;
  // The parent comes first, so it too is handed to the owner and not just the two folders inside
  // it. Folders that already exist are no error.
  for (const std::string& dir : {home, home + "/cache", home + "/path"}) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Status::Error("mkdir " + dir + ": " + ec.message());
    if (owner && ::chown(dir.c_str(), *owner, *owner) != 0)
      return Status::Error("chown " + dir + ": " + std::strerror(errno));
  }
  // The inherited values are dropped before new ones are appended, so no name appears twice with
  // different values. GO111MODULE is dropped and not set again.
  std::vector<std::string> names = env::SecretEnvNames();
  for (const char* n : {"GOPROXY", "GOFLAGS", "GOCACHE", "GOPATH", "HOME", "GOTOOLCHAIN", "GO111MODULE"})
    names.emplace_back(n);
  std::vector<std::string> e = process::EnvironmentWithout(names);
  e.insert(e.end(), {"GOPROXY=off", "GOFLAGS=-mod=mod", "GOTOOLCHAIN=local", "GOCACHE=" + home + "/cache",
                     "GOPATH=" + home + "/path", "HOME=" + home});
  return e;
}

void SetScriptRoot(std::string folder) {
  // An empty folder is passed on as empty, since adding "/snippet" would point at the file
  // system's root. This must precede the move below, which empties folder.
  models::SetSnippetRoot(folder.empty() ? folder : folder + "/snippet");
  std::lock_guard lock(root_mu);
  RootSetting() = std::move(folder);
}

std::string ScriptRoot() {
  {
    std::lock_guard lock(root_mu);
    if (!RootSetting().empty()) return RootSetting();
  }
  auto folder = utils::GetExecutableFilePath();
  // The working folder is the last resort when the executable's path cannot be found.
  return folder.ok() ? *folder : ".";
}

std::string ScriptRunsFolder() {
  {
    std::lock_guard lock(root_mu);
    if (!RootSetting().empty()) return RootSetting() + "/script_runs";
  }
  // Not beside the executable, which several servers may share.
  std::error_code ec;
  // From "/srv/app" this gives "/srv/app/script_runs"; normalizing removes the "." that absolute
  // leaves in.
  return (std::filesystem::absolute(".", ec).lexically_normal() / "script_runs").string();
}

ScriptParams ReadScriptParams(const Json& p) {
  ScriptParams s;
  s.Code = base::ParamText(p, "code");
  s.Snippet = base::ParamText(p, "snippet");
  s.SnippetOperation = base::ParamText(p, "snippet_operation");
  s.ParamType = base::ParamText(p, "type");
  const Json& list = base::ParamValue(p, "params");
  // Anything but a list counts as no parameters.
  if (list.is_array()) {
    for (const Json& v : list) s.Params.push_back(base::PlainValue(v));
  }
  const double t = base::ParamNumber(p, "timeout");
  // The fraction is cut off: 2.9 gives 2, and 0.5 gives 0, which Check refuses for languages with
  // checks_timeout. 0.1, 0 and negative values give 60.
  s.TimeOut = t <= 0.1 ? 60 : static_cast<int64_t>(t);
  return s;
}

bool ValidParamType(std::string_view type) { return type == "cmd" || type == "file"; }

Status InvalidParamType() { return Status::Error("invalid param type, only cmd/file is required"); }

// The language is kept by reference and must outlive the node. ctx_ is built after params_ because
// it needs TimeOut, and its deadline starts here, so time spent waiting before Run counts against
// the limit.
ScriptNode::ScriptNode(const ScriptLanguage& language, const base::AppData& data, base::BaseApp base)
    : IApp(std::move(base)),
      language_(language),
      params_(ReadScriptParams(base::ResolvedParams(data))),
      ctx_(std::make_shared<RunContext>(std::chrono::seconds(params_.TimeOut))) {}

Status ScriptNode::Check() {
  for (std::string_view word : language_.refused_words) {
    // A plain substring search, so a refused word inside a comment, a string or a longer name
    // refuses the code as well.
    if (params_.Code.find(word) != std::string::npos) {
      Status st = Status::Error("can not use dangerous function: " + std::string(word));
      base_.WorkflowError(st.message());
      return st;
    }
  }
  if (language_.checks_timeout && params_.TimeOut <= 0) {
    Status st = Status::Error("timeout should be > 0");
    base_.WorkflowError(st.message());
    return st;
  }
  return {};
}

Status ScriptNode::Terminate(const Json&) {
  if (language_.stop_log.empty()) return {};
  // Only asks for the stop and does not wait. Run notices through the token and returns the
  // canceled text itself.
  ctx_->Cancel();
  base_.WorkflowWarn(std::string(language_.stop_log));
  return {};
}

// Each result has true as its first value, failures included, with the error in the status. The
// order matters: account and folders first, then the files, then the arguments that name them, and
// the watcher only around the run itself.
RunResult ScriptNode::Run() {
  const std::string log_name(language_.log_name);
  auto folder = FilesFolder(base_.User);
  if (!folder.ok()) return {true, Json(), folder.status()};
  std::optional<uint32_t> account;  // the user's own, under EnableScriptUser
  if (env::RunTimeCmdFlag.EnableScriptUser) {
    auto id = models::GetLinuxUserId(base_.User, ScriptRoot());
    if (!id.ok()) return {true, Json(), id.status()};
    account = *id;
  }
  auto run_files = RunFilesFolder(base_.User);  // where the script's and parameters' files go
  if (!run_files.ok()) return {true, Json(), run_files.status()};

  // The script: a referenced snippet in place, or the code written to a file.
  std::string script;
  bool wrote_script = false;
  std::vector<std::string> files;
  // Captures by reference, so it sees the files and the script path as they stand when Run
  // returns. The removals take an error code so that a failed one does not throw out of the
  // destructor below.
  auto clean_up = [&] {
    std::error_code ec;
    for (const std::string& f : files) {
      if (std::filesystem::remove(f, ec)) base_.WorkflowDebug(log_name + " script delete tmp file:" + f);
    }
    // A snippet run in place belongs to the user and must stay, hence the flag.
    if (wrote_script) std::filesystem::remove(script, ec);
  };
  // Cleans up on every return from here on. It is declared after the variables it uses, so it is
  // destroyed before them.
  struct Guard {
    std::function<void()> fn;
    ~Guard() { fn(); }
  } guard{clean_up};

  const bool referenced = !params_.Snippet.empty() && params_.SnippetOperation == "reference";
  std::string code = params_.Code;
  if (referenced) {
    if (Status st = CheckSnippetPath(base_.User, params_.Snippet); !st.ok()) return {true, Json(), st};
    // Code given in the node wins over the snippet's contents.
    if (language_.runs_code && code.empty()) code = ReadSnippetCode(params_.Snippet);
  }
  if (referenced && !language_.runs_code && account) {
    // Run in place by the account: its folders and the file become its to read.
    if (Status st = GrantSnippetToAccount(base_.User, params_.Snippet, *account); !st.ok())
      return {true, Json(), st};
  }
  const bool on_stdin = language_.stdin_without_package && !HasPackageClause(code);
  if (referenced && !language_.runs_code) {
    script = params_.Snippet;
  } else if (on_stdin) {
    // The interpreter reads the code; no file.
  } else {
    // The name joins the execution and the node instance: "e1" and "n2" with ".py" give
    // "e1#n2.py".
    auto path = CreateFile(*run_files, code, language_.extension,
                           base_.ExecutionUid + "#" + base_.AppInstId, account);
    if (!path.ok()) {
      base_.WorkflowError(std::string(language_.create_file_log) + path.status().message());
      return {true, Json(), path.status()};
    }
    script = *path;
    wrote_script = true;
  }
  // One file per parameter, for the languages that take them so.
  const bool as_files = language_.params_as_files && params_.ParamType == "file";
  if (as_files) {
    for (const std::string& p : params_.Params) {
      auto path = CreateFile(*run_files, p, ".txt", "", account);
      if (!path.ok()) return {true, Json(), path.status()};
      // Recorded one by one, so if a later file fails, the guard still removes the earlier ones.
      files.push_back(*path);
    }
  }
  // The arguments after the program.
  std::vector<std::string> args(language_.leading_args.begin(), language_.leading_args.end());
  // Code on stdin has no script path to pass, and its parameters are left out too. Otherwise
  // parameters "a" and "b" follow the script as themselves, or as two file paths when as_files
  // holds.
  if (!on_stdin) {
    args.push_back(script);
    const std::vector<std::string>& rest = as_files ? files : params_.Params;
    if (language_.passes_params) args.insert(args.end(), rest.begin(), rest.end());
  }

  auto watch = [&] {
    // The callback holds its own share of the context, so calling it stays valid even if the node
    // is gone.
    return ProcessStopWatcher().Watch(base_.ExecutionUid, base_.Engine, std::chrono::seconds(params_.TimeOut),
                                      [ctx = ctx_] { ctx->Cancel(); });
  };
  auto context_end = [&]() -> Status {
    // Asked first because a run canceled in time may pass its deadline before it ends, and must
    // still be reported as canceled.
    if (ctx_->Canceled()) return Status::Error(std::string(language_.canceled_text));
    if (ctx_->Expired()) return Status::Error(std::string(language_.timeout_text));
    return {};
  };

  const auto& flags = env::RunTimeCmdFlag;
  if (flags.EnableDocker && !language_.local_only) {
    const uint64_t id = watch();
    // Index and suffix keep apart runs that share execution and node: "e1", "n2" and index 0 give
    // "e1-n2-0" plus the suffix.
    ContainerRun run{base_.User,
                     base_.ExecutionUid + "-" + base_.AppInstId + "-" + std::to_string(base_.Index) + container_suffix_,
                     script,
                     files,
                     std::string(language_.container_language),
                     args};
    auto out = RunInDocker(run, *ctx_);
    ProcessStopWatcher().Unwatch(id);
    if (!out.ok()) return {true, Json(), out.status()};
    // The output becomes a JSON string as it is, while the plain run below passes it through
    // StrToJsonObj.
    return {true, Json(*out), {}};
  }

  process::Command cmd;
  cmd.argv = {std::string(language_.interpreter)};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  // The working folder is the user's files folder, not the one the script was written to.
  cmd.cwd = *folder;
  cmd.deadline = ctx_->deadline();
  if (on_stdin) cmd.input = code;
  if (account) {
    base_.WorkflowDebug("GetAppUserUserId=>", *account);
    // User and group are the same number, the group CreateFile gave the files to, so the process
    // can read them.
    cmd.uid = *account;
    cmd.gid = *account;
  }
  if (language_.environment) {
    auto environment = language_.environment(*folder, cmd.uid);
    if (!environment.ok()) return {true, Json(), environment.status()};
    cmd.env = std::move(*environment);
  } else {
    // The child inherits the server's environment without the variables listed as secret.
    cmd.env = process::EnvironmentWithout(env::SecretEnvNames());
  }
  std::string line(1, '\'');
  line.append(language_.interpreter).append(" ");
  line.append(language_.debug_script_only ? script : Joined(args)).append("'");
  base_.WorkflowDebug(Trimmed(std::move(line)));
  const uint64_t id = watch();
  auto outcome = process::Run(cmd, ctx_->token());
  ProcessStopWatcher().Unwatch(id);

  // The process's end, then the context's, decide.
  const bool context_ended = ctx_->Canceled() || ctx_->Expired();
  // A canceled or expired run is usually killed, and its exit text would hide the real reason, so
  // the process's result is not examined then.
  if (!context_ended) {
    std::string failure;
    bool failed = false;
    if (!outcome.ok()) {
      failed = true;
      failure = language_.error_with_process_text ? outcome.status().message() : "";
    } else if (outcome->end == process::End::kOutputCap) {
      failed = true;
      // The shift turns bytes into MiB: 16777216 >> 20 is 16.
      failure = "the script's output passed " + std::to_string(cmd.output_cap >> 20) + " MiB";
    } else if (!outcome->ok()) {
      failed = true;
      // With stderr "boom" and error_with_process_text set, the process's description follows
      // "boom" directly; without it the text is stderr alone.
      failure = outcome->err + (language_.error_with_process_text ? outcome->Describe() : "");
    } else if (on_stdin && !outcome->err.empty()) {
      // Reached only when the process ended well: for code on stdin, text on stderr counts as
      // failure even then.
      failed = true;
      failure = outcome->err;
    }
    if (failed) {
      // An empty text would hide why the run failed.
      if (failure.empty()) failure = outcome.ok() ? outcome->Describe() : outcome.status().message();
      base_.WorkflowError(std::string(language_.failure_log), failure, script);
      return {true, Json(), Status::Error(failure)};
    }
  }
  // Asks the context again, so a deadline passed since the test above still fails the run, even if
  // the script succeeded.
  if (Status st = context_end(); !st.ok()) {
    base_.WorkflowError(st.message());
    return {true, Json(), st};
  }
  base_.WorkflowDebug(log_name + " script done...");
  return {true, utils::StrToJsonObj(outcome->out), {}};
}

Result<std::unique_ptr<base::IApp>> NewScriptNode(const ScriptLanguage& language, const base::AppData* data,
                                                  base::BaseApp base) {
  if (!data) return base::NilAppData();
  auto node = std::make_unique<ScriptNode>(language, *data, std::move(base));
  // The type is tested before Check, so a node wrong in both ways reports its type. That error is
  // returned as it is, while one from Check goes through CheckFailure.
  if (language.checks_type && !ValidParamType(node->params().ParamType)) return InvalidParamType();
  if (Status st = node->Check(); !st.ok()) return base::CheckFailure(*data, st);
  return std::unique_ptr<base::IApp>(std::move(node));
}

}  // namespace vireon::apps::script
