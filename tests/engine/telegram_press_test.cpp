// Telegram button presses on real runs (the store and queues of both engines, in process and
// on Redis) against the fake Bot API: a press on an offered button completes the waiting
// sender and queues the node it names once; presses from elsewhere, repeated or lost ones
// change nothing; approval buttons decide only for their approver on their bot.

#include <gtest/gtest.h>

#include <thread>

#include "engine/engine_fixture.h"
#include "engine/factory.h"
#include "env/settings.h"
#include "fakes/fake_telegram.h"
#include "models/approval.h"
#include "models/credential.h"
#include "models/models.h"
#include "models/wait.h"
#include "pkg/telegram/callback.h"
#include "pkg/telegram/updates.h"
#include "storage/init.h"
#include "testing/log_capture.h"
#include "utils/concurrent_maps.h"
#include "utils/crypto.h"
#include "utils/queue.h"
#include "utils/thread_group.h"

namespace vireon::engine::testing {
namespace {

using base::Json;

// The number before the colon is the bot id given to the fake in SetUp. The word SECRET in both
// tokens is what the log check of the first test searches for.
constexpr const char* kToken = "505:SECRET-press";
constexpr const char* kStranger = "606:SECRET-stranger";
// The sender stores its buttons under this chat and message, and Press uses them as defaults, so a
// press built without them matches the offer.
constexpr int64_t kChat = 5, kMessage = 77;

// Stands in for the send node: offers two buttons (to Y and to a node not in the workflow)
// and waits.
class SenderStandIn : public base::IApp {
 public:
  SenderStandIn(const base::AppData&, base::BaseApp b) : IApp(std::move(b)) {}
  // Stores one row per button, then ties the rows to the message they were sent with. Returning
  // false without an error leaves the node waiting: the run stays "doing" until a press completes
  // it.
  base::RunResult Run() override {
    const base::BaseApp& b = Base();
    std::vector<int64_t> ids;
    // The order matters to the tests: the row for Y is inserted first, so it is ids[0] in what
    // Waiting returns, and the row for "gone" is ids[1].
    for (const char* target : {"Y", "gone"}) {
      models::InlineKeyboardAppInst k;
      k.WorkflowId = b.WorkflowId;
      k.WorkflowUser = b.User;
      k.ExecutionUid = b.ExecutionUid;
      k.NodeId = b.AppInstId;
      k.Index = b.Index;
      k.BtnName = std::string("to ") + target;
      k.BtnType = "appinst";
      // The value is the id of the node that a press queues. "gone" is stored like the other and
      // fails only when it is pressed.
      k.BtnValue = target;
      ids.push_back(models::AddInlineKeyboardAppInst(k));
    }
    // The bot is recorded as the MD5 of its token, next to the chat and the message. The first
    // test varies these three one at a time to show that a press must match them all.
    if (Status st = models::SetInlineKeyboardMessage(ids, utils::MD5(kToken), kChat, kMessage);
        !st.ok())
      return {false, Json(), st};
    return {false, Json(), {}};
  }
};

// Has the signature that OverrideConstructor takes. The data pointer is dereferenced, so it must
// not be null.
Result<std::unique_ptr<base::IApp>> NewSender(const base::AppData* d, base::BaseApp b) {
  return std::unique_ptr<base::IApp>(std::make_unique<SenderStandIn>(*d, std::move(b)));
}

// Runs are made by the engine fixture, while presses are built by hand and passed straight to the
// handlers. The effects are read from three places: the status of the button rows, the run's count
// of queued instances, and the calls that the fake Bot API recorded. The approval and reply
// fixtures below build on this one.
class TelegramPressTest : public EngineTest {
 protected:
  void SetUp() override {
    // The store is opened here with its own options instead of through the base SetUp. The storage
    // models are registered only if the first registration succeeded, so the first error is the
    // one returned.
    OpenStore({.redis = GetParam().redis}, {.register_models =
                                                [] {
                                                  Status st = models::RegisterModels();
                                                  return st.ok() ? storage::RegisterStorageModels()
                                                                 : st;
                                                },
                                            .redis_locks = true});
    utils::SetProcessTimeSource(&time_);
    log::SetLevel(log::Level::kError);
    env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
    fake_.AddBot(kToken, 505, "press_bot");
    fake_.AddBot(kStranger, 606, "stranger_bot");
    guard_ = OverrideConstructor("send-telegram-message", &NewSender);
    // Made last, once the endpoint points at the fake and the fake knows the bot.
    api_ = std::make_unique<telegram::BotAPI>(*telegram::BotAPI::New(kToken));
  }
  void TearDown() override {
    // Dropping the guard ends the override. Background work is then waited for before the flags
    // are cleared, since it could otherwise run on with the fake's endpoint gone from the
    // settings.
    guard_.reset();
    utils::Background().WaitIdle();
    env::RunTimeCmdFlag = {};
    EngineTest::TearDown();
  }

