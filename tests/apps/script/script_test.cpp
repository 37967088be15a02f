// The script nodes with the real interpreters: outputs, error texts, checks, files, the
// dispatcher's languages, the multi-script node, stop and time limit, the child's environment
// and the numeric account.
#include "apps/script/script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "apps/script/frame.h"
#include "apps/script/script_fixture.h"
#include "env/ini.h"
#include "models/linux_account.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::Eventually;
using vireon::testing::ReadFile;
using vireon::testing::TempDir;

// Shared base of the node tests. It adds only the parameter builder, so the script root, the flags
// and their reset come from the fixture beneath it.
class ScriptNodeTest : public ScriptTest {
 protected:
  // The timeout is a Json and not an int, so that a case can hand over a fraction such as 0.5 and
  // see how the node reads it. The default of 10 seconds bounds a script that hangs.
  static Json Params(const std::string& code, Json params = Json::array(), const std::string& type = "cmd",
                     Json timeout = 10) {
    return Json{{"code", code}, {"params", std::move(params)}, {"type", type}, {"timeout", std::move(timeout)}};
  }
};

// Only arrays and objects are turned into JSON. A bare 3 is valid JSON too, yet it stays the text
// "3\n", with the newline that print adds, and a script that prints nothing gives "" and not null.
TEST_F(ScriptNodeTest, TheOutputIsReadAsJsonWhereItIsJson) {
  struct Case {
    const char* tmpl;
    std::string code;
    Json want;
  };
  for (const Case& c : {
           Case{"python-script", "import json\nprint(json.dumps({'a': 1}))", Json{{"a", 1}}},
           Case{"python-script", "print('[1, 2]')", Json{1, 2}},
           Case{"python-script", "print(3)", Json("3\n")},
           Case{"python-script", "print('hello')", Json("hello\n")},
           Case{"python-script", "pass", Json("")},
           Case{"php-script", "<?php echo json_encode(['b' => [1, 2]]);", Json{{"b", {1, 2}}}},
           Case{"shell-script", "echo '[{\"c\":true}]'", Json::array({Json{{"c", true}}})},
       }) {
    SCOPED_TRACE(c.code);
    Ran r = RunNode(c.tmpl, Params(c.code));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, c.want);
  }
  ExpectRootEmpty();
}

// The node types word a failure differently: the Python one puts the process's exit text straight
// after stderr with no separator, giving "boomexit status 1", while PHP and shell report stderr
// alone.
TEST_F(ScriptNodeTest, AFailedScriptsErrorTextPerLanguage) {
  struct Case {
    const char* tmpl;
    std::string code;
    std::string error;
  };
  // In the last case 67108865 is 64 * 1024 * 1024 + 1, so the script writes a single byte more
  // than the limit allows.
  for (const Case& c : {
           Case{"python-script", "import sys\nsys.stderr.write('boom')\nsys.exit(1)", "boomexit status 1"},
           Case{"php-script", "<?php fwrite(STDERR, 'boom'); exit(1);", "boom"},
           Case{"shell-script", "printf boom >&2; exit 1", "boom"},
           // Without anything on stderr the process's own text says why.
           Case{"shell-script", "kill -9 $$", "signal: killed"},
           // Output is held in memory: past 64 MiB the run ends.
           Case{"shell-script", "head -c 67108865 /dev/zero", "the script's output passed 64 MiB"},
       }) {
    SCOPED_TRACE(c.code);
    // An hour: no case here may end by the time limit, however loaded the machine (reading
    // 64 MiB through a pipe has taken more than 10 s under load).
    Ran r = RunNode(c.tmpl, Params(c.code, Json::array(), "cmd", 3600));
    EXPECT_EQ(r.error, c.error);
    // A failed run has a null output, which keeps it apart from a successful run that printed
    // nothing and gives "".
    EXPECT_TRUE(r.output.is_null());
  }
  // The cleanup has to hold for failed runs as well, including the one killed by a signal and the
  // one ended for its output size.
  ExpectRootEmpty();
}

