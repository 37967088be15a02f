#pragma once
// The Telegram poll loop: one pass asks the Bot API for the new updates of every bot that
// receives by "pull" (side by side, one request per bot at a time), remembers per bot the
// highest update id taken and hands each update on: button presses to the press handling,
// other messages to the command routing. A bot whose client cannot be made waits 180 s and
// one whose getUpdates fails 30 s, on the loop's clock, while the others go on. The offsets
// live in Redis under "tg#offset#<bot id>" (shared by the cluster) or in the process. No log
// line or error carries a token.
//
// Thread-safety: the offset store may be used from any thread; a poller runs one pass at a time.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "models/chatbot.h"
#include "pkg/telegram/client.h"
#include "utils/status.h"

namespace vireon::tasks::chatbot {

// An update whose message is older than this is skipped by the poller.
inline constexpr int64_t kMaxUpdateAgeSeconds = 600;

// "tg#offset#<bot id>".
std::string TelegramOffsetKey(const std::string& bot_id);
// Raises the stored id of the bot to update_id (never lowers it); failures are logged.
void CacheTelegramUpdate(const std::string& bot_id, int64_t update_id);
// The stored id, 0 when none or unreadable.
int64_t GetLatestTelegramUpdateByToken(const std::string& bot_id);
// Forgets the in-process offsets (tests).
void ClearTelegramOffsets();

// One bot of a pass: its token, the chatbots that are candidates for its commands (none for a
// credential without chatbots: only presses are handled) and the last update id taken.
struct PollTarget {
  std::string token;
  std::string bot_id;
  std::vector<models::ChatBot> chatbots;
  int64_t last_update_id = 0;
};

// The bots of the enabled pull-mode chatbots, grouped by token; when no Telegram chatbot is
// enabled at all, the pull-mode Telegram credentials instead.
Result<std::vector<PollTarget>> GetLastTelegramUpdateHistoryGroupByToken();
// The Telegram credentials that no enabled chatbot uses, leaving out those in callback mode
// (getUpdates fails while a webhook is set).
Result<std::vector<PollTarget>> GetLastTelegramUpdateHistoryGroupByTokenWithoutChatbot();

using PressHandler = std::function<Status(const std::string& token, const telegram::BotAPI& api,
                                          const telegram::Update& update)>;
using MessageHandler =
    std::function<void(const PollTarget& target, const telegram::Update& update)>;

struct PollOptions {
  // Unix seconds; the process's clock by default.
  std::function<int64_t()> now;
  int64_t long_poll_seconds = 10;
  int64_t client_backoff_seconds = 180;
  int64_t updates_backoff_seconds = 30;
  // The press handling and the message handling (the command routing) by default.
  PressHandler press;
  MessageHandler message;
};

class TelegramPoller {
 public:
  explicit TelegramPoller(PollOptions options = {});

  // One poll pass over every target not waiting out a back-off (HandleChatbotTelegramUpdates).
  void Pass();
  // One long poll for one bot and the dispatch of its updates; false when it failed (and the
  // bot now waits).
  bool HandleBotUpdates(const PollTarget& target);
  // Whether the bot waits out a back-off now.
  bool Waiting(const std::string& bot_id) const;

 private:
  void Wait(const std::string& bot_id, int64_t seconds);

  PollOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t> not_before_;  // bot id -> Unix second
};

// Registers the loop "TelegramUpdateMng" (a pass every second, once per cluster) with the
// process's jobs.
void InstallTelegramUpdateLoop();

}  // namespace vireon::tasks::chatbot
