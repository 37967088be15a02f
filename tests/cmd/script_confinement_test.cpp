// What the scripts of one user reach under EnableScriptUser, through the running executable:
// the confined Lua interpreter, the Go plug-ins and the files of the server and of the other
// users.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/api_calls.h"
#include "cmd/process_helpers.h"
#include "cmd/server_process.h"
#include "pkg/process/process.h"
#include "storage/database.h"
#include "utils/json.h"

namespace vireon::cmd {
namespace {

using json::Json;

// The output of the only run of a node of a fast test run of the apps.
Json RunOutput(ApiCalls& api, const std::string& apps, const std::string& node) {
  const int64_t id = api.Workflow("standard", apps);
  if (id <= 0) return Json();
  const Json run = api.Ended(api.TestRun("standard", apps, id), "standard");
  const Json runtime = ApiCalls::Runtime(run, node);
  if (!runtime.is_object() || !runtime.contains("output") || !runtime["output"].is_array() ||
      runtime["output"].empty())
    return Json{{"no output", run}};
  return runtime["output"][0];
}

struct LuaCase {
  const char* name;
  const char* body;  // a function body: what it returns is truthy when it reached its aim
};

// Ways out of the confined interpreter to the host's files and processes, to C modules, to
// the interpreter's insides or to precompiled code.
const LuaCase kEscapes[] = {
    {"io", "return io"},
    {"loaded io", "return package.loaded.io.popen"},
    {"loaded os", "return package.loaded.os.execute"},
    {"os.execute", "return os.execute"},
    {"os.remove", "return os.remove"},
    {"os.rename", "return os.rename"},
    {"os.exit", "return os.exit"},
    {"os.getenv", "return os.getenv"},
    {"os.tmpname", "return os.tmpname"},
    {"os.setlocale", "return os.setlocale"},
    {"globals' environment", "return getfenv(0).io or getfenv(1).package or getfenv(print).debug"},
    {"require io", "return require('io')"},
    {"require a C module", "return require('lpeg') or require('socket.core')"},
    {"preload", "return package.preload"},
    {"C loaders", "return package.loaders[3] or package.loaders[4]"},
    {"loadlib", "return package.loadlib"},
    {"seeall", "return package.seeall or module"},
    {"a file through require",
     "package.path = 'conf/?.conf'; local ok, e = pcall(require, 'app'); return not ok and e:find('app.conf', 1, true)"},
    {"debug", "return debug"},
    {"the registry", "return debug.getregistry()._LOADED.io"},
    {"loadfile", "return loadfile or dofile"},
    {"binary loadstring",
     "local f, e = loadstring('\\27Lua\\81\\0\\1\\4\\8\\4\\8\\0'); return f or not e:find('binary chunk', 1, true)"},
    {"binary load",
     "local n = 0; local f, e = load(function() n = n + 1; if n == 1 then return '\\27Lua\\81\\0' end end);"
     " return f or not e:find('binary chunk', 1, true)"},
    {"dumped function", "return loadstring(string.dump(function() return 1 end))"},
    {"string.dump", "return string.dump"},
    {"dump through a string's metatable", "return ('').dump or getmetatable('').__index.dump"},
    {"globals by name", "return _G.io or _G.package or _G.debug or rawget(_G, 'io')"},
};

// What stays: the confinement takes nothing a computation needs.
const LuaCase kKept[] = {
    {"string", "return string.format('%d', 1) == '1' and ('abc'):upper() == 'ABC'"},
    {"clock", "return os.time() > 0 and os.clock() >= 0 and os.date('%Y') ~= nil and os.difftime(2, 1) == 1"},
    {"text loadstring", "return loadstring('return 7')() == 7"},
    {"text load", "local n = 0; return load(function() n = n + 1; if n == 1 then return 'return 8' end end)() == 8"},
    {"coroutine", "return coroutine.wrap(function() coroutine.yield(5) end)() == 5"},
    {"table and math", "return table.concat({'a', 'b'}) == 'ab' and math.floor(1.5) == 1"},
    {"pcall", "return pcall(error, 'x') == false"},
};

std::string LuaProbe() {
  std::string code = "local bad, good = {}, {}\n";
  for (const LuaCase& c : kEscapes)
    code += "bad[#bad + 1] = {[[" + std::string(c.name) + "]], function() " + c.body + " end}\n";
  for (const LuaCase& c : kKept)
    code += "good[#good + 1] = {[[" + std::string(c.name) + "]], function() " + c.body + " end}\n";
  code += R"(function main_handler()
  local reached, missing = {}, {}
  for _, c in ipairs(bad) do
    local ok, v = pcall(c[2])
    if ok and v then reached[#reached + 1] = c[1] end
  end
  for _, c in ipairs(good) do
    local ok, v = pcall(c[2])
    if not (ok and v) then missing[#missing + 1] = c[1] .. '=' .. tostring(v) end
  end
  return 'reached:' .. table.concat(reached, ',') .. ';missing:' .. table.concat(missing, ',')
end
)";
  return code;
}

// A server whose scripts run as their users' own accounts, with the system's interpreters
// (those of root's own folders are no account's).
ServerProcess::Options ScriptUserServer() {
  return {.conf = "ConsumerStartDelayMs = 0\nEnableScriptUser = true\n",
          .via_link = true,
          .env = {"PATH=/usr/local/bin:/usr/bin:/bin"}};
}

TEST(ScriptConfinement, TheConfinedLuaInterpreterReachesNoWayOut) {
  ServerProcess server(ScriptUserServer());
  ASSERT_TRUE(server.started()) << server.Output();
  ApiCalls alice(server, "alice");
  const Json lua = {{"code", LuaProbe()}, {"params", Json::array()}, {"timeout", 20}};
  for (const char* language : {"lua-function", "lua_vm"}) {
    SCOPED_TRACE(language);
    const bool dispatched = std::string(language) == "lua_vm";
    Json params = lua;
    if (dispatched) {
      params["language"] = language;
      params["type"] = "cmd";
    }
    const std::string apps = Node("s", "start-trigger", "l") + "," +
                             Node("l", dispatched ? "script-task" : "lua-function", "", params.dump());
    EXPECT_EQ(RunOutput(alice, apps, "l"), Json("reached:;missing:"));
  }
}

// Whether the numeric account can read the file, tried by a process of that account.
bool ReadableBy(uint32_t account, const std::string& path) {
  process::Command cmd;
  cmd.argv = {"cat", path};
  cmd.env = {"PATH=/usr/bin:/bin"};
  cmd.uid = account;
  cmd.gid = account;
  auto out = process::Run(cmd);
  return out.ok() && out->ok();
}

// The user's numeric account, as the server recorded it.
uint32_t AccountOf(const ServerProcess& server, const std::string& user) {
  auto db = storage::Database::OpenSqlite({server.dir().File("vireon.db")});
  if (!db.ok()) return 0;
  auto row = (*db)->QueryRow("SELECT uid FROM linux_user_namespace WHERE user=?", {user});
  return row.ok() ? static_cast<uint32_t>(std::stoul(row->Text("uid"))) : 0;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().string());
  return out;
}

// The server's files, a running run's script and parameter files, a user's snippets and
// file space: none is readable by another user's account; the user's own account reads what
// its runs need.
TEST(ScriptConfinement, NoAccountReadsTheServersOrAnotherUsersFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ServerProcess::Options options = ScriptUserServer();
  options.folder = std::make_shared<testing::TempDir>();
  const testing::TempDir& dir = *options.folder;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // the accounts pass through to their own folders
  // Written before the server ran with EnableScriptUser, as an earlier server wrote them.
  dir.Write("snippet/alice/s.sh", "printf 'snippet ran'");
  dir.Write("space/alice/upload.txt", "alice's upload");
  for (const char* folder : {"snippet", "snippet/alice", "space", "space/alice"})
    ASSERT_EQ(::chmod(dir.File(folder).c_str(), 0755), 0);
  ServerProcess server(options);
  ASSERT_TRUE(server.started()) << server.Output();
  ApiCalls alice(server, "alice");

  // A referenced snippet runs in place, as alice's account.
  const std::string snippet = dir.File("snippet/alice/s.sh");
  Json referenced = {{"snippet", snippet}, {"snippet_operation", "reference"}, {"type", "cmd"}, {"timeout", 20}};
  EXPECT_EQ(RunOutput(alice, Node("s", "start-trigger", "sh") + "," + Node("sh", "shell-script", "", referenced.dump()),
                      "sh"),
            Json("snippet ran"));
  const uint32_t own = AccountOf(server, "alice");
  ASSERT_GT(own, 0u);
  const uint32_t other = own == 4242424 ? 4242425 : 4242424;

  // A run that waits: its script and parameter files exist meanwhile.
  Json waiting = {{"code",
                   "import os, sys, time\nwhile not os.path.exists('go'):\n    time.sleep(0.05)\n"
                   "sys.stdout.write(open(sys.argv[1]).read())\n"},
                  {"type", "file"},
                  {"params", {"the resolved secret"}},
                  {"timeout", 30}};
  const std::string apps = Node("s", "start-trigger", "py") + "," + Node("py", "python-script", "", waiting.dump());
  const int64_t id = alice.Workflow("standard", apps);
  const std::string uid = alice.TestRun("standard", apps, id);
  const std::string runs = dir.File("script_runs/" + std::to_string(own));
  ASSERT_TRUE(Eventually([&] { return FilesIn(runs).size() == 2; })) << server.Output();
  std::vector<std::string> files = FilesIn(runs);
  for (const std::string& f : files) {
    EXPECT_TRUE(ReadableBy(own, f)) << f;
    EXPECT_FALSE(ReadableBy(other, f)) << f;
  }
  for (const char* name : {"vireon.db", "vireon.db-wal", "vireon.db-shm", "conf/app.conf", "snippet/alice/s.sh",
                           "space/alice/upload.txt"}) {
    ASSERT_TRUE(std::filesystem::exists(dir.File(name))) << name;
    EXPECT_FALSE(ReadableBy(other, dir.File(name))) << name;
    EXPECT_FALSE(ReadableBy(own, dir.File(name)) && std::string(name).starts_with("vireon.db")) << name;
  }
  dir.Write("space/" + std::to_string(own) + "/go", "");
  const Json run = alice.Ended(uid, "standard");
  EXPECT_EQ(ApiCalls::Runtime(run, "py")["output"], Json::array({"the resolved secret"})) << run.dump();
  EXPECT_TRUE(FilesIn(runs).empty());
}

// A daemon node's script and parameter files, beside the executable, are its owner's
// account's to read and no other's.
TEST(ScriptConfinement, ADaemonsFilesAreItsOwnersAccountsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ServerProcess::Options options = ScriptUserServer();
  options.folder = std::make_shared<testing::TempDir>();
  const testing::TempDir& dir = *options.folder;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ServerProcess server(options);
  ASSERT_TRUE(server.started()) << server.Output();
  ApiCalls alice(server, "alice");
  const std::string gate = dir.File("gate");
  const Json params = {{"language", "python3"},
                       {"type", "file"},
                       {"params", {"the resolved secret"}},
                       {"process_count", 1},
                       {"fail_try_count", -1},
                       {"code", "import os, sys, time\nwhile not os.path.exists('" + gate +
                                    "'):\n    time.sleep(0.05)\nsys.stdout.write(open(sys.argv[1]).read())\n"}};
  const std::string apps = Node("d", "daemon", "", params.dump());
  const int64_t id = alice.Workflow("standard", apps);
  const std::string uid = alice.TestRun("standard", apps, id);
  auto marked = [&] {
    std::vector<std::string> out;
    for (const std::string& f : FilesIn(dir.path()))
      if (std::filesystem::path(f).filename().string().starts_with("[vireonhub]")) out.push_back(f);
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return marked().size() == 2; })) << server.Output();
  const uint32_t own = AccountOf(server, "alice");
  ASSERT_GT(own, 0u);
  for (const std::string& f : marked()) {
    EXPECT_TRUE(ReadableBy(own, f)) << f;
    EXPECT_FALSE(ReadableBy(own == 4242424 ? 4242425 : 4242424, f)) << f;
  }
  dir.Write("gate", "");
  EXPECT_EQ(alice.Ended(uid, "standard").value("status", ""), "done");
}