// These refusals come while the node is built, before any script starts. The type error stands
// alone, whereas the other texts carry the prefix with the app name and template.
TEST_F(ScriptNodeTest, BuildChecks) {
  struct Case {
    const char* tmpl;
    Json params;
    std::string error;  // "" builds
  };
  const std::string prefix = "App Name:node one,Template: python-script,error:";
  // The code is searched as plain text, so os.environ is refused even inside a Python comment. A
  // timeout of 0.5 is read as 0 and fails the "> 0" check for Python and PHP. The shell node
  // checks neither type nor timeout, so its row builds with both of them wrong.
  for (const Case& c : {
           Case{"python-script", Params("# os.environ\nprint(1)"), prefix + "can not use dangerous function: os.environ"},
           Case{"python-script", Params("x.func_globals; os.environ"), prefix + "can not use dangerous function: os.environ"},
           Case{"python-script", Params("print(1)", Json::array(), "cmd", 0.5), prefix + "timeout should be > 0"},
           Case{"python-script", Params("print(1)", Json::array(), "other"), "invalid param type, only cmd/file is required"},
           Case{"php-script", Params("<?php", Json::array(), "other"), "invalid param type, only cmd/file is required"},
           Case{"php-script", Params("<?php", Json::array(), "cmd", 0.5),
                "App Name:node one,Template: php-script,error:timeout should be > 0"},
           Case{"shell-script", Params("true", Json::array(), "other", 0.5), ""},
       }) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(BuildError(ScriptRow(c.tmpl), Describe(c.tmpl, c.params)), c.error);
  }
}

// A missing, zero, negative or non-numeric limit falls back to 60 seconds, and so does 0.1. A
// numeric string is accepted, "90" giving 90, and fractions are cut and not rounded: 2.9 gives 2.
// The value 0.5 gives 0 and gets no default, which is what lets the build check and the timeout
// test reach a limit of 0.
TEST_F(ScriptNodeTest, TheTimeLimitOfTheParameter) {
  struct Case {
    Json timeout;
    int64_t want;
  };
  for (const Case& c : {Case{Json(), 60}, Case{0, 60}, Case{-3, 60}, Case{0.1, 60}, Case{"abc", 60},
                        Case{"90", 90}, Case{2.9, 2}, Case{0.5, 0}}) {
    Json p = Params("x");
    // A null in the table stands for a parameter set without the key, so the entry is erased and
    // not stored as null.
    if (c.timeout.is_null()) {
      p.erase("timeout");
    } else {
      p["timeout"] = c.timeout;
    }
    EXPECT_EQ(script::ReadScriptParams(p).TimeOut, c.want) << c.timeout.dump();
  }
}

TEST_F(ScriptNodeTest, ParametersAsArgumentsOrFiles) {
  // The script reports its arguments as received and, for each one that names an existing file,
  // the file's content. One script can therefore show both ways of passing parameters.
  const std::string code = "import json, sys, os\nprint(json.dumps({'args': sys.argv[1:], "
                           "'read': [open(a).read() if os.path.exists(a) else None for a in sys.argv[1:]]}))";
  Ran cmd = RunNode("python-script", Params(code, Json{"a b", 7}, "cmd"));
  // "a b" arrives as one argument, so no shell splits it on the space, and the number 7 arrives as
  // the string "7".
  EXPECT_EQ(cmd.output["args"], (Json{"a b", "7"}));

  Ran file = RunNode("python-script", Params(code, Json{"first", "second"}, "file"));
  ASSERT_EQ(file.error, "");
  const Json& args = file.output["args"];
  ASSERT_EQ(args.size(), 2u);
  // Each parameter needs a file of its own; with a shared path the second value would overwrite
  // the first before the script reads them.
  EXPECT_NE(args[0], args[1]);
  for (const Json& a : args) {
    EXPECT_TRUE(a.get<std::string>().ends_with(".txt")) << a;
    EXPECT_FALSE(std::filesystem::exists(a.get<std::string>())) << "removed after the run";
  }
  // The script read both files while it ran, so their absence checked above means they were
  // removed afterwards, not that they were never written.
  EXPECT_EQ(file.output["read"], (Json{"first", "second"}));

  // The shell node passes its parameters as arguments whatever the type says.
  Ran shell = RunNode("shell-script", Params("printf '%s|' \"$@\"", Json{"x", "y z"}, "file"));
  // printf repeats its format for each argument, so the two bars show that exactly two arrived and
  // that "y z" stayed whole.
  EXPECT_EQ(shell.output, Json("x|y z|"));
  ExpectRootEmpty();
}

