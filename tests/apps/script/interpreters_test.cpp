// JavaScript, Lua and Go scripts with the real interpreters: main_handler results, the limits
// (deadline, Terminate, memory), the confined Lua libraries and the dispatcher's languages.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "apps/script/frame.h"
#include "apps/script/script_fixture.h"
#include "testing/temp_dir.h"

namespace vireon::apps::testing {
namespace {

using vireon::testing::TempDir;

// Helpers that turn a piece of code into a node's parameters and run it through the fixture. Js
// and Lua choose the template and give back the output and the error text, so that most tests are
// tables of code and expected results.
class InterpreterTest : public ScriptTest {
 protected:
  // The timeout is Json and not a number so that tests can pass fractions and other shapes as a
  // workflow would hold them.
  static Json Params(const std::string& language, const std::string& code, Json params = Json::array(),
                     Json timeout = 10, const std::string& type = "cmd") {
    Json p{{"code", code}, {"params", std::move(params)}, {"type", type}, {"timeout", std::move(timeout)}};
    // An empty language leaves the field out altogether, which tests the node's default and not an
    // empty value.
    if (!language.empty()) p["language"] = language;
    return p;
  }
  static Ran Js(const std::string& code, Json params = Json::array(), const std::string& type = "cmd") {
    return RunNode("javascript-script", Params("javascript_vm", code, std::move(params), 10, type));
  }
  // Lua nodes get neither language nor type here, so Params isn't used.
  static Ran Lua(const std::string& code, Json params = Json::array(), Json timeout = 10) {
    return RunNode("lua-function", Json{{"code", code}, {"params", std::move(params)}, {"timeout", timeout}});
  }
};

// Covers how a handler's return value becomes the output. A string that holds a JSON object, such
// as '{"a":1}', comes back as the object, while 'plain' stays text. Undefined and null both give
// an empty output without an error.
TEST_F(InterpreterTest, JavaScriptVmMainHandlerResults) {
  struct Case {
    std::string body;
    Json output;
    std::string error;
  };
  for (const Case& c : {
           Case{"return 3", Json(3.0), ""},
           Case{"return true", Json(true), ""},
           Case{"return '{\"a\":1}'", Json{{"a", 1}}, ""},
           Case{"return [1,2]", Json{1, 2}, ""},
           Case{"return {b: [a.argv0, a.argv1]}", Json{{"b", {"x", "y"}}}, ""},
           Case{"return 'plain'", Json("plain"), ""},
           Case{"return undefined", Json(), ""},
           Case{"return null", Json(), ""},
           Case{"throw new Error('boom')", Json(), "Error: boom"},
           Case{"var o = {}; o.o = o; return o", Json(), "TypeError: cyclic input"},
       }) {
    // Names the failing row, since all rows share the same checks.
    SCOPED_TRACE(c.body);
    // The parameters x and y arrive as one object in a, as a.argv0 and a.argv1.
    Ran r = Js("function main_handler(a, b) { " + c.body + " }", Json{"x", "y"});
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, c.output);
  }
  // Code that runs but defines no handler is an error, not an empty result.
  EXPECT_EQ(Js("var x = 1;").error, "ReferenceError: identifier 'main_handler' undefined");
  // Compares only the first 12 characters, the length of "SyntaxError:", because the rest is the
  // engine's own wording.
  EXPECT_EQ(Js("function (").error.substr(0, 12), "SyntaxError:");
  // Parameter files are for the processes: the handler always gets the texts.
  EXPECT_EQ(Js("function main_handler(a) { return [a.argv0] }", Json{"p"}, "file").output, Json{"p"});
  // No host functions: the interpreter reaches nothing outside.
  EXPECT_EQ(Js("function main_handler() { return typeof require + typeof print }").output, Json("undefinedundefined"));
  // This interpreter runs inside the process, so no script or parameter files may be left behind.
  ExpectRootEmpty();
}

TEST_F(InterpreterTest, JavaScriptVmMemoryIsCapped) {
  // The string doubles on each turn, so 30 turns would already need 2^30 characters. The cap is
  // therefore reached long before the ten-second limit.
  Ran r = Js("function main_handler() { var s = 'x'; for (;;) s = s + s }");
  EXPECT_NE(r.error.find("alloc"), std::string::npos) << r.error;
  // The next heap is a fresh one.
  EXPECT_EQ(Js("function main_handler() { return 1 }").output, Json(1.0));
}

TEST_F(InterpreterTest, JavaScriptVmTerminateEndsARunningScript) {
  // The loop catches whatever is thrown inside it and starts again. Terminate has to end the
  // script in a way its own catch can't swallow.
  base::AppData d = Describe("javascript-script",
                             Params("javascript_vm", "function main_handler() { for (;;) { try { for (;;) {} } catch (e) {} } }"));
  auto node = Build(ScriptRow("javascript-script"), d);
  ASSERT_TRUE(node);
  std::thread stopper([&] {
    // Gives Run, on the main thread, time to get into the script before it is stopped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(node->Terminate(Json()).ok());
  });
  base::RunResult r = node->Run();
  stopper.join();
  EXPECT_EQ(r.error.message(), "execute command Canceled");
}

// Runs one endless script for each way of executing code and checks that its own time limit ends
// it. The wording differs by way: some report a timeout of the command, others an exceeded
// deadline. In the Lua row the inner loop sits in pcall, so the deadline must get past a script
// that catches errors.
TEST_F(InterpreterTest, EndlessLoopsEndAtTheirDeadline) {
  // One second is the shortest limit; all run at once.
  struct Case {
    const char* tmpl;
    Json params;
    std::string error;
  };
  const Case cases[] = {
      {"javascript-script", Params("javascript_vm", "function main_handler() { for (;;) {} }", Json::array(), 1),
       "execute command timeout"},
      {"lua-function",
       Json{{"code", "function main_handler() while true do pcall(function() while true do end end) end end"},
            {"timeout", 1}},
       "context deadline exceeded"},
      {"script-task", Params("go_vm", "package main\nfunc main() { for {} }\n", Json::array(), 1),
       "context deadline exceeded"},
      {"script-task", Params("go", "package main\nfunc main() { for {} }\n", Json::array(), 1),
       "execute command timeout"},
      {"javascript-script", Params("javascript", "for (;;) {}", Json::array(), 1), "execute command timeout"},
  };
  constexpr int kCases = std::size(cases);
  // Each thread writes only its own slot, so no lock is needed, and the slots are read after all
  // threads have been joined.
  Ran ran[kCases];
  std::vector<std::thread> runs;
  // The index is captured by value. By reference, a thread could read it after the loop had moved
  // on and run the wrong case.
  for (int i = 0; i < kCases; ++i) runs.emplace_back([&, i] { ran[i] = RunNode(cases[i].tmpl, cases[i].params); });
  for (auto& t : runs) t.join();
  for (int i = 0; i < kCases; ++i) {
    SCOPED_TRACE(cases[i].tmpl);
    // Looks for the text anywhere in the error, as a process may add output of its own.
    EXPECT_NE(ran[i].error.find(cases[i].error), std::string::npos) << ran[i].error;
    // A run cut off by its limit must not pass on partial output.
    EXPECT_TRUE(ran[i].output.is_null());
  }
}

// These errors come from building the node, before any code runs. The code "1" is only a filler.
TEST_F(InterpreterTest, JavaScriptAndGoBuildChecks) {
  const std::string prefix = "App Name:node one,Template: javascript-script,error:";
  struct Case {
    const char* tmpl;
    Json params;
    std::string error;
  };
  // Made from valid parameters with just the type changed, so the type is the only possible cause
  // of the refusal.
  Json bad_type = Params("javascript_vm", "1");
  bad_type["type"] = "x";
  // A timeout of 2.9 and a plain 0 both build, but 0.5 is refused because it holds no whole
  // second. The rule is the same for the interpreter, the Node.js process and the Go toolchain.
  for (const Case& c : {Case{"javascript-script", Params("javascript_vm", "1", Json::array(), 2.9), ""},
                        Case{"javascript-script", Params("javascript_vm", "1", Json::array(), 0), ""},
                        Case{"javascript-script", Params("javascript_vm", "1", Json::array(), 0.5),
                             prefix + "timeout should be > 0"},
                        Case{"javascript-script", Params("javascript", "1", Json::array(), 0.5),
                             prefix + "timeout should be > 0"},
                        Case{"javascript-script", bad_type, "invalid param type, only cmd/file is required"},
                        Case{"script-task", Params("go", "1", Json::array(), 0.5),
                             "App Name:node one,Template: script-task,error:timeout should be > 0"}}) {
    // An empty expected text means that the node builds.
    EXPECT_EQ(BuildError(ScriptRow(c.tmpl), Describe(c.tmpl, c.params)), c.error) << c.params.dump();
  }
  // A null description has to give an error and not be dereferenced.
  auto none = ScriptRow("javascript-script")(nullptr, base::BaseApp{});
  EXPECT_EQ(none.status().message(), "appData can not be nil");
}

TEST_F(InterpreterTest, NodeJsProcess) {
  // The rows below start a real Node.js, so this fails first with a clear reason on a machine
  // without one.
  EXPECT_TRUE(script::CheckLocalNodeEnv().ok());
  struct Case {
    std::string language;
    std::string code;
    Json output;
  };
  // In Node.js argv[0] is the program and argv[1] the script, so the first parameter is argv[2].
  // The printed object becomes JSON, while the 42 of the second row stays text with its newline.
  // That row names no language and runs the same way.
  for (const Case& c : {Case{"javascript", "console.log(JSON.stringify({a: process.argv[2]}))", Json{{"a", "p"}}},
                        Case{"", "console.log(42)", Json("42\n")}}) {
    SCOPED_TRACE(c.code);
    Ran r = RunNode("javascript-script", Params(c.language, c.code, Json{"p"}));
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.output, c.output);
  }
  // What the process wrote to stderr is the whole error. The exit status 3 isn't added to it.
  EXPECT_EQ(RunNode("javascript-script", Params("javascript", "process.stderr.write('bad'); process.exit(3)")).error,
            "bad");
  ExpectRootEmpty();
}

