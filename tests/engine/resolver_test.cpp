/*
 * Checks how {{...}} expressions in a node's parameters are replaced by values from the records of
 * earlier nodes. GetParsedParameters resolves one text against the records' JSON, while
 * parseAppParameters works on the records directly and fills the node's runtime parameters. Most
 * tests feed the same three-output record to one of the two, and one test requires both to agree
 * over a long list of paths. The rest cover refusals, what the debug log shows, the time for huge
 * inputs and stopping midway.
 */
#include "engine/resolver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "testing/log_capture.h"
#include "utils/json.h"

namespace vireon::engine {
namespace {

using base::Json;

// One finished node "n1" with three outputs, ann, bob and cid. The names differ so that a result
// shows which output was picked, and only the first has a second field.
models::ExecutionRuntime ThreeRuns() {
  models::ExecutionRuntime ex;
  ex.Uid = "u1";
  ex.User = "alice";
  base::AppRuntimeData rt;
  rt.status = "done";
  rt.output = List<Json>{Json::parse(R"({"name":"ann","age":3})"), Json::parse(R"({"name":"bob"})"),
                         Json::parse(R"({"name":"cid"})")};
  ex.Runtimes["n1"] = rt;
  return ex;
}

// The index is the one that "*" stands for in an output path: with index 2, "n1.output.*.name"
// gives cid.
base::AppData NodeAt(int64_t index) {
  base::AppData node;
  node.inst_id = "n2";
  node.template_ = "do-nothing";
  base::AppRuntimeData rt;
  rt.index = index;
  node.runtime = rt;
  return node;
}

TEST(ResolverTest, ResolvesEachFormOfExpression) {
  const std::string doc = json::Dump(ThreeRuns().Runtimes);
  struct Case {
    const char* value;
    int64_t index;
    const char* want;
  };
  // Negative indexes count from the end and stop at the first: of three outputs, -1 is the third
  // (cid), and -5 lies before the start and gives ann. Unknown paths become empty text, but
  // something that is not a complete expression, such as one closing brace or a slash in the path,
  // stays as written. A whole object comes out with its keys sorted, hence "age" before "name". A
  // space after the braces belongs to the path, so that one finds nothing.
  const Case cases[] = {
      {"hi {{n1.output.0.name}}!", 0, "hi ann!"},
      {"{{n1.output.0}}", 0, R"({"age":3,"name":"ann"})"},
      {"{{ n1.output.0.name}}", 0, ""},
      {"a{{}}b", 0, "ab"},
      {"{{n1.output.-1.name}}", 0, "cid"},
      {"{{n1.output.-5.name}}", 0, "ann"},
      {"{{n1.output.*.name}}", 2, "cid"},
      {"{{n1.output.*.name}}", 1, "bob"},
      {"{{n1.output.#}} runs", 0, "3 runs"},
      {"{{n1.output.99999999999999999999.name}}", 0, ""},
      {"{{n1.output.-1.-1.-1.name}}", 0, ""},
      {"{{-1.n1.output.-1.name}}", 0, ""},
      {"{{n1.output.0.name}", 0, "{{n1.output.0.name}"},
      {"{{n1/output}}", 0, "{{n1/output}}"},
      {"{{{n1.output.1.name}}}", 0, "{bob}"},
      {"{{n1.status}}-{{missing.x}}", 0, "done-"},
      {"no expression", 0, "no expression"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetParsedParameters("alice", c.value, doc, NodeAt(c.index), "u1"), c.want) << c.value;
  }
}

TEST(ResolverTest, ResolvesParametersIntoTheRuntimeRecord) {
  base::AppData node = NodeAt(0);
  node.parameters = Json::parse(R"({"s":"{{n1.output.0.name}}","num":5,"list":["{{n1.output.1.name}}","x"],
      "objs":[{"k":"{{n1.output.2.name}}","n":1}],"empty":[],"kept":"{{n1.status}}","absent":"{{n1.status}}"})");
  node.runtime->parameters = node.parameters;
  // The runtime record decides what is resolved: a key that is null there stays null, and one that
  // is missing is not added, although the definition has an expression for both.
  node.runtime->parameters["kept"] = nullptr;
  node.runtime->parameters.erase("absent");
  ASSERT_TRUE(parseAppParameters(ThreeRuns(), node).ok());
  // Values without an expression pass through with their types, so 5 stays a number. An empty list
  // comes out as null.
  EXPECT_EQ(node.runtime->parameters,
            Json::parse(R"({"s":"ann","num":5,"list":["bob","x"],"objs":[{"k":"cid","n":1}],
                            "empty":null,"kept":null})"));
  // The definition's texts stay as written; objects inside lists are resolved in place.
  EXPECT_EQ(node.parameters["s"], "{{n1.output.0.name}}");
  EXPECT_EQ(node.parameters["objs"][0]["k"], "cid");
}

TEST(ResolverTest, TheDebugLineHidesValuesThatMayBeSecrets) {
  // Each name hints at a secret in a different way: whole names, a capital letter in "api_Key", a
  // part of "user_password". "url" is the counterexample that stays readable.
  base::AppData node = NodeAt(0);
  node.parameters = Json::parse(R"({"headers":"{\"Authorization\":\"{{n1.output.0.name}}\"}",
      "cookie":"s={{n1.output.1.name}}","api_Key":"{{n1.output.2.name}}","user_password":["{{n1.status}}"],
      "url":"http://h/{{n1.output.0.name}}"})");
  node.runtime->parameters = node.parameters;
  // The capture has to exist before the call, since it can only hold lines written during its
  // life.
  vireon::testing::LogCapture logs;
  ASSERT_TRUE(parseAppParameters(ThreeRuns(), node).ok());
  std::string all;
  for (const std::string& line : logs.lines()) all += line + "\n";
  // The sizes are those of the resolved values: {"Authorization":"ann"} has 23 bytes, s=bob has 5,
  // and the password list is measured as its JSON text ["done"], which has 8.
  for (const char* want : {"Key:headers, After:<hidden, 23 bytes>", "Key:cookie, After:<hidden, 5 bytes>",
                           "Key:api_Key, After:<hidden, 3 bytes>", "Key:user_password, After:<hidden, 8 bytes>",
                           "Key:url, After:\"http://h/ann\""}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  }
  EXPECT_EQ(node.runtime->parameters["cookie"], "s=bob") << "only the log line hides it";
}

TEST(ResolverTest, RefusesListsOfOtherKinds) {
  // A string followed by a number fits neither of the list kinds resolved elsewhere, a list of
  // strings or a list of objects.
  base::AppData node = NodeAt(0);
  node.parameters = Json::parse(R"({"list":["a",1]})");
  node.runtime->parameters = node.parameters;
  Status st = parseAppParameters(ThreeRuns(), node);
  ASSERT_FALSE(st.ok());
  // The message shows the offending list with its elements separated by a space, so the value can
  // be found in the definition.
  EXPECT_EQ(st.message(), "[a 1]+not support type：[]interface {}");
}

// Each shape once stepped through its text once per character or part (seconds at 100,000
// characters). The bound only guards against a return of that: it is far above what the pass
// over 400,000 characters takes.
TEST(ResolverTest, HugeExpressionsResolveInOnePass) {
  const std::string doc = json::Dump(ThreeRuns().Runtimes);
  // Adds whole units until the size is reached, so a text may run slightly past 400,000 characters
  // but does not end within a unit.
  auto repeat = [](std::string_view unit) {
    std::string out;
    while (out.size() < 400000) out += unit;
    return out;
  };
  struct Case {
    // Most are complete expressions that find nothing. The long run of "*" still matches the rest
    // of "name" and gives cid, since -1 picks the third output whatever the node's index. In the
    // last one only the first expression is closed, so the tail must come back unchanged.
    std::string value, want;
  } cases[] = {
      {"{{" + repeat("a") + "}}", ""},
      {"{{" + repeat("-") + "}}", ""},
      {"{{" + repeat("n1.output.") + "}}", ""},
      {"{{" + repeat("x.output.x") + "}}", ""},
      {"{{" + repeat("a.-1.") + "}}", ""},
      {"{{n1.output.-1.n" + repeat("*") + "}}", "cid"},
      {"<{{n1.output.0.name}}" + repeat("{{a.-1") + ">", "<ann" + repeat("{{a.-1") + ">"},
  };
  // The clock covers all the cases together, so a single slow one is enough to break the bound.
  const auto start = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    EXPECT_EQ(GetParsedParameters("alice", c.value, doc, NodeAt(1), "u1"), c.want) << c.value.substr(0, 40);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Many expressions, each a query of the runs: a stop ends the resolving, not only the node.
TEST(ResolverTest, AStopEndsTheResolvingOfManyExpressions) {
  base::AppData node = NodeAt(0);
  std::string many;
  // The text is one long chain of expressions, which gives the resolver many points at which it
  // can ask whether to stop.
  for (int i = 0; i < 10000; ++i) many += "{{n1.output.0.name}}";
  node.parameters = Json{{"s", many}, {"list", Json::array({many, many})}};
  node.runtime->parameters = node.parameters;
  // Says yes at the third question and counts each one, so the count shows both that the resolver
  // asks repeatedly and where it gave up.
  int asked = 0;
  Status st = parseAppParameters(ThreeRuns(), node, [&] { return ++asked == 3; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), kStoppedWhileResolving);
  EXPECT_EQ(asked, 3);  // not asked again once it said yes
  // Without a stop the same parameters resolve.
  base::AppData again = NodeAt(0);
  again.parameters = node.parameters;
  again.runtime->parameters = node.parameters;
  ASSERT_TRUE(parseAppParameters(ThreeRuns(), again, [] { return false; }).ok());
  // Each of the 10,000 expressions became "ann", three characters, so a dropped or doubled one
  // changes the length.
  EXPECT_EQ(again.runtime->parameters["s"].get<std::string>().size(), 3u * 10000);
}

// The parameters resolve against the runtime records themselves, not their JSON text; every
// expression must come out as it does on that text (GetParsedParameters reads the text).
TEST(ResolverTest, RecordsResolveAsTheirTextDoes) {
  models::ExecutionRuntime ex = ThreeRuns();
  base::AppRuntimeData other;
  other.status = "done";
  other.template_ = "sync-api";
  other.start_at = "2026-12-17 01:00:00.123";
  other.cost = 7;
  // Parameters are part of the record too, and paths can reach into them just as into the output.
  other.parameters = Json::parse(R"({"p":{"q":[1,2]},"s":"x"})");
  // Gathers values whose written form is easy to get wrong: very large and very small numbers, the
  // largest unsigned 64-bit integer, negative zero, control characters, markup signs, and keys
  // that are empty, contain a space or look like the "#" operator.
  other.output = List<Json>{Json::parse(R"({"Body":{"id":12345,"value":23.5,"big":1e21,"neg":-2,
      "tiny":1.5e-7,"u":18446744073709551615,"ok":true,"no":false,"nil":null,"text":"a\"b\\c\u00e9\n",
      "html":"<a&b>","list":[{"k":"v1"},{"k":"v2"},[3,4]],"empty":{},"none":[],"":"blank",
      "#":"hash","a b":"space","k-1":"dash","ctl":"\u0000\u001f\u2028\u2029\t",
      "frac":-2.75e-3,"huge":1.5e300,"negzero":-0.0,"whole":4.0,"padded":1152921504606846976.0}})")};
  // The text is joined from two parts because "b" is a hexadecimal digit and would otherwise be
  // read as part of the escape before it. The byte ff cannot occur in UTF-8, and c3 lacks the byte
  // that should follow it.
  other.output[0]["Body"]["bad"] = std::string("a\xff\xc3") + "b";  // not UTF-8: written as U+FFFD
  ex.Runtimes["api"] = other;
  // A record left as it is by default and one given an explicitly empty list are both included,
  // because a path that ends at "output" may show the difference.
  ex.Runtimes["nothing"] = base::AppRuntimeData{};
  base::AppRuntimeData null_output;
  null_output.output = List<Json>();
  ex.Runtimes["null-out"] = null_output;
  // Encoded after the last record was added, so both ways of resolving see the same runs.
  const std::string doc = json::Dump(ex.Runtimes);
  // Goes from whole records down to single fields, then on to counts, fan-outs, wildcards, padded
  // and oversized indexes, steps into values that have no children, and paths with an empty part.
  const char* paths[] = {
      "api", "api.output", "api.output.0", "api.output.0.Body", "api.output.0.Body.id",
      "api.output.0.Body.value", "api.output.0.Body.big", "api.output.0.Body.neg", "api.output.0.Body.tiny",
      "api.output.0.Body.u", "api.output.0.Body.ok", "api.output.0.Body.no", "api.output.0.Body.nil",
      "api.output.0.Body.text", "api.output.0.Body.html", "api.output.0.Body.ctl", "api.output.0.Body.bad", "api.output.0.Body.frac", "api.output.0.Body.huge",
      "api.output.0.Body.negzero", "api.output.0.Body.whole", "api.output.0.Body.padded", "api.output.0.Body.list",
      "api.output.0.Body.list.1.k", "api.output.0.Body.list.2.1", "api.output.0.Body.list.2.5",
      "api.output.0.Body.list.#", "api.output.0.Body.list.#.k", "api.output.0.Body.list.-1.0",
      "api.output.0.Body.list.007", "api.output.0.Body.list.99999999999999999999",
      "api.output.0.Body.li*", "api.output.0.Body.*", "api.output.0.B*.id", "api.output.0.Body.",
      "api.output.0.Body.#", "api.output.0.Body.a b", "api.output.0.Body.k-1", "api.output.0.Body.empty",
      "api.output.0.Body.empty.x", "api.output.0.Body.none", "api.output.0.Body.none.0",
      "api.output.0.Body.id.x", "api.output.0.Body.missing", "api.output.1", "api.output.#",
      "api.output.-1.Body.id", "api.output.x", "api.output.", "api.status", "api.template",
      "api.startAt", "api.cost", "api.parameters", "api.parameters.p.q.1", "api.parameters.p.q.#",
      "api.param*", "api.*", "ap*.output.0.Body.id", "*.status", "a*", "n1.output.*.name",
      "nothing", "nothing.output", "nothing.output.0", "null-out.output", "null-out.output.0",
      "missing", "missing.output.0", "api..output", ".api",
  };
  for (const char* path : paths) {
    // The marks around the expression put the value inside a longer text, so an empty result is
    // visible as "<>".
    const std::string expr = std::string("<{{") + path + "}}>";
    base::AppData node = NodeAt(1);
    node.parameters = Json{{"v", expr}};
    // The key must be present in the runtime parameters, as only keys found there are filled in.
    node.runtime->parameters = Json{{"v", ""}};
    ASSERT_TRUE(parseAppParameters(ex, node).ok()) << path;
    // This compares the two ways with each other; the expected values themselves are fixed by the
    // tests with written results above. Both calls use index 1, so that "*" picks the same output.
    EXPECT_EQ(node.runtime->parameters["v"], GetParsedParameters("alice", expr, doc, NodeAt(1), "u1")) << path;
  }
}

// A number the text cannot hold fails the resolution, as the text's encoding did.
TEST(ResolverTest, ANumberTheTextCannotHoldFailsTheResolution) {
  models::ExecutionRuntime ex = ThreeRuns();
  base::AppRuntimeData bad;
  // JSON has no spelling for NaN, so a record that holds one cannot be turned into text.
  bad.output = List<Json>{Json(std::numeric_limits<double>::quiet_NaN())};
  ex.Runtimes["bad"] = bad;
  base::AppData node = NodeAt(0);
  // The expression reads "n1" and not the bad record, yet the resolution must fail: one record
  // that cannot be encoded spoils them all.
  node.parameters = Json{{"v", "{{n1.output.0.name}}"}};
  node.runtime->parameters = Json{{"v", ""}};
  Status st = parseAppParameters(ex, node);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "json: unsupported value: NaN or infinite number");
  // Without an expression nothing is encoded, and nothing fails.
  node.parameters = Json{{"v", "plain"}};
  EXPECT_TRUE(parseAppParameters(ex, node).ok());
}

// The second argument is the index of the last part to include, not a count: 1 joins two parts
// into "a.b". A negative index gives an empty text, and one past the end takes all the parts.
TEST(ResolverTest, AppendExprJoinsTheFirstParts) {
  const std::vector<std::string> parts = {"a", "b", "c"};
  EXPECT_EQ(AppendExpr(parts, -1), "");
  EXPECT_EQ(AppendExpr(parts, 0), "a");
  EXPECT_EQ(AppendExpr(parts, 1), "a.b");
  EXPECT_EQ(AppendExpr(parts, 7), "a.b.c");
}

}  // namespace
}  // namespace vireon::engine
