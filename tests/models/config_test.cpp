/*
 * Checks the stored settings through their own functions and, where the row layout matters,
 * through direct SQL on db_. Every case is parameterised and runs on both databases. The usual
 * pattern is to write one setting twice and then check that a single row is left with the later
 * values. Row counts are exact, so each case relies on starting with empty tables.
 */
#include "models/config.h"

#include <gtest/gtest.h>

#include "models/workflow_store_fixture.h"

namespace vireon::models {
namespace {

using testing::DbKind;

class ConfigTest : public testing::StoreTest {};

TEST_P(ConfigTest, LogConfigIsOneRowPerUser) {
  EXPECT_EQ(GetLogConfig("ann").Value, "");
  EXPECT_FALSE(GetLogConfig("ann").Enabled);
  ASSERT_TRUE(AddOrUpdateLogConfig("ann", false, "7").ok());
  ASSERT_TRUE(AddOrUpdateLogConfig("ann", true, "30").ok());
  // Bob's row is disabled, so the list of enabled rows must hold ann's alone; her second call
  // turned false into true and 7 into 30.
  ASSERT_TRUE(AddOrUpdateLogConfig("bob", false, "5").ok());
  Config c = GetLogConfig("ann");
  EXPECT_EQ(c.Value, "30");
  EXPECT_TRUE(c.Enabled);
  auto enabled = GetAllEnabledLogConfig();
  ASSERT_TRUE(enabled.ok());
  ASSERT_EQ(enabled->size(), 1u);
  EXPECT_EQ((*enabled)[0].User, "ann");
}

TEST_P(ConfigTest, KeyboardSwitchIsOneSystemRow) {
  EXPECT_FALSE(GetKeyboardRPAConfig().Enabled);
  ASSERT_TRUE(AddOrUpdateKeyboardRPAConfig(true).ok());
  // This call has to overwrite the first; a second insert would make the count below 2.
  ASSERT_TRUE(AddOrUpdateKeyboardRPAConfig(false).ok());
  Config c = GetKeyboardRPAConfig();
  EXPECT_EQ(c.User, "system");
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(db_->QueryRow("SELECT count(*) AS n FROM config")->Int("n"), 1);
}

TEST_P(ConfigTest, VoiceAssistantConfigIsOneRowWithItsSecretsEncrypted) {
  VoiceAssistantConfig none = GetVoiceAssistantConfig();
  EXPECT_FALSE(none.Enabled);
  EXPECT_EQ(none.ApiKey, "");
  ASSERT_TRUE(AddOrUpdateVoiceAssistantConfig("ann", true, "key-1", "id-1", "secret-1").ok());
  // The setting belongs to the whole system, so bob's write replaces ann's row, and the empty
  // secret must clear secret-1 instead of keeping it.
  ASSERT_TRUE(AddOrUpdateVoiceAssistantConfig("bob", false, "key-2", "id-2", "").ok());
  VoiceAssistantConfig c = GetVoiceAssistantConfig();
  EXPECT_EQ(c.User, "bob");
  EXPECT_FALSE(c.Enabled);
  EXPECT_EQ(c.ApiKey, "key-2");
  EXPECT_EQ(c.SecretId, "id-2");
  EXPECT_EQ(c.SecretKey, "");
  auto rows = db_->Query("SELECT api_key, secret_id FROM voice_assistant_config");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_NE((*rows)[0].Text("api_key"), "key-2") << "stored under the cipher";
  EXPECT_EQ((*rows)[0].Text("secret_id"), "id-2");
}

TEST_P(ConfigTest, ImportMarkersAreCountedByTheirOwnKeys) {
  // A system row under another key: both markers must still read false, so finding some system row
  // is not enough.
  ASSERT_TRUE(db_->Exec("INSERT INTO config (user, `key`, value, enabled) VALUES "
                        "('system', 'demo.json', 'ok', 1)")
                  .ok());
  EXPECT_FALSE(HasExamplesImported());
  EXPECT_FALSE(HasImportDemoTelegramCredential());
  ASSERT_TRUE(db_->Exec("INSERT INTO config (user, `key`, value, enabled) VALUES "
                        "('system', 'import_demo_telegram_credential', 'ok', 1)")
                  .ok());
  EXPECT_TRUE(HasImportDemoTelegramCredential());
}

TEST_P(ConfigTest, ServerlessUpsertKeepsOneRowAndItsId) {
  AppServerless rec{0, "u", 4, "node1", "fn", "u_aaa", "code1", "aaa", "", ""};
  int64_t first = AddOrUpdateAppServerless(rec);
  ASSERT_GT(first, 0);
  // The user, number and node stay as they were, so the second call must find the same row,
  // replace these three fields and return the first id.
  rec.Code = "code2";
  rec.Md5 = "bbb";
  rec.FuncName = "u_bbb";
  EXPECT_EQ(AddOrUpdateAppServerless(rec), first);
  auto rows = db_->Query("SELECT * FROM app_serverless");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Text("code"), "code2");
  EXPECT_EQ((*rows)[0].Text("func_name"), "u_bbb");
  EXPECT_EQ((*rows)[0].Text("md5"), "bbb");
}

VIREON_BOTH_DATABASES(ConfigTest);

}  // namespace
}  // namespace vireon::models