TEST_F(InterpreterTest, LuaFunctionResults) {
  struct Case {
    std::string body;
    Json output;
    std::string error;
  };
  // Lua results follow rules of their own. A number stays a number, but true and a missing result
  // become the texts "true" and "nil". A table becomes JSON text and is not parsed again, although
  // a returned string that holds an object is. A table counts as a list only if its keys run from
  // 1 without gaps, so keys 1 and 3 give an object with "1" and "3".
  for (const Case& c : {
           Case{"return 5", Json(5.0), ""},
           Case{"return 'hello'", Json("hello"), ""},
           Case{"return '{\"a\":1}'", Json{{"a", 1}}, ""},
           Case{"return true", Json("true"), ""},
           Case{"return", Json("nil"), ""},
           Case{"return a", Json(R"({"argv0":"x","argv1":"y"})"), ""},
           Case{"return {1, 2, {k = 'v'}}", Json(R"([1,2,{"k":"v"}])"), ""},
           Case{"return {}", Json("{}"), ""},
           Case{"return {[1] = 1, [3] = 3}", Json(R"({"1":1,"3":3})"), ""},
           Case{"return {n = 1.5, s = {x = false}}", Json(R"({"n":1.5,"s":{"x":false}})"), ""},
           Case{"local t = {} t.t = t return t", Json(), "cannot encode a table that contains itself as JSON"},
           Case{"return {f = print}", Json(), "cannot encode a value of type function as JSON"},
           Case{"return {[true] = 1}", Json(), "cannot encode a table key of type boolean as JSON"},
           Case{"return {0/0}", Json(), "cannot encode the number nan as JSON"},
           Case{"error('boom')", Json(), "[string \"<string>\"]:1: boom"},
       }) {
    SCOPED_TRACE(c.body);
    Ran r = Lua("function main_handler(a) " + c.body + " end", Json{"x", "y"});
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, c.output);
  }
  // With no parameters the handler still gets a table, just an empty one, so scripts may index it
  // without a check for nil.
  EXPECT_EQ(Lua("function main_handler(a) return next(a) == nil end").output, Json("true"));
  // Without a main_handler the global is nil, and calling it gives Lua's own message.
  EXPECT_EQ(Lua("return 1").error, "attempt to call a nil value");
  EXPECT_EQ(Lua("x = = 1").error, "[string \"<string>\"]:1: unexpected symbol near '='");
  // The memory cap ends a run that grows without end; the process goes on.
  EXPECT_EQ(Lua("function main_handler() local t = {} while true do t[#t + 1] = string.rep('x', 1e5) .. #t end end")
                .error,
            "not enough memory");
}

