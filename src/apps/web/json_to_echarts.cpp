// "json-to-echarts": chart data rendered into a chart file by the chart script
// "json_to_echarts.py" of the working folder, then kept among the run's files in Redis.
// The project's own script (and its Node.js renderer) are embedded and written to the working
// folder when missing; a script already there is the one that runs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "apps/web/web.h"
#include "base/app_params.h"
#include "env/settings.h"
#include "pkg/process/process.h"
#include "utils/crypto.h"
#include "utils/embedded.h"
#include "utils/files.h"
#include "utils/queue.h"
#include "utils/redis_pool.h"

namespace vireon::apps::web {
namespace {

using base::AppData;
using base::BaseApp;
using base::IApp;
using base::Json;
using base::RunResult;

constexpr const char* kScript = "json_to_echarts.py";
constexpr const char* kRenderer = "json_to_echarts.js";

std::mutex folders_mu;
ChartFolders& FoldersSetting() {
  static ChartFolders folders;
  return folders;
}

ChartFolders Folders() {
  ChartFolders f;
  {
    std::lock_guard lock(folders_mu);
    f = FoldersSetting();
  }
  std::error_code ec;
  if (f.work.empty()) f.work = std::filesystem::current_path(ec).string();
  if (f.files.empty()) f.files = utils::GetCurrentAbPathByExecutable();
  return f;
}

std::string Errno() { return std::strerror(errno); }

// Creates the file (never one that exists) with the mode and writes the content whole.
Status WriteNewFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Status::Error("open " + path + ": " + Errno());
  Status result;
  for (size_t done = 0; done < content.size() && result.ok();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = Status::Error("write " + path + ": " + Errno());
    } else {
      done += static_cast<size_t>(n);
    }
  }
  if (::close(fd) != 0 && result.ok()) result = Status::Error("write " + path + ": " + Errno());
  return result;
}

