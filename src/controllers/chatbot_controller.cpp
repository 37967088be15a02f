// The chatbot pages. Every handler acts for the signed-in user only; the rows are the chatbot
// records (models/chatbot.h), the figures those of models/chatbot_daily.h and the Telegram
// log. A Telegram chatbot is known to its log by the MD5 of its token, which the row's token
// column already holds: it is used as it stands and never shown.

#include "controllers/chatbot_controller.h"

#include <chrono>
#include <map>
#include <optional>

#include "controllers/controller_util.h"
#include "controllers/option_list.h"
#include "controllers/time_text.h"
#include "controllers/trigger_kind.h"
#include "env/settings.h"
#include "models/chatbot.h"
#include "models/chatbot_daily.h"
#include "models/statistic.h"
#include "models/telegram_msg.h"
#include "models/telegram_webhook.h"
#include "models/weixin_kefu.h"
#include "models/weixin_work_msg.h"
#include "models/workflow.h"
#include "pkg/weixin/kefu_account.h"
#include "utils/time_source.h"
#include "utils/timefmt.h"

namespace vireon::controllers {

namespace {

using json::Field;
using Counts = std::map<std::string, int64_t>;

// These texts are compared with the rows' Bot column and with the request's bot, so they must
// match what is stored and sent, letter for letter.
constexpr std::string_view kTelegram = "telegram";
constexpr std::string_view kWeiXinKeFu = "weixin-kefu";

// A stored time cut to whole milliseconds, RFC 3339 in the server's zone; the zero time stays.
std::string AnswerTime(const std::string& rfc3339) {
  auto t = ParseRfc3339(rfc3339);
  // Text that does not parse becomes the zero time, so one bad row cannot fail a whole page.
  if (!t.ok()) return std::string(kZeroRfc3339);
  // floor goes to the earlier instant even for times before 1970, where a plain duration_cast
  // would move towards the epoch. 12.345678 s becomes 12.345 s.
  return utils::FormatRfc3339(std::chrono::floor<std::chrono::milliseconds>(*t));
}

struct TagsAnswer {
  std::vector<std::string> list;
  static constexpr auto JsonFields() { return std::make_tuple(Field("list", &TagsAnswer::list)); }
};

struct TelegramBody {
  // Both are unsigned here; Telegram() bounds them before it narrows them to int64_t.
  uint64_t limit = 0, offset = 0;
  std::string keyword;
  std::vector<std::string> templates, tags;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("limit", &TelegramBody::limit), Field("offset", &TelegramBody::offset),
        Field("keyword", &TelegramBody::keyword), Field("templates", &TelegramBody::templates),
        Field("tags", &TelegramBody::tags));
  }
};
// Telegram() fills this by position, not by name. Most neighbours are strings, so swapping two
// members or inserting one would still compile and put values under the wrong keys.
struct TelegramItem {
  int64_t id = 0, workflowId = 0;
  std::string name, targets, keyword, keywordMatch, msgType;
  bool enabled = false;
  // The JSON key of UpdateAt starts with a capital, unlike createAt. Clients read it as spelled,
  // so changing it changes the answer's format.
  std::string bot, createAt, UpdateAt;
  static constexpr auto JsonFields() {
    using T = TelegramItem;
    return std::make_tuple(Field("id", &T::id), Field("workflowId", &T::workflowId),
                           Field("name", &T::name), Field("targets", &T::targets),
                           Field("keyword", &T::keyword), Field("keywordMatch", &T::keywordMatch),
                           Field("msgType", &T::msgType), Field("enabled", &T::enabled),
                           Field("bot", &T::bot), Field("createAt", &T::createAt),
                           Field("UpdateAt", &T::UpdateAt));
  }
};
struct TelegramAnswer {
  int64_t total = 0;
  std::optional<std::vector<TelegramItem>> list;  // null on an empty page
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("total", &TelegramAnswer::total),
                           Field("list", &TelegramAnswer::list));
  }
};

