/*
 * Polls Telegram for each distinct bot token and hands what arrives to a message handler or a
 * button-press handler. A pass collects its targets, leaves out the bots in back-off and runs one
 * thread for each of the others. The id of the last update taken is kept per bot, in Redis when
 * there is a pool and otherwise in a map of this process, and the next poll starts one past it.
 * Offsets and back-offs are both keyed by the MD5 of the token, so the token itself stays out of
 * the keys.
 */
#include "tasks/chatbot/telegram_updates.h"

#include <charconv>
#include <chrono>
#include <thread>

#include "models/credential.h"
#include "models/credential_cache.h"
#include "models/store_common.h"
#include "pkg/telegram/callback.h"
#include "pkg/telegram/updates.h"
#include "storage/database.h"
#include "tasks/master/master.h"
#include "utils/crypto.h"
#include "utils/logger.h"
#include "utils/redis_pool.h"
#include "utils/time_source.h"

namespace vireon::tasks::chatbot {
namespace {

// Every read and write of the offsets holds it.
std::mutex& OffsetMu() {
  // Allocated once and never freed, so that a thread still polling while the process exits does
  // not find it destroyed.
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::map<std::string, int64_t>& LocalOffsets() {
  static auto* m = new std::map<std::string, int64_t>;
  return *m;
}

// The whole text has to be a number: "42" gives 42, while "", "42x", " 42" and a value beyond
// int64_t give nullopt.
std::optional<int64_t> ParseId(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count();
}

void RouteCommand(const PollTarget& target, const telegram::Update& update) {
  // The candidates were read when the pass began, up to a long poll ago: before an update is
  // given up as naming no command, the bot's chatbots enabled now are asked.
  if (update.Message && !telegram::NamesCommand(target.chatbots, update)) {
    auto current = models::GetEnabledPullChatbotsOfBot(target.bot_id);
    if (!current.ok()) log::Error("updateId:", update.UpdateID, " enabled chatbots not read: ", current.status());
    if (current.ok() && telegram::NamesCommand(*current, update)) {
      telegram::HandleMessageUpdate(target.token, *current, update, telegram::Unmatched::kWarn);
      return;
    }
  }
  // Also reached when the fresh read failed or its list names no command either: the list from the
  // start of the pass then decides.
  telegram::HandleMessageUpdate(target.token, target.chatbots, update, telegram::Unmatched::kWarn);
}

}  // namespace

std::string TelegramOffsetKey(const std::string& bot_id) { return "tg#offset#" + bot_id; }

// Moves the offset forward only: with 120 stored, 118 and 120 change nothing and 121 replaces it.
// The lock spans the comparison and the write, so two threads of this process cannot put a lower
// id over a higher one.
void CacheTelegramUpdate(const std::string& bot_id, int64_t update_id) {
  std::lock_guard lock(OffsetMu());
  if (auto pool = utils::RdsPool()) {
    const std::string key = TelegramOffsetKey(bot_id);
    auto stored = utils::RedisGetText(*pool, key);
    // Stays empty for a missing key or a text that is no number, and the new id is then written.
    // Any other read error returns without writing, since the stored id might be the higher one.
    std::optional<int64_t> have;
    if (stored.ok()) {
      have = ParseId(*stored);
    } else if (!stored.status().IsNotFound()) {
      log::Error("CacheTelegramUpdate GET ", key, ": ", stored.status());
      return;
    }
    if (have && *have >= update_id) return;
    auto set = pool->Borrow().Command({"SET", key, std::to_string(update_id)});
    if (!set.ok()) {
      log::Error("CacheTelegramUpdate SET ", key, ": ", set.status());
      return;
    }
  } else {
    auto [it, added] = LocalOffsets().try_emplace(bot_id, update_id);
    if (!added) {
      if (it->second >= update_id) return;
      it->second = update_id;
    }
  }
  log::Info("CacheTelegramUpdate bot:", bot_id, " updateId:", update_id);
}

// Gives 0 when nothing is stored, the read fails or the text is no number; HandleBotUpdates takes
// 0 as having no offset.
int64_t GetLatestTelegramUpdateByToken(const std::string& bot_id) {
  std::lock_guard lock(OffsetMu());
  if (auto pool = utils::RdsPool()) {
    auto stored = utils::RedisGetText(*pool, TelegramOffsetKey(bot_id));
    if (!stored.ok()) return 0;
    return ParseId(*stored).value_or(0);
  }
  auto it = LocalOffsets().find(bot_id);
  return it == LocalOffsets().end() ? 0 : it->second;
}

// Empties the map of this process only; offsets kept in Redis stay.
void ClearTelegramOffsets() {
  std::lock_guard lock(OffsetMu());
  LocalOffsets().clear();
}

Result<std::vector<PollTarget>> GetLastTelegramUpdateHistoryGroupByToken() {
  auto bots = models::GetEnabledChatBotListFromCache();
  std::vector<models::ChatBot> list = bots.ok() ? std::move(*bots) : std::vector<models::ChatBot>{};
  // A failed read of the chatbots counts as an empty list and leads here too. A list whose bots
  // are all skipped below does not: it gives an empty result.
  if (list.empty()) return GetLastTelegramUpdateHistoryGroupByTokenWithoutChatbot();
  std::vector<PollTarget> out;
  std::map<std::string, size_t> by_token;
  for (auto& bot : list) {
    if (bot.Token.empty() || bot.ReceiveMessage == "callback") continue;
    auto token = models::GetTelegramTokenByCredId(bot.CredId, bot.User);
    if (!token.ok() || token->empty()) {
      log::Error("GetLastTelegramUpdateHistoryGroupByToken: no token of chatbot ", bot.Id, ": ",
                 token.status());
      continue;
    }
    // The map holds positions in out, not pointers, because push_back may move the elements.
    // Tokens A, B, A give A position 0 and B position 1, and the third bot joins out[0]. A new
    // position is out.size() before the push, so nothing may leave the loop between the two.
    auto [it, added] = by_token.try_emplace(*token, out.size());
    if (added) {
      PollTarget t;
      t.token = *token;
      t.bot_id = utils::MD5(*token);
      t.last_update_id = GetLatestTelegramUpdateByToken(t.bot_id);
      out.push_back(std::move(t));
    }
    out[it->second].chatbots.push_back(std::move(bot));
  }
  return out;
}

Result<std::vector<PollTarget>> GetLastTelegramUpdateHistoryGroupByTokenWithoutChatbot() {
  auto db = models::Db();
  if (!db.ok()) return db.status();
  auto rows = (*db)->Query(
      "select id,user from credential where template=? and id not in (select cred_id from chatbot "
      "where enabled=1)",
      {"telegram"});
  if (!rows.ok()) return rows.status();
  std::vector<PollTarget> out;
  std::map<std::string, bool> seen;
  for (const auto& r : *rows) {
    auto cred = models::GetTelegramTokenByIdOrDefaultCred(r.Text("user"), "telegram", r.Int("id"));
    if (!cred.ok() || cred->token.empty()) continue;
    if (cred->parameters.is_object() && cred->parameters.value("receive_message", "") == "callback")
      continue;
    // Several credentials may hold one token; the first gets the target, so the bot is not polled
    // twice in a pass. The target's chatbots stay empty.
    if (!seen.try_emplace(cred->token, true).second) continue;
    PollTarget t;
    t.token = cred->token;
    t.bot_id = utils::MD5(cred->token);
    t.last_update_id = GetLatestTelegramUpdateByToken(t.bot_id);
    out.push_back(std::move(t));
  }
  return out;
}

// Fills in just what the caller left unset, so the clock or a single handler can be replaced
// alone.
TelegramPoller::TelegramPoller(PollOptions options) : options_(std::move(options)) {
  if (!options_.now) options_.now = UnixNow;
  if (!options_.message) options_.message = RouteCommand;
  if (!options_.press) options_.press = telegram::HandleCallbackQueryEvent;
}

// Wait(id, 30) called at 1000 holds the bot back up to 1029; at 1030 it is polled again.
bool TelegramPoller::Waiting(const std::string& bot_id) const {
  std::lock_guard lock(mu_);
  auto it = not_before_.find(bot_id);
  return it != not_before_.end() && options_.now() < it->second;
}

void TelegramPoller::Wait(const std::string& bot_id, int64_t seconds) {
  std::lock_guard lock(mu_);
  not_before_[bot_id] = options_.now() + seconds;
}

void TelegramPoller::Pass() {
  auto targets = GetLastTelegramUpdateHistoryGroupByToken();
  if (!targets.ok()) {
    log::Error("HandleChatbotTelegramUpdates: ", targets.status());
    return;
  }
  // Side by side: a slow or failing bot holds up no other one past this pass.
  std::vector<std::jthread> polls;
  // Each thread keeps a reference into targets. polls is declared later and so destroyed first,
  // and its jthreads join there, before targets goes away. The pass therefore lasts as long as its
  // slowest poll.
  for (const auto& t : *targets) {
    if (Waiting(t.bot_id) || t.token == models::kPlaceholderTelegramToken) continue;
    polls.emplace_back([this, &t] { HandleBotUpdates(t); });
  }
}

// False means that the client or the fetch failed and the bot was put in back-off. An empty fetch,
// or updates whose handling failed, still give true.
bool TelegramPoller::HandleBotUpdates(const PollTarget& target) {
  auto api = telegram::BotAPI::New(target.token);
  if (!api.ok()) {
    log::Error("handleBotUpdates=>NewBotAPI err:", api.status());
    Wait(target.bot_id, options_.client_backoff_seconds);
    return false;
  }
  // A last id of 41 asks from 42 on, which also tells Telegram that the updates up to 41 are
  // confirmed.
  telegram::UpdateConfig config;
  // Nothing stored yet: from the oldest pending update; the age rule drops the old ones.
  config.Offset = target.last_update_id > 0 ? target.last_update_id + 1 : 0;
  config.Limit = 100;
  config.Timeout = options_.long_poll_seconds;
  auto updates = api->GetUpdates(config);
  if (!updates.ok()) {
    log::Error("GetUpdates err:", updates.status());
    Wait(target.bot_id, options_.updates_backoff_seconds);
    return false;
  }
  for (const auto& u : *updates) {
    // Taken before it is handled: a failing update is not asked for again.
    CacheTelegramUpdate(target.bot_id, u.UpdateID);
    // For a button press this is the message the button belongs to, and its date is the one
    // checked below.
    const telegram::Message* m = u.Message ? &*u.Message
                                 : u.CallbackQuery && u.CallbackQuery->Message
                                     ? &*u.CallbackQuery->Message
                                     : nullptr;
    if (!m) {
      log::Error("updateId:", u.UpdateID, "'s message is nil");
      continue;
    }
    // Read anew for each update, as handling the earlier ones may have taken a while. An update
    // exactly at the age limit is still handled.
    const int64_t now = options_.now();
    if (now - m->Date > kMaxUpdateAgeSeconds) {
      log::Warn("updateId:", u.UpdateID, " msg time:", m->Date, ", now:", now,
                ", differ:", now - m->Date, ", more than  600 second, ignore");
      continue;
    }
    // Presses leave the loop here, so the message handler below gets only updates that have a
    // Message.
    if (u.CallbackQuery) {
      if (Status st = options_.press(target.token, *api, u); !st.ok()) log::Error(st);
      continue;
    }
    options_.message(target, u);
  }
  return true;
}

void InstallTelegramUpdateLoop() {
  // One poller serves all passes because the back-off times live in it; a new one per pass would
  // forget them.
  static TelegramPoller* poller = new TelegramPoller();
  master::AddMasterLoop(
      "TelegramUpdateMng", std::chrono::seconds(1), [] { poller->Pass(); },
      /*once_per_cluster=*/true);
}

}  // namespace vireon::tasks::chatbot