  // Builds an update with just the fields of a button press. The default sender, 42, is the
  // Telegram id that the approval tests give to ann.
  static telegram::Update Press(const std::string& data, int64_t chat = kChat,
                                int64_t message = kMessage, int64_t from = 42) {
    telegram::Update u;
    u.UpdateID = 1;
    u.CallbackQuery.emplace();
    u.CallbackQuery->ID = "q" + data;
    u.CallbackQuery->Data = data;
    u.CallbackQuery->From.emplace();
    u.CallbackQuery->From->ID = from;
    u.CallbackQuery->Message.emplace();
    u.CallbackQuery->Message->MessageID = message;
    u.CallbackQuery->Message->Chat.emplace();
    u.CallbackQuery->Message->Chat->ID = chat;
    return u;
  }
  // A run waiting in its sender; the row ids of its two buttons.
  std::pair<std::string, std::vector<int64_t>> Waiting() {
    std::string uid =
        Start(Graph({Node("start", "start-trigger", {"S"}),
                     Node("S", "send-telegram-message", {"Y"}), Node("Y", "do-nothing")}));
    // Runs start and S. S then waits, so Y has not been queued when this returns.
    Drain();
    EXPECT_EQ(Result(uid).status, "doing");
    std::vector<int64_t> ids;
    // Sorting by id gives the order of insertion: first the button to Y, then the one to the node
    // the workflow lacks.
    auto rows = db_->Query(
        "select id from inline_keyboard_app_inst where execution_uid=? order by id", {uid});
    if (rows.ok())
      for (const auto& r : *rows) ids.push_back(r.Int("id"));
    EXPECT_EQ(ids.size(), 2u);
    return {uid, ids};
  }
  // The lookup's result is dereferenced at once, so the row must exist.
  std::string RowStatus(int64_t id) { return models::GetInlineKeyboardAppInst(id)->Status; }
  // The run's counter of queued instances. A failed lookup reads as 0, and the tests compare
  // against a value taken before the press instead of a fixed number.
  int64_t Queued(const std::string& uid) {
    auto n = utils::InQueueAppInstCMapInt64().Get(utils::GetExecutionInQueueAppInstCountKey(uid),
                                                  engine());
    return n.ok() ? *n : 0;
  }
  // The texts of the answered presses in the order the fake lists them; an answer without a text
  // shows as an empty string.
  std::vector<std::string> Answers() {
    std::vector<std::string> out;
    for (const auto& c : fake_.Calls("answerCallbackQuery"))
      out.push_back(c.params.value("text", ""));
    return out;
  }

  // alice's credential for the test bot, in cred_.
  void AddBotCredential() {
    models::Credential c;
    c.User = "alice";
    c.Name = "tg";
    c.Template = "telegram";
    c.Parameters = json::Dump(Json{{"access_token", kToken}, {"receive_message", "pull"}});
    cred_ = models::AddCred(c).value;
    ASSERT_GT(cred_, 0);
    // Lets background work finish, so that none left by adding the credential overlaps the test.
    utils::Background().WaitIdle();
  }

