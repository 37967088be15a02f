/*
 * Points the process-wide Telegram endpoint at the fake service, registers the bot there and
 * stores its credential, whose id tests read from cred_. Derived classes choose token, bot id and
 * name, and must call this SetUp before building nodes.
 */
#pragma once
// A real store holding one Telegram credential of alice's, whose bot the fake Bot API knows.

#include <cstdint>
#include <string>

#include "apps/logic/node_fixture.h"
#include "env/settings.h"
#include "fakes/fake_telegram.h"
#include "utils/thread_group.h"

namespace vireon::apps::testing {

class TelegramStoreTest : public StoreTest {
 protected:
  TelegramStoreTest(std::string token, int64_t bot_id, std::string bot_name)
      : token_(std::move(token)), bot_id_(bot_id), bot_name_(std::move(bot_name)) {}
  void SetUp() override {
    StoreTest::SetUp();
    env::RunTimeCmdFlag.TelegramApiEndpoint = fake_.Url();
    fake_.AddBot(token_, bot_id_, bot_name_);
    cred_ = AddCredential("alice", "telegram",
                          Json{{"access_token", token_}, {"receive_message", "pull"}}.dump());
    utils::Background().WaitIdle();
  }
  void TearDown() override {
    // Background work may still use the endpoint and the store, so it must end before either goes
    // away.
    utils::Background().WaitIdle();
    env::RunTimeCmdFlag = {};
    StoreTest::TearDown();
  }

  vireon::testing::FakeTelegram fake_;
  int64_t cred_ = 0;

 private:
  std::string token_;
  int64_t bot_id_;
  std::string bot_name_;
};

}  // namespace vireon::apps::testing
