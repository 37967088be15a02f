/*
 * Holds the template table to its expected size, display names and exact-match lookup, so that an
 * entry lost, added or renamed by accident makes a test fail.
 */
#include "utils/vocabulary.h"

#include <gtest/gtest.h>


namespace vireon::utils {
namespace {

const char* const kCredentialTemplates[] = {
    "basic-auth", "http", "ssh", "mysql-config", "database-config", "smtp", "imap-server",
    "redis-auth", "telegram", "dropbox-access-token", "tencent-cloud-api-key", "voice-secret",
    "weixin-work", "weixin-work-bot", "weixin-official-account", "qdrant", "llm"};

TEST(VocabularyTest, TemplateMapHoldsNodeAndCredentialTemplates) {
  // The total below counts on these 17 names, so a change to the list must be matched there.
  ASSERT_EQ(std::size(kCredentialTemplates), 17u);
  for (const char* name : kCredentialTemplates) EXPECT_TRUE(IsKnownTemplate(name)) << name;
  // Adding or removing a template means changing this number too: 73 + 17 = 90.
  EXPECT_EQ(TemplateMap.size(), 90u);  // 73 node templates besides the 17 above
}

TEST(VocabularyTest, DisplayNames) {
  struct Case {
    const char* name;
    const char* display;
  } cases[] = {
      {"crontab", "Cron 定时器"},
      {"async-api", "同步API触发器"},
      {"sync-api", "异步API触发器"},
      {"IF", "IF"},
      {"kimi", "Kimi AI大模型"},
      {"receive-inline-keyboard-event", "接收InlineKeyboard事件"},
      {"smtp", "SMTP Config"},
      {"tencent-cloud-api-key", "Tencent Cloud Api Key"},
      {"kimi-apikey", ""},  // a credential kind without an entry
      {"if", ""},
  };
  // An unknown name yields an empty text, not an error.
  for (const auto& c : cases) EXPECT_EQ(TemplateDisplayName(c.name), c.display) << c.name;
}

TEST(VocabularyTest, KnownTemplatesMatchExactly) {
  EXPECT_TRUE(IsKnownTemplate("IF"));
  EXPECT_FALSE(IsKnownTemplate("if"));
  EXPECT_FALSE(IsKnownTemplate("kimi-apikey"));
  EXPECT_FALSE(IsKnownTemplate(""));
  // Names are not trimmed, so one trailing space is enough to miss.
  EXPECT_FALSE(IsKnownTemplate("crontab "));
}

}  // namespace
}  // namespace vireon::utils