struct KeFuBody {
  int64_t limit = 0, offset = 0;
  std::string keyword;  // accepted and not used
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("limit", &KeFuBody::limit), Field("offset", &KeFuBody::offset),
                           Field("keyword", &KeFuBody::keyword));
  }
};
struct KeFuItem {
  int64_t id = 0, workflowId = 0;
  // workflowName and workflowUrl stay empty for an account bound to no workflow.
  std::string workflowName, workflowUrl, name, bot, targets, msgType;
  bool enabled = false;
  // openKfId carries the row's BotId, the same id that Delete() takes as botId.
  std::string link, avatar, openKfId, createAt;
  static constexpr auto JsonFields() {
    using T = KeFuItem;
    return std::make_tuple(Field("id", &T::id), Field("workflowId", &T::workflowId),
                           Field("workflowName", &T::workflowName),
                           Field("workflowUrl", &T::workflowUrl), Field("name", &T::name),
                           Field("bot", &T::bot), Field("targets", &T::targets),
                           Field("msgType", &T::msgType), Field("enabled", &T::enabled),
                           Field("link", &T::link), Field("avatar", &T::avatar),
                           Field("openKfId", &T::openKfId), Field("createAt", &T::createAt));
  }
};
struct KeFuAnswer {
  int64_t total = 0;
  std::optional<std::vector<KeFuItem>> list;  // null on an empty page
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("total", &KeFuAnswer::total), Field("list", &KeFuAnswer::list));
  }
};

// The body asks for up to two deletions: a positive workflowId removes that workflow's chatbots,
// and a botId together with bot "weixin-kefu" removes the customer-service account.
struct ChatbotDeleteBody {
  int64_t workflowId = 0;
  std::string botId, bot;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("workflowId", &ChatbotDeleteBody::workflowId),
                           Field("botId", &ChatbotDeleteBody::botId),
                           Field("bot", &ChatbotDeleteBody::bot));
  }
};
// Delete() sends this with its defaults as they stand; a failure is answered as an error and not
// counted here.
struct ChatbotDeleteAnswer {
  int64_t successNum = 1, failedNum = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("successNum", &ChatbotDeleteAnswer::successNum),
                           Field("failedNum", &ChatbotDeleteAnswer::failedNum));
  }
};

struct ChatbotEnabledBody {
  int64_t workflowId = 0;
  bool enabled = false;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("workflowId", &ChatbotEnabledBody::workflowId),
                           Field("enabled", &ChatbotEnabledBody::enabled));
  }
};

// chatbotId 0 means the user's latest chatbot. startAt and endAt count only when dateRange is
// filled and is none of the presets, because an empty dateRange means "7".
struct ChatbotRangeBody {
  int64_t chatbotId = 0;
  std::string startAt, endAt, dateRange;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("chatbotId", &ChatbotRangeBody::chatbotId),
                           Field("startAt", &ChatbotRangeBody::startAt),
                           Field("endAt", &ChatbotRangeBody::endAt),
                           Field("dateRange", &ChatbotRangeBody::dateRange));
  }
};

// dates and counts run in parallel: counts[i] belongs to dates[i]. Series() fills the members by
// position, and a default object is the answer when there is no chatbot.
struct SeriesAnswer {
  std::vector<std::string> dates;
  std::vector<int64_t> counts;
  int64_t chatbotId = 0;
  std::string name;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("dates", &SeriesAnswer::dates), Field("counts", &SeriesAnswer::counts),
        Field("chatbotId", &SeriesAnswer::chatbotId), Field("name", &SeriesAnswer::name));
  }
};
// The members of SeriesAnswer plus the sum of counts; DailyReceivedMsg() fills it by position.
struct ReceivedAnswer {
  std::vector<std::string> dates;
  std::vector<int64_t> counts;
  int64_t chatbotId = 0;
  std::string name;
  int64_t totalReceived = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("dates", &ReceivedAnswer::dates), Field("counts", &ReceivedAnswer::counts),
        Field("chatbotId", &ReceivedAnswer::chatbotId), Field("name", &ReceivedAnswer::name),
        Field("totalReceived", &ReceivedAnswer::totalReceived));
  }
};
// totalUser ignores the requested range, while the other three depend on it. All stay 0 when there
// is no chatbot or its kind is neither of the two known ones.
struct OverviewAnswer {
  int64_t totalUser = 0, activeUser = 0, newUser = 0, avgDailyActiveUser = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("totalUser", &OverviewAnswer::totalUser),
                           Field("activeUser", &OverviewAnswer::activeUser),
                           Field("newUser", &OverviewAnswer::newUser),
                           Field("avgDailyActiveUser", &OverviewAnswer::avgDailyActiveUser));
  }
};