// Writes an embedded file under its name in the folder unless a file of that name is there.
// Written aside and linked into place, so a concurrent run never reads half a script and a
// file that appeared meanwhile is kept.
Status PlaceFile(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {};
  const std::string_view* content = utils::FindEmbedded("chart/" + name);
  if (!content) return Status::Error("the chart script " + name + " is not built into this server");
  const std::string aside = path + "." + utils::UUID() + ".tmp";
  Status result = WriteNewFile(aside, *content, 0644);
  if (result.ok() && ::link(aside.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    result = Status::Error("write " + path + ": " + Errno());
  }
  ::unlink(aside.c_str());
  return result;
}

// The folder holding the pinned echarts package: "echarts/node_modules" beside the executable
// or in a folder above it (the build puts it at the top of the build tree); "" when none.
std::string EChartsModules() {
  static const std::string found = [] {
    std::error_code ec;
    for (std::filesystem::path p = utils::GetCurrentAbPathByExecutable(); !p.empty();
         p = p.parent_path()) {
      const auto modules = p / "echarts" / "node_modules";
      if (std::filesystem::is_directory(modules / "echarts", ec)) return modules.string();
      if (p == p.root_path()) break;
    }
    return std::string();
  }();
  return found;
}

// The server's environment without its secrets, with the echarts package on Node's path.
std::vector<std::string> ScriptEnvironment() {
  std::vector<std::string> env = process::EnvironmentWithout(env::SecretEnvNames());
  const std::string modules = EChartsModules();
  if (modules.empty()) return env;
  for (std::string& v : env) {
    if (v.starts_with("NODE_PATH=")) {
      std::string joined = "NODE_PATH=";
      joined.append(modules);
      if (v.size() > 10) joined.append(":").append(v, 10);
      v = std::move(joined);
      return env;
    }
  }
  env.push_back("NODE_PATH=" + modules);
  return env;
}

bool ValidFormat(const std::string& format) {
  for (char c : format) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

class JsonToECharts : public IApp {
 public:
  JsonToECharts(const AppData& data, BaseApp base) : IApp(std::move(base)) {
    const Json& p = base::ResolvedParams(data);
    Json_ = base::ParamText(p, "json");
    Format = base::ParamText(p, "format");
  }

  RunResult Resume(const Json& /*value*/) override { return {false, Json(), {}}; }

  RunResult Run() override {
    Json output = {{"FilePath", ""}, {"FileFormat", Format}, {"FileRedisKey", ""}};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Limits().chart_ms.load());
    // Every file of the run goes on every way out.
    std::vector<std::string> files;
    struct Cleanup {
      std::function<void()> fn;
      ~Cleanup() { fn(); }
    } cleanup{[&] {
      for (const std::string& f : files) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(f, ec))) continue;
        std::filesystem::remove(f, ec);
        if (ec) {
          base_.WorkflowWarn("delete tmp file " + f, ec.message());
        } else {
          base_.WorkflowWarn("delete tmp file " + f);
        }
      }
    }};
    auto fail = [&](Status st) { return RunResult{true, output, std::move(st)}; };

    // The chart lives only among the run's files in Redis.
    if (!utils::RdsPool()) {
      return fail(Status::Error("json-to-echarts needs Redis: the chart is stored only there"));
    }
    // The format becomes part of a file name.
    if (!ValidFormat(Format)) {
      return fail(Status::Error("format \"" + Format + "\" may hold only letters and digits"));
    }
    const ChartFolders folders = Folders();
    for (const char* name : {kScript, kRenderer}) {
      if (Status st = PlaceFile(folders.work, name); !st.ok()) {
        base_.WorkflowError(st.message());
        return fail(st);
      }
    }
    const std::string folder = folders.files + "/files/";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        std::string text = "create " + folder + " error:" + Errno();
        base_.WorkflowError(text);
        return fail(Status::Error(text));
      }
      base_.WorkflowInfo("create " + folder + " success");
    }
    const std::string chart = folder + utils::UUID() + "." + Format;
    files.push_back(chart);

    const std::string data = folders.files + "/" + utils::UUID() + ".txt";
    // Only this server's account reads the chart data.
    if (Status st = WriteNewFile(data, Json_, 0600); !st.ok()) {
      base_.WorkflowError("createFile", st.message());
      return fail(st);
    }
    files.push_back(data);

    process::Command cmd;
    cmd.argv = {"python3", kScript, chart, data};
    cmd.env = ScriptEnvironment();
    cmd.cwd = folders.work;
    cmd.deadline = deadline;
    base_.WorkflowInfo("'python3 " + std::string(kScript) + " " + chart + " " + data + "'");
    auto outcome = process::Run(cmd);
    if (!outcome.ok()) {
      base_.WorkflowError("return Output error:", outcome.status().message());
      return fail(outcome.status());
    }
    if (outcome->end == process::End::kTimedOut) {
      Status st = Status::Error("execute command timeout");
      base_.WorkflowError(st.message());
      return fail(st);
    }
    if (outcome->end == process::End::kOutputCap) {
      return fail(Status::Error("the chart script's output passed " +
                                std::to_string(cmd.output_cap >> 20) + " MiB"));
    }
    if (!outcome->ok()) {
      // An empty text would hide why the script failed.
      std::string text = outcome->err.empty() ? outcome->Describe() : outcome->err;
      base_.WorkflowError("return Output error:", text);
      return fail(Status::Error(text));
    }
    if (outcome->out != "ok") return fail(Status::Error(outcome->out));

    auto bytes = ReadChart(chart);
    if (!bytes.ok()) return fail(bytes.status());
    if (Status st = utils::SaveFileBytesToRedis(base_.ExecutionUid, chart, *bytes); !st.ok())
      return fail(st);
    const std::string key = "json_to_echarts#" + std::to_string(base_.WorkflowId);
    if (Status st = SetKey(key, utils::Base64Encode(*bytes)); !st.ok()) return fail(st);
    output["FilePath"] = chart;
    output["FileRedisKey"] = key;
    return {true, output, {}};
  }

  std::string Json_;
  std::string Format;

 private:
  static Result<std::string> ReadChart(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Status::Error("open " + path + ": " + Errno());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return Status::Error("read " + path + ": " + Errno());
    return bytes.str();
  }

  // SET without expiry: the workflow's latest chart, for whatever reads it later.
  static Status SetKey(const std::string& key, const std::string& value) {
    auto pool = utils::RdsPool();
    if (!pool) return Status::Error("redis is not configured");
    auto r = pool->Borrow().Command({"SET", key, value});
    return r.ok() ? Status() : r.status();
  }
};

}  // namespace

void SetChartFolders(ChartFolders folders) {
  std::lock_guard lock(folders_mu);
  FoldersSetting() = std::move(folders);
}

std::span<const base::NodeType> ChartNodes() {
  // The sample's format is refused before anything is written (and without Redis at once).
  static constexpr base::NodeType kRows[] = {
      {.template_ = "json-to-echarts",
       .construct = &base::New<JsonToECharts>,
       .sample = {R"({"json":"{}","format":"../x"})", true}},
  };
  return kRows;
}

}  // namespace vireon::apps::web