TEST_F(InterpreterTest, LuaFunctionTimeLimitBounds) {
  const std::string prefix = "App Name:node one,Template: lua-function,error:";
  const std::string code = "function main_handler() return 1 end";
  struct Case {
    Json params;
    std::string error;
  };
  // The upper bound is 8 * 3600 = 28800 seconds, which is still allowed, while 28801 is not.
  // Unlike the JavaScript node, this one refuses 0, and a missing timeout counts as 0. The number
  // may have a fraction, as 1.9, or be text, as "3".
  for (const Case& c : {Case{Json{{"code", code}, {"timeout", 28800}}, ""},
                        Case{Json{{"code", code}, {"timeout", 1.9}}, ""},
                        Case{Json{{"code", code}, {"timeout", "3"}}, ""},
                        Case{Json{{"code", code}, {"timeout", 28801}}, prefix + "timeout should be > 0 && < 8 hours"},
                        Case{Json{{"code", code}, {"timeout", 0}}, prefix + "timeout should be > 0 && < 8 hours"},
                        Case{Json{{"code", code}}, prefix + "timeout should be > 0 && < 8 hours"},
                        Case{Json{{"code", ""}, {"timeout", 5}}, prefix + "code should be set"},
                        Case{Json{{"snippet", "/etc/passwd"}, {"snippet_operation", "reference"}, {"timeout", 5}},
                             "snippet /etc/passwd is not in the snippet folder of alice"}}) {
    EXPECT_EQ(BuildError(ScriptRow("lua-function"), Describe("lua-function", c.params)), c.error) << c.params.dump();
  }
  // The counterpart of the refused path above: a file in alice's own snippet folder may be
  // referenced, and its code is what runs.
  const std::string snippet = root_.Write("snippet/alice/f.lua", "function main_handler(a) return a.argv0 end");
  EXPECT_EQ(RunNode("lua-function", Json{{"snippet", snippet}, {"snippet_operation", "reference"},
                                         {"params", Json{"s"}}, {"timeout", 5}})
                .output,
            Json("s"));
}