TEST_F(ScriptNodeTest, AReferencedSnippetRunsInPlaceInsideItsUsersFolderOnly) {
  const std::string own = root_.Write("snippet/alice/hello.sh", "echo '{\"from\":\"snippet\"}'\n");
  // The folder name alice2 begins with alice, so a check that compared bare path prefixes without
  // the closing slash would let this file through.
  const std::string other = root_.Write("snippet/alice2/hello.sh", "echo other\n");
  auto params = [](const std::string& path) {
    // There is no "code" here: with the operation "reference" the file at the given path is itself
    // the script.
    return Json{{"snippet", path}, {"snippet_operation", "reference"}, {"type", "cmd"}, {"timeout", 10}};
  };
  Ran r = RunNode("shell-script", params(own));
  EXPECT_EQ(r.output, (Json{{"from", "snippet"}}));
  EXPECT_TRUE(std::filesystem::exists(own)) << "a snippet is never removed";
  // Three ways out of the folder: a sibling with a longer name, a path that starts inside the
  // folder and climbs out through "..", and a file directly in the root, which is refused with the
  // same text although it was not created.
  for (const std::string& path : {other, root_.path() + "/snippet/alice/../alice2/hello.sh", root_.path() + "/x.sh"}) {
    Ran refused = RunNode("shell-script", params(path));
    EXPECT_NE(refused.error.find("is not in the snippet folder of alice"), std::string::npos) << path;
  }
}

TEST_F(ScriptNodeTest, TheChildGetsNoSettingOrSecretFromTheEnvironment) {
  ::setenv("MysqlPassword", "leaked-1", 1);
  ::setenv("VIREON_TEST_REFERENCED", "leaked-2", 1);
  ::setenv("VIREON_TEST_PLAIN", "kept", 1);
  // The ini line makes VIREON_TEST_REFERENCED the source of a password. Its own name gives no hint
  // of that, so the child's environment has to leave out variables that settings refer to as well
  // as those named like a setting.
  env::InitEnvFrom(env::IniFile::Parse("RedisPassword = ${VIREON_TEST_REFERENCED}\n"), env::ProcessEnv);
  Ran r = RunNode("shell-script", Params("env"));
  // The settings and variables are put back before the first check, so a failing expectation
  // leaves nothing behind for later tests.
  env::InitEnvFrom(env::IniFile::Parse(""), nullptr);
  for (const char* n : {"MysqlPassword", "VIREON_TEST_REFERENCED", "VIREON_TEST_PLAIN"}) ::unsetenv(n);
  const std::string out = r.output.get<std::string>();
  // Both withheld values start with "leaked", so one search covers the two. The check after it
  // shows that an unrelated variable still gets through, so the environment is not simply emptied.
  EXPECT_EQ(out.find("leaked"), std::string::npos) << out;
  EXPECT_NE(out.find("VIREON_TEST_PLAIN=kept"), std::string::npos);
}

TEST_F(ScriptNodeTest, UnderTheScriptUserTheRunIsTheUsersNumericAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  env::RunTimeCmdFlag.EnableScriptUser = true;
  ASSERT_EQ(::chmod(root_.path().c_str(), 0711), 0);  // others pass through to their own folder
  auto id = models::GetLinuxUserId("alice", root_.path());
  ASSERT_TRUE(id.ok()) << id.status().message();
  const std::string space = root_.path() + "/space/" + std::to_string(*id);
  // The script prints a JSON array of four strings: user id, all group ids, the path it was
  // started by and its working directory. The node decodes it, so the checks below can index the
  // output.
  Ran r = RunNode("shell-script", Params("printf '[\"%s\",\"%s\",\"%s\",\"%s\"]' \"$(id -u)\" \"$(id -G)\" \"$0\" \"$(pwd)\""));
  ASSERT_EQ(r.error, "");
  const std::string uid = std::to_string(*id);
  EXPECT_EQ(r.output[0], uid);
  // id -G lists every group of the process, so equality with the one number means that root's
  // groups were dropped and the group id equals the user id.
  EXPECT_EQ(r.output[1], uid) << "no other group";
  EXPECT_EQ(r.output[2], RunsFolder() + "/" + uid + "/u-1#n1.sh");
  EXPECT_EQ(r.output[3], space);
  // The account's folder under the runs' folder stays and only the script file is removed.
  // is_empty throws if the folder itself is gone.
  EXPECT_TRUE(std::filesystem::is_empty(RunsFolder() + "/" + uid));
}

// The stop of the execution reaches the run through the watcher, with the status cache in
// memory and in Redis.
class ScriptStopTest : public ScriptNodeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ScriptNodeTest::SetUp();
    // The base set-up comes first because it prepares the store and script root; the store is then
    // opened again for the Redis variant.
    if (GetParam()) OpenStore(true);
  }
};