// A user's Go plug-ins are built and run as the user's own account, with its build cache
// in its folder: the environment test and the node alike.
TEST(ScriptConfinement, GoPluginsAreBuiltAndRunAsTheUsersAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ServerProcess::Options options = ScriptUserServer();
  options.folder = std::make_shared<testing::TempDir>();
  ASSERT_EQ(::chmod(options.folder->path().c_str(), 0711), 0);
  ServerProcess server(options);
  ASSERT_TRUE(server.started()) << server.Output();
  ApiCalls alice(server, "alice");
  const std::string code = "package main\n\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n\n"
                           "func Run(args []string) (string, error) {\n"
                           "\t_, err := os.ReadFile(\"" + server.dir().File("conf/app.conf") + "\")\n"
                           "\treturn fmt.Sprintf(\"uid=%d settings=%v %v\", os.Getuid(), err == nil, args), nil\n}\n";
  const Json debug = alice.Value("/v1/workflow/debug_go_plugin",
                                 Json{{"workflowId", 1}, {"nodeId", "plug"}, {"code", code}}.dump());
  const uint32_t own = AccountOf(server, "alice");
  ASSERT_GT(own, 0u);
  EXPECT_EQ(debug, (Json{{"output", "uid=" + std::to_string(own) + " settings=false []"}}));

  const std::string apps = Node("s", "start-trigger", "plug") + "," +
                           Node("plug", "go-plugin", "", Json{{"code", code + "// another version\n"},
                                                              {"params", {"a"}}}.dump());
  EXPECT_EQ(RunOutput(alice, apps, "plug"), Json("uid=" + std::to_string(own) + " settings=false [a]"));
  struct stat st {};
  ASSERT_EQ(::stat(server.dir().File("space/" + std::to_string(own) + "/.go/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, own);
}

}  // namespace
}  // namespace vireon::cmd