TEST_F(InterpreterTest, LuaLibrariesAreConfinedWhereScriptsAre) {
  // The handler joins seven answers into one string, in the order io, os.execute, os.getenv,
  // loadfile, package.loadlib, os.time and string.format. The test of package itself comes first
  // so that a removed package gives false and not an error.
  const std::string code =
      "function main_handler() return tostring(io ~= nil) .. tostring(os.execute ~= nil) .. "
      "tostring(os.getenv ~= nil) .. tostring(loadfile ~= nil) .. tostring(package ~= nil and package.loadlib ~= nil) .. "
      "tostring(os.time ~= nil) .. tostring(string.format ~= nil) end";
  // With neither flag set all seven are present.
  EXPECT_EQ(Lua(code).output, Json("truetruetruetruetruetruetrue"));
  // The first five reach files, processes, the environment or native code and must be gone. Time
  // and string formatting stay.
  env::RunTimeCmdFlag.EnableDocker = true;
  EXPECT_EQ(Lua(code).output, Json("falsefalsefalsefalsefalsetruetrue"));
  // Switched off again so that the second flag is tested alone. Either one is enough to confine
  // the libraries.
  env::RunTimeCmdFlag.EnableDocker = false;
  env::RunTimeCmdFlag.EnableScriptUser = true;
  EXPECT_EQ(Lua(code).output, Json("falsefalsefalsefalsefalsetruetrue"));
}