// The chatbot and the days a figure request names; no chatbot: the empty answer is due.
struct Range {
  models::ChatBot bot;
  // start and end bound the overview's counts, while days drives the series and the average's
  // divisor. They must describe the same span, so ReadRange() moves start when it shortens days.
  std::string start, end;
  std::vector<std::string> days;
};
// An empty result has two meanings. With *refused true the error has already been answered and the
// caller must just return; with *refused false nothing has been sent and the caller owes its empty
// answer.
std::optional<Range> ReadRange(BaseController& c, bool* refused) {
  ChatbotRangeBody b;
  *refused = false;
  if (!c.DecodeBody(&b).ok()) {
    c.ResponseJsonError(kInvalidParams, kInvalidParams);
    *refused = true;
    return std::nullopt;
  }
  const std::string preset = b.dateRange.empty() ? "7" : b.dateRange;
  auto bot =
      b.chatbotId != 0 ? models::GetChatbot(c.User, b.chatbotId) : models::GetLatestChatBot(c.User);
  // Any failed lookup, not just a missing chatbot, ends here and leads to the empty answer instead
  // of an error.
  if (!bot.ok()) return std::nullopt;
  // The explicit dates go in first; a matching preset below overwrites both.
  Range r{std::move(*bot), b.startAt, b.endAt, {}};
  // The comparison is on text, so "14" or "07" is no preset and leaves startAt and endAt in force.
  // At noon on 10 May, "7" gives 3 May to 10 May.
  for (int n : {7, 30, 60, 90, 180}) {
    if (preset != std::to_string(n)) continue;
    // The clock is read once, so both ends come from the same instant even around midnight.
    const auto now = utils::Now();
    r.start = LocalDate(now - std::chrono::hours(24) * n);
    r.end = LocalDate(now);
  }
  r.days = models::GetDateRange(r.start, r.end);
  if (r.days.size() > kMaxChatbotRangeDays) {
    // The surplus goes from the front: of 400 days the first 34 are dropped and the last 366 stay.
    // The size check above keeps the iterator arithmetic inside the vector.
    r.days.erase(r.days.begin(), r.days.end() - static_cast<std::ptrdiff_t>(kMaxChatbotRangeDays));
    // Without this the overview would count users from the old start but divide by the shortened
    // number of days.
    r.start = r.days.front();
  }
  return r;
}

using DailyFigure = Counts (*)(const std::string& user, const std::string& bot_id,
                               const std::vector<std::string>& days);
// One query for each kind of chatbot, with the same signature. The id passed differs: the row's
// Token for Telegram, its BotId for a customer-service account.
struct DailyFigures {
  DailyFigure telegram, weixin_kefu;
};

// The figure of the chatbot's kind for each day; another kind has none.
SeriesAnswer Series(const BaseController& c, const Range& r, DailyFigures figure) {
  SeriesAnswer a{r.days, {}, r.bot.Id, r.bot.Name};
  Counts counts;
  if (r.bot.Bot == kTelegram) counts = figure.telegram(c.User, r.bot.Token, r.days);
  if (r.bot.Bot == kWeiXinKeFu) counts = figure.weixin_kefu(c.User, r.bot.BotId, r.days);
  // The map may lack days, so the range is walked instead of the map. This keeps counts as long as
  // dates and in the same order: days d1, d2, d3 with only d2 = 4 found give 0, 4, 0.
  for (const auto& d : r.days) {
    auto it = counts.find(d);
    a.counts.push_back(it == counts.end() ? 0 : it->second);
  }
  return a;
}

// The shared body of the handlers that answer a plain series; they differ only in the pair of
// queries they pass.
void DaySeries(BaseController& c, DailyFigures figure) {
  bool refused = false;
  auto r = ReadRange(c, &refused);
  if (refused) return;
  if (!r) return c.ResponseJsonOK(SeriesAnswer{});
  c.ResponseJsonOK(Series(c, *r, figure));
}

}  // namespace

