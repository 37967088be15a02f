// A first start in an empty folder, as a new user makes it: what is merely absent (saved fast
// runs, the optional geolocation database) is no error, and the built-in "default telegram"
// credential's placeholder token is never sent to Telegram.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cmd/api_calls.h"
#include "cmd/server_process.h"
#include "fakes/fake_telegram.h"
#include "testing/eventually.h"

namespace vireon::cmd {
namespace {

constexpr const char* kRealToken = "901:first-token";

std::string ErrorLines(const std::string& log) {
  std::istringstream in(log);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("[ERROR]") != std::string::npos) out += line + "\n";
  return out;
}

TEST(FirstStart, LogsNoErrorAndAsksTelegramNothingForThePlaceholderToken) {
  testing::FakeTelegram telegram;
  telegram.AddBot(kRealToken, 901, "firstbot");
  telegram.Answer("deleteWebhook", [](const testing::BotCall&) { return testing::FakeTelegram::Reply{true, 0, ""}; });
  ServerProcess server(ServerProcess::Options{
      .conf = "ConsumerStartDelayMs = 0\nTelegramApiEndpoint = " + telegram.Url() + "\n", .via_link = true});
  ASSERT_TRUE(server.started()) << server.Output();
  EXPECT_NE(server.Output().find("no fast runs to load"), std::string::npos) << server.Output();
  EXPECT_NE(server.Output().find("no GeoLite2-City.mmdb at"), std::string::npos) << server.Output();

  // A bot of a user's own: once it has been asked for updates twice, the pass that asked first
  // has ended, and with it any poll of the built-in credential.
  ApiCalls api(server, "ann");
  ASSERT_GT(api.Credential("telegram", {{"access_token", kRealToken}, {"receive_message", "pull"}}), 0);
  ASSERT_TRUE(testing::Eventually([&] {
    int polls = 0;
    for (const auto& c : telegram.Calls("getUpdates")) polls += c.token == kRealToken;
    return polls >= 2;
  })) << server.Output();
  for (const auto& c : telegram.Calls()) EXPECT_NE(c.token, "your-bot-token") << c.method;
  EXPECT_EQ(ErrorLines(server.Output()), "");
}

}  // namespace
}  // namespace vireon::cmd