// Runs Go code both through the interpreter, go_vm, and through the toolchain, go, and expects the
// same output rules: printed JSON objects and lists are parsed, other text stays as it is.
TEST_F(InterpreterTest, GoScripts) {
  struct Case {
    std::string language;
    std::string code;
    Json output;
    std::string error;
  };
  const std::string json_main = "package main\nimport \"fmt\"\nfunc main() { fmt.Println(`{\"n\":1}`) }\n";
  for (const Case& c : {
           Case{"go_vm", json_main, Json{{"n", 1}}, ""},
           Case{"go_vm", "package main\nimport \"fmt\"\nfunc main() { fmt.Print(\"hello go\") }\n", Json("hello go"), ""},
           // Statements without a package clause go to the interpreter's stdin; its errors
           // count even though it may exit 0.
           Case{"go_vm", "import \"fmt\"\nfmt.Print(\"[1]\")\n", Json{1}, ""},
           Case{"go_vm", "import \"fmt\"\nfmt.Print(undefinedThing)\n", Json(), "undefined: undefinedThing"},
           Case{"go_vm", "package main\nfunc main() { panic(\"boom\") }\n", Json(), "boom"},
           Case{"go", json_main, Json{{"n", 1}}, ""},
           Case{"", "package main\nimport (\"fmt\"; \"os\")\nfunc main() { fmt.Print(`[\"` + os.Args[1] + `\"]`) }\n",
                Json{"p"}, ""},
           Case{"go", "package main\nfunc main() { undefinedThing() }\n", Json(), "undefined: undefinedThing"},
       }) {
    SCOPED_TRACE(c.language + ": " + c.code);
    Json p = Params(c.language, c.code, Json{"p"});
    // Params leaves out an empty language, so this row adds "go" itself before it runs. Its code
    // prints os.Args[1], the first parameter after the program's name.
    Ran r = c.language.empty() ? RunNode("script-task", [&] {
      Json q = p;
      q["language"] = "go";
      return q;
    }())
                               : RunNode("script-task", p);
    // A successful row must have no error at all. A failing row is only searched for the telling
    // part, since the tools put positions and paths around it.
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "");
    } else {
      EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
    EXPECT_EQ(r.output, c.output);
  }
  // A referenced snippet: the interpreter takes the code given, the toolchain the file.
  const std::string snippet =
      root_.Write("snippet/alice/s.go", "package main\nimport \"fmt\"\nfunc main() { fmt.Print(`\"file\"`) }\n");
  // The node gets code that prints "code" and a snippet that prints "file", so the output tells
  // which of the two was run. The printed quotes stay in the output as text.
  for (const char* language : {"go_vm", "go"}) {
    Json p = Params(language, "package main\nimport \"fmt\"\nfunc main() { fmt.Print(`\"code\"`) }\n");
    p["snippet"] = snippet;
    p["snippet_operation"] = "reference";
    EXPECT_EQ(RunNode("script-task", p).output, Json(language == std::string("go") ? "\"file\"" : "\"code\""));
  }
  // Clean-up after a run may remove the run's own files but not the user's snippet.
  EXPECT_TRUE(std::filesystem::exists(snippet));
  ExpectRootEmpty();
}

// Sends each language through the one script-task template and expects the list ["p"] from all of
// them. JavaScript and Lua build it from the parameter, with Lua returning it as text that is then
// parsed. The Go row prints a fixed list, so it shows only that the language was chosen and its
// output parsed.
TEST_F(InterpreterTest, TheDispatcherRunsEveryLanguage) {
  struct Case {
    std::string language;
    std::string code;
  };
  for (const Case& c : {Case{"javascript", "console.log('[\"' + process.argv[2] + '\"]')"},
                        Case{"javascript_vm", "function main_handler(a) { return [a.argv0] }"},
                        Case{"lua_vm", "function main_handler(a) return '[\"' .. a.argv0 .. '\"]' end"},
                        Case{"go_vm", "package main\nimport \"fmt\"\nfunc main() { fmt.Print(`[\"p\"]`) }\n"}}) {
    Ran r = RunNode("script-task", Params(c.language, c.code, Json{"p"}));
    EXPECT_EQ(r.error, "") << c.language;
    EXPECT_EQ(r.output, Json{"p"}) << c.language;
  }
}

}  // namespace
}  // namespace vireon::apps::testing