void ChatBotController::Tags(BaseController& c) {
  auto tags = models::GetTagsByUser(c.User);
  // A failed lookup is answered as an empty list, not as an error.
  c.ResponseJsonOK(TagsAnswer{tags.ok() ? std::move(*tags) : std::vector<std::string>{}});
}

void ChatBotController::Telegram(BaseController& c) {
  TelegramBody b;
  if (!c.DecodeBody(&b).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // A limit out of range falls back to the default and not to the maximum: 150 gives 20 rows, 100
  // gives 100.
  if (b.limit == 0 || b.limit > 100) b.limit = 20;
  // A larger value would turn negative in the cast, so it is held at INT64_MAX.
  const int64_t offset =
      b.offset > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(b.offset);
  // The kinds are fixed: "templates" is accepted and not used.
  auto page = models::GetChatbotList(c.User, static_cast<int64_t>(b.limit), offset, b.keyword,
                                     {std::string(kTelegram)}, b.tags);
  TelegramAnswer a;
  // A failed query is not reported: the answer keeps total 0 and a null list.
  if (page.ok()) {
    a.total = page->total;
    for (const auto& r : page->rows) {
      // The list comes into being with the first row, which is what leaves it null on an empty
      // page.
      if (!a.list) a.list.emplace();
      a.list->push_back({r.Id, r.WorkflowId, r.Name, r.Targets, r.Keyword, r.KeywordMatch,
                         r.MsgType, r.Enabled, r.Bot, AnswerTime(r.CreateAt),
                         AnswerTime(r.UpdateAt)});
    }
  }
  c.ResponseJsonOK(a);
}

void ChatBotController::WeixinKefu(BaseController& c) {
  KeFuBody b;
  if (!c.DecodeBody(&b).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  if (b.limit == 0 || b.limit > 100) b.limit = 20;
  auto page = models::GetWeiXinKeFuList(c.User, b.limit, b.offset);
  KeFuAnswer a;
  // As in Telegram(), a failed query gives total 0 and a null list.
  if (page.ok()) {
    a.total = page->total;
    for (const auto& r : page->rows) {
      if (!a.list) a.list.emplace();
      KeFuItem item;
      item.id = r.Id;
      item.workflowId = r.WorkflowId;
      item.name = r.Name;
      item.bot = std::string(kWeiXinKeFu);
      item.targets = r.Targets;
      item.msgType = r.MsgType;
      item.enabled = r.Enabled;
      item.link = r.Link;
      item.avatar = r.Avatar;
      item.openKfId = r.BotId;
      // Set first as the value for an unbound account; the branch below replaces it for a bound
      // one.
      item.createAt = std::string(kZeroRfc3339);
      // An account bound to no workflow has no workflow and no time of its own.
      if (r.WorkflowId > 0) {
        // This makes one name lookup for each bound row of the page.
        item.workflowName = models::GetWorkflowNameById(r.WorkflowId);
        // PublicHost is joined as it stands and the path brings its own slash. For workflow 42 the
        // result ends in "/#/workflow/42".
        item.workflowUrl =
            env::RunTimeCmdFlag.PublicHost + "/#/workflow/" + std::to_string(r.WorkflowId);
        item.createAt = AnswerTime(r.CreateAt);
      }
      a.list->push_back(std::move(item));
    }
  }
  c.ResponseJsonOK(a);
}

void ChatBotController::Delete(BaseController& c) {
  ChatbotDeleteBody b;
  if (!c.DecodeBody(&b).ok()) return c.ResponseJsonError(kInvalidParams, kRequestParamsInvalid);
  // The workflow's chatbots go first, and a failure here stops the request before the account is
  // touched. A workflowId of 0 or less skips this step.
  if (b.workflowId > 0 && !models::DeleteChatbots(c.User, b.workflowId).ok())
    return c.ResponseJsonError(kInternalError, "DEL_CREDIT_FAIL");
  // Only a customer-service account needs the remote call; every other request is answered here at
  // once.
  if (b.botId.empty() || b.bot != kWeiXinKeFu) return c.ResponseJsonOK(ChatbotDeleteAnswer{});
  // The account goes at WeChat Work: no server thread waits for that call.
  c.RunDeferred([user = c.User, open_kfid = b.botId](DeferredReply& reply) {
    if (Status st = weixin::DelWeiXinKeFu(user, open_kfid); !st.ok())
      return reply.ResponseJsonError(kInternalError, st.message());
    // Reached only after the account was deleted; a failure has already returned its message
    // above.
    SyncKeFuAccountsLater(user);
    reply.ResponseJsonOK(ChatbotDeleteAnswer{});
  });
}

void ChatBotController::Enabled(BaseController& c) {
  ChatbotEnabledBody b;
  if (Status st = c.DecodeBody(&b); !st.ok())
    return c.ResponseJsonError(kInvalidParams, st.message());
  // The switch is keyed by workflow, not by chatbot id, and the signed-in user is passed along
  // with it.
  if (Status st = models::EnableChatbot(c.User, b.workflowId, b.enabled); !st.ok())
    return c.ResponseJsonError(kInternalError, st.message());
  c.ResponseJsonOK();
}

void ChatBotController::List(BaseController& c) {
  OptionList a;
  for (const auto& bot : models::ChatbotList(c.User)) a.list.push_back({bot.Id, bot.Name});
  c.ResponseJsonOK(a);
}

void ChatBotController::DailyNewUsers(BaseController& c) {
  // The order must be that of DailyFigures, Telegram first. Both functions have the same type, so
  // a swapped pair would still compile.
  DaySeries(c, {models::GetTelegramDailyNewUserCountList, models::GetWxDailyNewUserCountList});
}

void ChatBotController::DailyActiveUsers(BaseController& c) {
  DaySeries(c,
            {models::GetTelegramDailyActiveUserCountList, models::GetWxDailyActiveUserCountList});
}

// DaySeries() cannot serve here because the answer also carries a total, so the handler repeats
// its steps: read the range, return if refused, send the empty answer without a chatbot.
void ChatBotController::DailyReceivedMsg(BaseController& c) {
  bool refused = false;
  auto r = ReadRange(c, &refused);
  if (refused) return;
  if (!r) return c.ResponseJsonOK(ReceivedAnswer{});
  SeriesAnswer s = Series(
      c, *r,
      {models::GetTelegramDailyReceivedMsgCountList, models::GetWxDailyReceivedMsgCountList});
  int64_t total = 0;
  // The total must be taken before the next statement moves the counts out of s.
  for (int64_t n : s.counts) total += n;
  c.ResponseJsonOK(ReceivedAnswer{std::move(s.dates), std::move(s.counts), s.chatbotId,
                                  std::move(s.name), total});
}

void ChatBotController::BotUserOverview(BaseController& c) {
  bool refused = false;
  auto r = ReadRange(c, &refused);
  if (refused) return;
  OverviewAnswer a;
  if (!r) return c.ResponseJsonOK(a);
  // The bounds cover whole days, from the first second of the start date to the last second of the
  // end date.
  const std::string from = r->start + " 00:00:00", to = r->end + " 23:59:59";
  if (r->bot.Bot == kTelegram) {
    const std::string& id = r->bot.Token;
    a.totalUser = models::GetTelegramTotalUserCount(c.User, id);
    a.activeUser = models::GetTelegramActiveUserCount(c.User, id, from, to);
    a.newUser = models::GetTelegramNewUserCount(c.User, id, from, to);
  }
  if (r->bot.Bot == kWeiXinKeFu) {
    // The log's counts take stored times; bounds that are no local times count nothing.
    const std::string& id = r->bot.BotId;
    // The total takes no bounds, so it is filled in even when the dates below do not convert.
    a.totalUser = models::GetWxKeFuTotalUserCount(id);
    auto lower = models::StoredLocalBound(from);
    auto upper = models::StoredLocalBound(to);
    if (lower.ok() && upper.ok()) {
      a.activeUser = models::GetWxKeFuActiveUserCount(id, *lower, *upper);
      a.newUser = models::GetWxKeFuNewUserCount(id, *lower, *upper);
    }
  }
  // No day in the range (bad dates, an end before the start): no average.
  if (!r->days.empty()) a.avgDailyActiveUser = a.activeUser / static_cast<int64_t>(r->days.size());
  c.ResponseJsonOK(a);
}

}  // namespace vireon::controllers