  vireon::testing::FakeTelegram fake_;
  std::unique_ptr<ConstructorOverride> guard_;
  std::unique_ptr<telegram::BotAPI> api_;
  // Stays 0 until AddBotCredential has run.
  int64_t cred_ = 0;
};

TEST_P(TelegramPressTest, APressQueuesItsNodeOnceAndCompletesTheSender) {
  // Created before the run starts, so the search for the token at the end covers the whole test.
  vireon::testing::LogCapture logs;
  auto [uid, ids] = Waiting();
  const std::string data = telegram::InlineKeyboardCallbackData(ids[0]);
  // From elsewhere: another chat, another message, another bot. Nothing changes.
  EXPECT_TRUE(telegram::HandleCallbackQueryEvent(kToken, *api_, Press(data, kChat + 1)).ok());
  EXPECT_TRUE(
      telegram::HandleCallbackQueryEvent(kToken, *api_, Press(data, kChat, kMessage + 1)).ok());
  auto stranger = telegram::BotAPI::New(kStranger);
  EXPECT_TRUE(telegram::HandleCallbackQueryEvent(kStranger, *stranger, Press(data)).ok());
  // An id that is no number, a piece too many, an unknown prefix and no data at all. Each is
  // ignored with an ok status, and the checks below show that none was answered.
  for (const char* junk : {"inlinekeyboard#x", "inlinekeyboard#1#2", "other#1", ""})
    EXPECT_TRUE(telegram::HandleCallbackQueryEvent(kToken, *api_, Press(junk)).ok()) << junk;
  EXPECT_EQ(RowStatus(ids[0]), "todo");
  EXPECT_TRUE(Answers().empty());
  const int64_t before = Queued(uid);

  ASSERT_TRUE(telegram::HandleCallbackQueryEvent(kToken, *api_, Press(data)).ok());
  EXPECT_EQ(RowStatus(ids[0]), "done");
  // The first press that counts closes the whole offer: the sibling button is cancelled in the
  // same step.
  EXPECT_EQ(RowStatus(ids[1]), "cancel");
  EXPECT_EQ(Queued(uid), before + 1);
  // The element is popped to look inside it. The second pop has to fail, which shows that nothing
  // else was queued.
  auto element = models::PopAppInstQueue(models::kAppInstQueue, "LPOP", engine());
  ASSERT_TRUE(element.ok());
  EXPECT_EQ(element->NodeId, "Y");
  EXPECT_EQ(element->LoopIndex, 0);
  EXPECT_EQ(element->User, "alice");
  EXPECT_FALSE(models::PopAppInstQueue(models::kAppInstQueue, "LPOP", engine()).ok())
      << "exactly one element";
  // Puts back what the check took out, or DrainInstances would find nothing to run.
  ASSERT_TRUE(
      utils::RPush(models::FormatAppInstElement(*element), models::kAppInstQueue, engine()).ok());

  // Again, and the sibling: answered, nothing queued.
  EXPECT_TRUE(telegram::HandleCallbackQueryEvent(kToken, *api_, Press(data)).ok());
  EXPECT_TRUE(telegram::HandleCallbackQueryEvent(
                  kToken, *api_, Press(telegram::InlineKeyboardCallbackData(ids[1])))
                  .ok());
  // The pressed button and its cancelled sibling get different texts. Only three answers in all:
  // the presses from elsewhere and the malformed ones got none.
  EXPECT_EQ(Answers(), (std::vector<std::string>{"OK", "Repeated operation", "Handled before"}));
  // The single instance is Y; S was completed by the press itself and does not run again.
  EXPECT_EQ(DrainInstances(), 1);
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(out.nodes["S"].status, "done");
  EXPECT_EQ(Runs(uid, "Y"), 1u);
  auto y = models::GetAppInst("alice", uid, "Y", 0, 0, engine());
  ASSERT_TRUE(y.ok());
  EXPECT_NE(y->TriggerData.find(data), std::string::npos) << "the press is the node's trigger data";
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

TEST_P(TelegramPressTest, APressThatCannotBeCarriedThroughReopensTheButtons) {
  auto [uid, ids] = Waiting();
  // Taken while S waits, so the count after the failed press can be compared with it.
  const int64_t before = Queued(uid);
  // The second button names a node the workflow does not have.
  EXPECT_FALSE(telegram::HandleCallbackQueryEvent(
                   kToken, *api_, Press(telegram::InlineKeyboardCallbackData(ids[1])))
                   .ok());
  // Both rows must be open again, not just the pressed one, since a press that succeeds cancels
  // its sibling.
  EXPECT_EQ(RowStatus(ids[0]), "todo");
  EXPECT_EQ(RowStatus(ids[1]), "todo");
  EXPECT_EQ(Queued(uid), before);
  ASSERT_EQ(Answers().size(), 1u);
  // The user is told of the failure, and the text after the prefix is left open.
  EXPECT_TRUE(Answers()[0].starts_with("Failed: ")) << Answers()[0];
  // The other button still works.
  EXPECT_TRUE(telegram::HandleCallbackQueryEvent(
                  kToken, *api_, Press(telegram::InlineKeyboardCallbackData(ids[0])))
                  .ok());
  // The failed press left no trace in the count: one good press still gives exactly one more.
  EXPECT_EQ(Queued(uid), before + 1);
}

TEST_P(TelegramPressTest, TwoParallelWebhookPressesQueueOne) {
  auto [uid, ids] = Waiting();
  const int64_t before = Queued(uid);
  std::vector<std::thread> presses;
  // The button to Y, pressed four times at once (the other one names no node: a press of it
  // would only reopen the message).
  for (int i = 0; i < 4; ++i)
    presses.emplace_back([&] {
      // The webhook entry gives the test no status to check, so the outcome is judged by the
      // count, the row and the answers.
      telegram::HandleWebhookUpdate(kToken, Press(telegram::InlineKeyboardCallbackData(ids[0])));
    });
  // All presses must be over before anything is counted.
  for (auto& t : presses) t.join();
  EXPECT_EQ(Queued(uid), before + 1);
  EXPECT_EQ(RowStatus(ids[0]), "done");
  // Just the winner is pinned down: of the four presses one is answered "OK". What the other three
  // are told depends on timing and is not checked.
  int ok = 0;
  for (const auto& a : Answers()) ok += a == "OK";
  EXPECT_EQ(ok, 1);
}

// Standard and fast runs, in process and on Redis.
INSTANTIATE_TEST_SUITE_P(Sides, TelegramPressTest,
                         ::testing::Values(Side{"standard", false}, Side{"standard", true},
                                           Side{"fast", false}, Side{"fast", true}),
                         SideName);

// Approval buttons: the decision of the operation's approver on the approval's bot.
class ApprovalPressTest : public TelegramPressTest {
 protected:
  // Stores an approval and one operation of its approver in the given status, and returns the
  // operation's id, or 0 if it could not be stored. made_ gives each approval a run uid of its own
  // (uid1, uid2 and so on), so the cases of one test stay apart.
  int64_t Operation(int64_t status, const std::string& approver = "ann") {
    models::Approval a;
    a.CredId = cred_;
    a.WorkflowUser = "alice";
    a.ExecutionUid = "uid" + std::to_string(++made_);
    a.AppInstId = "AP";
    a.Users = approver;
    // Approval and operation start out in agreement: a case with -100 stores -100 in both rows,
    // and a pending one stores 0 in the approval.
    a.Status = status == models::kApprovalPending ? 0 : status;
    auto id = models::AddApproval(a);
    EXPECT_TRUE(id.ok());
    models::ApprovalOperation op;
    op.ApprovalId = id.ok() ? *id : 0;
    op.User = approver;
    op.Status = status;
    auto op_id = models::AddApprovalOperation(op);
    EXPECT_TRUE(op_id.ok());
    return op_id.ok() ? *op_id : 0;
  }
  void SetUp() override {
    // The base opens the store, so it comes before the inserts.
    TelegramPressTest::SetUp();
    // ann's id is the default sender of Press. ben is a known user who approves nothing here,
    // alice has no Telegram id, and 44, used by one case, belongs to nobody.
    for (auto [name, tg] : {std::pair{"ann", "42"}, {"ben", "43"}, {"alice", ""}})
      ASSERT_TRUE(
          db_->Exec("INSERT INTO user (name, telegram_id, enabled) VALUES (?,?,1)", {name, tg})
              .ok());
    // Operation writes cred_ into the approval, which is how the approval is bound to the bot of
    // kToken.
    AddBotCredential();
  }
  std::vector<std::string> Replies() {
    std::vector<std::string> out;
    for (const auto& s : fake_.Sent()) out.push_back(s);
    return out;
  }
  int made_ = 0;
};

// Each case stores a fresh operation, presses once and checks three things: whether the press was
// answered, what was sent to the chat, and the status the operation ends with.
TEST_P(ApprovalPressTest, PressDataByOperationStatus) {
  struct Case {
    std::string label;
    int64_t status;
    std::string word;
    int64_t from;
    std::string token;
    std::string reply;  // "" none; a prefix
    bool answered;
  };
  // The fake lists a sent message with its chat in front, so a full reply reads "5:You submit:yes
  // reply_to=77".
  const std::string ann = std::to_string(kChat) + ":";
  const std::vector<Case> cases{
      {"pending yes", 0, "yes", 42, kToken, ann + "You submit:yes reply_to=77", true},
      {"pending no", 0, "no", 42, kToken, ann + "You submit:no reply_to=77", true},
      {"approved", 1, "yes", 42, kToken, ann + "You has submitted at ", true},
      {"rejected", -1, "no", 42, kToken, ann + "You has submitted at ", true},
      {"cancelled", -100, "yes", 42, kToken, ann + "Approval is canceled reply_to=77", true},
      {"timed out", -99, "yes", 42, kToken, ann + "Approval is timeout reply_to=77", true},
      {"not the approver", 0, "yes", 43, kToken, "", false},
      {"unknown presser", 0, "yes", 44, kToken, "", false},
      {"another bot", 0, "yes", 42, kStranger, "", false},
      {"maybe", 0, "maybe", 42, kToken, "", false},
      {"four pieces", 0, "yes#1", 42, kToken, "", false},
  };
  // The word goes last in the data, after the prefix and the operation id, so "yes#1" turns the
  // usual three pieces into four.
  for (const auto& c : cases) {
    // The cases share one fake, which keeps earlier calls, so each case is judged by the growth
    // from these counts.
    const size_t answers = Answers().size(), replies = Replies().size();
    const int64_t op = Operation(c.status);
    auto api = telegram::BotAPI::New(c.token);
    ASSERT_TRUE(api.ok());
    (void)telegram::HandleCallbackQueryEvent(
        c.token, *api,
        Press("vireonhub#" + std::to_string(op) + "#" + c.word, kChat, kMessage, c.from));
    EXPECT_EQ(Answers().size(), answers + (c.answered ? 1 : 0)) << c.label;
    auto now = Replies();
    if (c.reply.empty()) {
      EXPECT_EQ(now.size(), replies) << c.label;
    } else {
      ASSERT_EQ(now.size(), replies + 1) << c.label;
      // Compared as a prefix, because the "submitted at" replies go on with text the table does
      // not fix.
      EXPECT_TRUE(now.back().starts_with(c.reply)) << c.label << ": " << now.back();
    }
    auto stored = models::GetApprovalOperationById(op);
    // Only the two valid decisions change the operation: "yes" takes it from 0 to 1 and "no" from
    // 0 to -1. In the other cases it keeps the status it was stored with, so a wrong presser
    // leaves it at 0.
    const int64_t want = c.label == "pending yes" ? 1 : c.label == "pending no" ? -1 : c.status;
    EXPECT_EQ(stored->Status, want) << c.label;
  }
  // A bad operation id is the parse error.
  EXPECT_FALSE(telegram::HandleCallbackQueryEvent(kToken, *api_, Press("vireonhub#x#yes")).ok());
}

TEST_P(ApprovalPressTest, ARefusedDecisionIsAnsweredWithTheRefusal) {
  // The only approval in this test, so the update below, which has no condition, touches just its
  // row.
  const int64_t op = Operation(0);
  // The approval was decided meanwhile: the operation is still open, the approval is not.
  ASSERT_TRUE(db_->Exec("update approval set status=1").ok());
  (void)telegram::HandleCallbackQueryEvent(kToken, *api_,
                                           Press(telegram::ApprovalCallbackData(op, true)));
  auto sent = Replies();
  // The presser still gets exactly one message, but it must not be the one that confirms a
  // decision.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("You submit"), std::string::npos) << sent[0];
}

// Runs on the standard engine in process only, unlike the button tests above.
INSTANTIATE_TEST_SUITE_P(Sides, ApprovalPressTest, ::testing::Values(Side{"standard", false}),
                         SideName);

}  // namespace
}  // namespace vireon::engine::testing

namespace vireon::engine::testing {
namespace {

// Replies to a real send node that waits for one: by webhook or poller alike, a message of the
// chat becomes its reply and the run goes on; commands and other chats are left alone.
class TelegramReplyTest : public TelegramPressTest {
 protected:
  // Ending the override brings the real send node back. That node takes its bot from a credential,
  // so one is added for the test to pass in its parameters.
  void SetUp() override {
    TelegramPressTest::SetUp();
    guard_.reset();  // the real send node
    AddBotCredential();
  }
  // Builds an update with a plain chat message. It has no callback query, which is what sets it
  // apart from Press.
  static telegram::Update Said(const std::string& text, int64_t chat = kChat) {
    telegram::Update u;
    u.UpdateID = 3;
    u.Message.emplace();
    u.Message->MessageID = 9;
    u.Message->Text = text;
    u.Message->Chat.emplace();
    u.Message->Chat->ID = chat;
    return u;
  }
};

TEST_P(TelegramReplyTest, AReplyResumesTheWaitingSendNode) {
  const Json params = {{"cred", cred_},       {"chat_id", kChat},       {"msg_type", "text"},
                       {"text", "your name?"}, {"parse_mode", "Html"},   {"wait_for_reply", true}};
  std::string uid = Start(Graph({Node("start", "start-trigger", {"S"}),
                                 Node("S", "send-telegram-message", {"Y"}, params),
                                 Node("Y", "do-nothing")}));
  Drain();
  ASSERT_EQ(Result(uid).status, "doing");
  // The question went out once and the node now waits.
  ASSERT_EQ(fake_.Calls("sendMessage").size(), 1u);
  const std::string bot = utils::MD5(kToken);
  // A wait is looked up by the hash of the bot's token and the chat id as text, so both must match
  // for a message to count as the reply.
  ASSERT_TRUE(models::GetWaitForReplyAppInst(bot, std::to_string(kChat)).ok());

  // DeliverReply tells whether the message was taken. These three refusals must leave the wait in
  // place, since "Bob" has to be accepted right after them.
  EXPECT_FALSE(telegram::DeliverReply(kToken, Said("/start"))) << "a command is no reply";
  EXPECT_FALSE(telegram::DeliverReply(kToken, Said("Bob", kChat + 1))) << "another chat";
  EXPECT_FALSE(telegram::DeliverReply(kStranger, Said("Bob"))) << "another bot";
  telegram::HandleWebhookUpdate(kToken, Said("Bob"));
  // Taking the reply removes the wait, which is why the next message finds nothing to resume.
  EXPECT_TRUE(models::GetWaitForReplyAppInst(bot, std::to_string(kChat)).status().IsNotFound());
  EXPECT_FALSE(telegram::DeliverReply(kToken, Said("again"))) << "taken once";
  DrainInstances();  // the resumed node is queued as an instance, not as a new execution
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(out.nodes["S"].status, "done");
  EXPECT_EQ(Runs(uid, "Y"), 1u);
  EXPECT_EQ(fake_.Calls("sendMessage").size(), 1u) << "the reply is not sent again";
  auto s = models::GetAppInst("alice", uid, "S", 0, 0, engine());
  ASSERT_TRUE(s.ok());
  // Searched with its quotes, so the text must be there as a whole JSON string and not as part of
  // a longer one.
  EXPECT_NE(s->TriggerData.find("\"Bob\""), std::string::npos) << s->TriggerData;
}

// A send node that loops waits at every turn: each reply resumes the turn that waits.
TEST_P(TelegramReplyTest, EachTurnOfALoopingSendNodeTakesItsOwnReply) {
  auto send = Node("S", "send-telegram-message", {"Y"},
                   {{"cred", cred_}, {"chat_id", kChat}, {"msg_type", "text"},
                    {"text", "your name?"}, {"parse_mode", "Html"}, {"wait_for_reply", true}});
  // Two turns of the same node, each with its own question and its own wait.
  send.loop_handler.loop_type = "for";
  send.loop_handler.max_iteration = 2;
  std::string uid =
      Start(Graph({Node("start", "start-trigger", {"S"}), send, Node("Y", "do-nothing")}));
  // Goes only as far as the first wait; the second turn does not start until the first has its
  // reply.
  Drain();
  const std::string bot = utils::MD5(kToken);
  // Turn 0 finds one message sent and a wait with loop index 0. Its reply and the drain after it
  // start turn 1, which finds two messages and loop index 1. The drain after the second reply ends
  // the loop and runs Y.
  for (int64_t turn = 0; turn < 2; ++turn) {
    ASSERT_EQ(Result(uid).status, "doing") << turn;
    ASSERT_EQ(fake_.Calls("sendMessage").size(), static_cast<size_t>(turn + 1)) << turn;
    auto wait = models::GetWaitForReplyAppInst(bot, std::to_string(kChat));
    ASSERT_TRUE(wait.ok()) << turn;
    EXPECT_EQ(wait->LoopIndex, turn);
    telegram::HandleWebhookUpdate(kToken, Said("answer " + std::to_string(turn)));
    DrainInstances();
  }
  Outcome out = Result(uid);
  EXPECT_EQ(out.status, "done");
  // Y follows the loop as a whole, not each turn.
  EXPECT_EQ(Runs(uid, "Y"), 1u);
  EXPECT_EQ(fake_.Calls("sendMessage").size(), 2u);
  for (int64_t turn = 0; turn < 2; ++turn) {
    // Each turn has an instance of its own under the same node, told apart by the loop index.
    // Checking both shows that the second reply did not overwrite the first.
    auto s = models::GetAppInst("alice", uid, "S", 0, turn, engine());
    ASSERT_TRUE(s.ok()) << turn;
    EXPECT_EQ(s->Status, "done") << turn;
    EXPECT_NE(s->TriggerData.find("\"answer " + std::to_string(turn) + "\""), std::string::npos)
        << turn << ": " << s->TriggerData;
  }
}

// Two sides are enough to have each engine and each kind of store run once, though not each
// pairing of them.
INSTANTIATE_TEST_SUITE_P(Sides, TelegramReplyTest,
                         ::testing::Values(Side{"standard", false}, Side{"fast", true}),
                         SideName);

}  // namespace
}  // namespace vireon::engine::testing