TEST_P(ScriptStopTest, AStopKillsTheScriptAndWhatItStarted) {
  const std::string uid = NewRun();
  // The cached status must be "doing" before the run starts, as the watcher reads the status while
  // the script runs.
  ASSERT_TRUE(models::SetExecutionStatusCache(uid, "standard", "doing").ok());
  const std::string pidfile = root_.File("pid");
  // The stop waits until the script has written its child's pid, so there is a background process
  // to kill when it arrives. Requested earlier, it could end the run before the sleep was started.
  std::thread stopper([&] {
    Eventually([&] { return !ReadFile(pidfile).empty(); });
    ASSERT_TRUE(models::RequestExecutionStop(uid, "standard").ok());
  });
  vireon::testing::LogCapture logs;
  Ran r = RunNode("shell-script", Params("sleep 30 & echo $! > " + pidfile + "; wait", Json::array(), "cmd", 30), uid);
  // The thread is joined before any ASSERT in this body: a return with it still joinable would end
  // the whole test program.
  stopper.join();
  EXPECT_EQ(r.error, "execute command Canceled");
  const std::string pid = ReadFile(pidfile);
  ASSERT_FALSE(pid.empty());
  // The child counts as dead when its stat file is gone or when its state is Z, a killed process
  // not yet reaped. The state letter follows the command name in parentheses, hence the search for
  // ") Z".
  EXPECT_TRUE(Eventually([&] {
    std::string stat = ReadFile("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  }));
  // Each matching line adds 1, so the log must show that the stop was acted on exactly once for
  // this run.
  int stops = 0;
  for (const std::string& line : logs.lines()) stops += line.find(uid + " receive stop command, cancel()") != std::string::npos;
  EXPECT_EQ(stops, 1);
}

INSTANTIATE_TEST_SUITE_P(Cache, ScriptStopTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "Memory"; });

TEST_F(ScriptNodeTest, TheTimeLimitAndTerminateEndTheRun) {
  // A limit of 0 (no check on the shell node) has passed before the run starts.
  Ran late = RunNode("shell-script", Params("sleep 30", Json::array(), "cmd", 0.5));
  EXPECT_EQ(late.error, "execute command timeout");

  base::AppData d = Describe("python-script", Params("import time\ntime.sleep(30)"));
  auto node = Build(ScriptRow("python-script"), d);
  ASSERT_TRUE(node);
  // Waiting for the script file makes Terminate arrive after Run has begun its work, not before
  // it.
  std::thread stopper([&] {
    Eventually([&] { return RunFileWritten(); });  // the script is written
    EXPECT_TRUE(node->Terminate(Json()).ok());
  });
  base::RunResult r = node->Run();
  stopper.join();
  EXPECT_EQ(r.error.message(), "execute command Canceled");
  // The context stays cancelled for every later run of the same node.
  EXPECT_EQ(node->Run().error.message(), "execute command Canceled");
  ExpectRootEmpty();
}

TEST_F(ScriptNodeTest, TheDispatchersLanguages) {
  auto task = [](const std::string& language, const std::string& code) {
    return Json{{"language", language}, {"code", code}, {"type", "cmd"}, {"params", Json{"p"}}, {"timeout", 10}};
  };
  struct Case {
    std::string language;
    std::string code;
    Json output;
  };
  // Each script prints its first argument as a JSON array, which shows that the dispatcher passes
  // on the parameters as well as the code.
  for (const Case& c : {Case{"python3", "import sys\nprint('[\"' + sys.argv[1] + '\"]')", Json{"p"}},
                        Case{"php", "<?php echo json_encode([$argv[1]]);", Json{"p"}},
                        Case{"shell", "printf '[\"%s\"]' \"$1\"", Json{"p"}}}) {
    Ran r = RunNode("script-task", task(c.language, c.code));
    EXPECT_EQ(r.error, "") << c.language;
    EXPECT_EQ(r.output, c.output) << c.language;
  }
  const std::string prefix = "App Name:node one,Template: script-task,error:";
  struct Refused {
    Json params;
    std::string error;
  };
  Json bad_type = task("shell", "true");
  bad_type["type"] = "x";
  // "cobol" is no known language. "Python3.9" is recognised, but without the serverless switch
  // there is no app to run it, so it fails with a different text. The check for dangerous
  // functions applies through the dispatcher too, under the dispatcher's template name.
  for (const Refused& c : {Refused{task("cobol", "1"), "invalid language"},
                           Refused{task("Python3.9", "1"), prefix + "ScriptApp can not be nil"},
                           Refused{task("python3", "import os; os.environ"),
                                   "App Name:node one,Template: script-task,error:can not use dangerous function: os.environ"},
                           Refused{bad_type, "invalid param type, only cmd/file is required"}}) {
    EXPECT_EQ(BuildError(ScriptRow("script-task"), Describe("script-task", c.params)), c.error) << c.params.dump();
  }

  // With the cloud way on, a local language still runs locally and the other operations
  // are the dispatcher's own.
  env::RunTimeCmdFlag.EnableServerless = true;
  base::AppData d = Describe("script-task", task("shell", "echo '{\"x\":1}'"));
  auto node = Build(ScriptRow("script-task"), d);
  ASSERT_TRUE(node);
  // Terminate on the dispatcher does not reach the script: the Run that follows still succeeds,
  // whereas a terminated python-script node stays cancelled.
  EXPECT_TRUE(node->Terminate(Json()).ok());
  base::RunResult r = node->Run();
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.output, (Json{{"x", 1}}));
  EXPECT_FALSE(node->Resume(Json()).finished);
  // With the switch on, the language refused above now builds, and the run gets as far as the
  // missing cloud credentials, so this needs no cloud account.
  Ran cloud = RunNode("script-task", task("Python3.9", "def main_handler(e, c): return 1"));
  EXPECT_EQ(cloud.error, "SecretId or SecretKey is empty");
}

TEST_F(ScriptNodeTest, MultiScriptInSequenceAndInParallel) {
  const std::string ok = root_.Write("snippet/alice/ok.sh", "printf '{\"arg\":\"%s\"}' \"$1\"\n");
  const std::string fails = root_.Write("snippet/alice/fails.sh", "echo bad >&2; exit 2\n");
  // The delay makes this script likely to finish last in the parallel case, so its [1] appears
  // only if the node waits for all the scripts.
  const std::string slow = root_.Write("snippet/alice/slow.sh", "sleep 0.2; echo '[1]'\n");
  auto multi = [](const std::string& language, const std::string& mode, Json list) {
    return Json{{"language", language}, {"run_mode", mode},      {"snippet_list", std::move(list)},
                {"type", "cmd"},        {"params", Json{"v"}}, {"timeout", 10}};
  };
  struct Case {
    Json params;
    Json output;
    Json errors;  // null: no error
  };
  // In sequence the first failure ends the list: with "cobol" only the first path has an error and
  // the second is not tried. An empty run_mode runs the list in parallel, where the failing script
  // does not cost the others their output. A script that ran and failed is listed with a null
  // output.
  for (const Case& c : {
           Case{multi("shell", "sequence", Json::array()), Json::object(), Json()},
           Case{multi("shell", "sequence", Json{ok, fails}), Json{{ok, {{"arg", "v"}}}, {fails, nullptr}},
                Json{{fails, "bad\n"}}},
           Case{multi("cobol", "sequence", Json{ok, fails}), Json::object(), Json{{ok, "invalid language"}}},
           Case{multi("shell", "", Json{slow, ok, fails}),
                Json{{slow, {1}}, {ok, {{"arg", "v"}}}, {fails, nullptr}}, Json{{fails, "bad\n"}}},
       }) {
    SCOPED_TRACE(c.params.dump());
    base::AppData d = Describe("multi-script-task", c.params);
    auto node = Build(ScriptRow("multi-script-task"), d);
    ASSERT_TRUE(node);
    base::RunResult r = node->Run();
    EXPECT_TRUE(r.finished);
    EXPECT_EQ(r.output, c.output);
    if (c.errors.is_null()) {
      EXPECT_TRUE(r.error.ok()) << r.error.message();
    } else {
      // The node's message is itself a JSON object from script path to error text, so it is
      // compared with the dumped form.
      EXPECT_EQ(r.error.message(), c.errors.dump());
    }
  }
  // The type is checked at build time even though the list is empty and nothing would run.
  Json bad_type = multi("shell", "", Json::array());
  bad_type["type"] = "x";
  EXPECT_EQ(BuildError(ScriptRow("multi-script-task"), Describe("multi-script-task", bad_type)),
            "invalid param type, only cmd/file is required");
}

}  // namespace
}  // namespace vireon::apps::testing
