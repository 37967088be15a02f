/*
 * Checks which workflow definitions VerifyWorkflow accepts and the exact message it gives for the
 * others. Node and Graph paste JSON text together, Verify decodes that text and hands over both
 * the text and the decoded graph, and the tests compare the message that comes back. No workflow
 * is run or stored. Some rows break more than one rule, so the table fixes the order of the rules
 * as well as their wording.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/executor.h"
#include "utils/json.h"

namespace vireon::engine {
namespace {

// One node as JSON: id, template and successors.
std::string Node(const std::string& id, const std::string& templ, const std::string& connections = "",
                 const std::string& name = "") {
  // The connections are pasted in raw, so the caller writes the quotes: R"("a","b")" gives two
  // successors and "" an empty list. Nothing is escaped, and an empty name falls back to the id.
  return R"({"instId":")" + id + R"(","name":")" + (name.empty() ? id : name) + R"(","template":")" +
         templ + R"(","positions":[1,2],"connections":[)" + connections + "]}";
}

// Several nodes are joined with commas by the caller; an empty string gives an empty apps list.
std::string Graph(const std::string& nodes, const std::string& engine = "standard") {
  return R"({"name":"w","desc":"","engine":")" + engine + R"(","apps":[)" + nodes + "]}";
}

// Decoding has to succeed even for a definition the rules refuse, so a failure there is reported
// apart from the verdict, together with the text.
Status Verify(const std::string& text) {
  base::WorkflowData graph;
  Status decoded = json::Unmarshal(text, &graph);
  EXPECT_TRUE(decoded.ok()) << decoded.message() << " in " << text;
  return VerifyWorkflow(text, graph);
}

// Only the first broken rule is reported. The definition with neither name nor apps is answered
// with the missing name, and the one without desc and with an empty apps list with the missing
// desc, not the missing trigger.
TEST(VerifyWorkflow, RulesInOrder) {
  const std::string start = Node("s", "start-trigger");
  struct Case {
    std::string json;
    std::string error;  // "" passes
  } cases[] = {
      {Graph(start), ""},
      {R"({"name":"w","desc":null,"engine":"fast","apps":[)" + start + "]}", ""},
      {R"({"name":"w","engine":"fast","apps":[]})", "desc field is required"},
      {R"({"desc":"","engine":"fast"})", "name field is required"},
      {R"({"name":"w","desc":"","apps":[]})", "engine field is required"},
      {Graph(""), "invalid workflow relationship, trigger app is required"},
      {Graph(Node("e", "error-trigger")), "invalid workflow relationship, trigger app is required"},
      {Graph(Node("  ", "start-trigger", "", "blank")), "blank's InstId is required"},
      {Graph(Node("../x", "start-trigger", "", "up")),
       R"(up's InstId:../x is invalid, only letters, digits, "-" and "_" are allowed)"},
      {Graph(Node("a b", "start-trigger", "", "sp")),
       R"(sp's InstId:a b is invalid, only letters, digits, "-" and "_" are allowed)"},
      {Graph(R"({"instId":"s","name":" ","template":"start-trigger","positions":[1,2]})"),
       "InstId:s's Name is required"},
      {Graph(R"({"instId":"s","name":"n","template":"start-trigger"})"),
       "n's InstId:s has an invalid Position field, two numbers are required"},
      {Graph(R"({"instId":"s","name":"n","template":"start-trigger","positions":[1,2,3]})"),
       "n's InstId:s has an invalid Position field, two numbers are required"},
      {Graph(Node("s", "no-such", "", "odd")), "odd's Template:no-such is invalid"},
      {Graph(start + "," + Node("s", "do-nothing", "", "dup")), "dup's InstId:s is not unique"},
      {Graph(Node("s", "start-trigger", R"("a","b")") + "," + Node("a", "do-nothing") + "," +
             Node("b", "do-nothing")),
       "s's InstId:s is not not Parallel App, which is not allow to connect to more than 1 app to run parallel"},
      {Graph(start + "," + Node("m", "email-approval", R"("s","s")")),
       "m's InstId:m is not not Parallel App, which is not allow to connect to more than 1 app to run parallel"},
      {Graph(start + "," + Node("i", "IF", R"("s","s")")), ""},
      {Graph(start + "," + Node("ap", "approval", R"("s","s")"), "fast"),
       "Template:approval[ap] is only supported in standard workflow"},
      {Graph(start + "," + Node("ap", "approval", R"("s","s")"), "standard"), ""},
      {Graph(start + "," + Node("c", "crontab")),
       "invalid workflow relationship, more than two trigger app(not include trigger app),[]"},
      {Graph(start + "," + Node("c", "crontab") + "," + Node("e", "error-trigger")), ""},
      {Graph(start + "," + Node("c", "crontab") + "," + Node("d", "daemon") + "," + Node("e", "error-trigger")),
       "invalid workflow relationship, more than two trigger app,[]"},
      {Graph(Node("s", "start-trigger", R"("gone")")), "App[s] gone in Connections is not exist"},
      // The missing successor is reported only after the node rules.
      {Graph(Node("s", "start-trigger", R"("gone")") + "," + Node("x", "bad")), "x's Template:bad is invalid"},
  };
  // Messages are compared whole, so changing one word in a rule's text fails its row. The
  // definition is printed because the rows have no names.
  for (const auto& c : cases) {
    Status st = Verify(c.json);
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error) << c.json;
  }
}

TEST(VerifyWorkflow, IdsDifferingByATrailingSpaceAreRefusedAsNotPlain) {
  // Trailing blanks would make two distinct ids; both are refused as names.
  Status st = Verify(Graph(Node("s", "start-trigger") + "," + Node("s ", "do-nothing", "", "t")));
  // The two blanks before "is" are both wanted: one ends the id "s ", which is quoted untrimmed,
  // and the other belongs to the message.
  EXPECT_EQ(st.message(), R"(t's InstId:s  is invalid, only letters, digits, "-" and "_" are allowed)");
}

}  // namespace
}  // namespace vireon::engine
