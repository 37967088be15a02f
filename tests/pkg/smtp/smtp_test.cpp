// Mail over SMTP against a fake server on loopback: the login mechanism chosen, TLS by
// STARTTLS or from the first byte with a certificate trusted through TrustedCaFile, no
// readable password outside TLS, the message's MIME form, and a server that never answers.
#include "pkg/smtp/smtp.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "env/settings.h"
#include "testing/fake_http.h"
#include "testing/fake_smtp.h"
#include "testing/temp_dir.h"

namespace vireon::smtp {
namespace {

using testing::FakeSmtpServer;

class SmtpTest : public ::testing::Test {
 protected:
  // To writes to a process-wide setting, so it is reset for the tests that follow.
  void TearDown() override { env::RunTimeCmdFlag = env::RunTimeCmdFlagRecord{}; }
  // Each call rewrites ca.pem with the certificate of the given server and makes it the trusted
  // one, so a test that wants other trust must set it after this call.
  Server To(const FakeSmtpServer& fake, const std::string& password = "smtp-secret") {
    const std::string ca = dir_.File("ca.pem");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // Send can read it.
    std::ofstream(ca) << fake.ca_pem();
    env::RunTimeCmdFlag.TrustedCaFile = ca;
    Server s;
    s.host = "127.0.0.1";
    s.port = fake.port();
    s.user = "sender@example.com";
    s.password = password;
    return s;
  }
  // The subject carries a line break and what looks like a header, to show that it can't add one.
  // The attachment has a zero byte inside, so its length of 10 is given.
  Mail Letter() {
    return Mail{"sender@example.com", "发件人", "ann@example.com", "Buy a laptop?\r\nBcc: x@y", "<p>hello</p>",
                {{"quote.pdf", std::string("%PDF\0bytes", 10)}}};
  }
  testing::TempDir dir_;
};

TEST_F(SmtpTest, LoginMechanismAndTls) {
  // The order in which the server offers mechanisms doesn't matter: CRAM-MD5 is taken before
  // PLAIN, and PLAIN before LOGIN. Without TLS only CRAM-MD5 is used, as it doesn't send the
  // password itself.
  struct Case {
    bool starttls, implicit;
    std::vector<std::string> offered;
    std::string mechanism;  // "" : the send fails
    bool tls;
  } cases[] = {
      {true, false, {"LOGIN", "PLAIN", "CRAM-MD5"}, "CRAM-MD5", true},
      {true, false, {"LOGIN", "PLAIN"}, "PLAIN", true},
      {true, false, {"LOGIN"}, "LOGIN", true},
      {false, true, {"PLAIN"}, "PLAIN", true},
      {false, false, {"CRAM-MD5", "PLAIN"}, "CRAM-MD5", false},
      {false, false, {"PLAIN", "LOGIN"}, "", false},
  };
  for (const Case& c : cases) {
    FakeSmtpServer fake({.starttls = c.starttls, .implicit_tls = c.implicit, .mechanisms = c.offered});
    Server s = To(fake);
    s.implicit_tls = c.implicit;
    Status st = Send(s, Letter());
    auto got = fake.messages();
    if (c.mechanism.empty()) {
      EXPECT_EQ(st.message(), "the SMTP server offers neither STARTTLS nor CRAM-MD5: the password is sent only over TLS");
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message() << " offered " << c.offered[0];
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mechanism, c.mechanism);
    EXPECT_EQ(got[0].tls, c.tls);
    EXPECT_EQ(got[0].from, "sender@example.com");
    EXPECT_EQ(got[0].to, std::vector<std::string>{"ann@example.com"});
  }
}

TEST_F(SmtpTest, WrongPasswordAndUntrustedCertificateFail) {
  FakeSmtpServer fake({});
  EXPECT_FALSE(Send(To(fake, "wrong"), Letter()).ok());
  // One refusal shows that the connection got as far as the login and that the password was tried
  // once.
  EXPECT_EQ(fake.refused_logins(), 1);
  Server s = To(fake);
  // The password is right this time, and the trusted file is swapped for that of a second server
  // after To has set it, so the certificate alone makes the send fail.
  env::RunTimeCmdFlag.TrustedCaFile = dir_.File("other.pem");
  std::ofstream(env::RunTimeCmdFlag.TrustedCaFile) << FakeSmtpServer({}).ca_pem();
  EXPECT_FALSE(Send(s, Letter()).ok());
  EXPECT_TRUE(fake.messages().empty());
}

TEST_F(SmtpTest, MessageForm) {
  FakeSmtpServer fake({});
  ASSERT_TRUE(Send(To(fake), Letter()).ok());
  auto parts = testing::ParseSmtpMessage(fake.messages().at(0).data);
  // The sender's name isn't ASCII, so it travels as the Base64 of its UTF-8 bytes in an encoded
  // word.
  EXPECT_EQ(parts.from_header, "=?UTF-8?B?5Y+R5Lu25Lq6?= <sender@example.com>");
  // The line break survives as part of the decoded subject, while the raw message has no line that
  // starts with "Bcc:".
  EXPECT_EQ(parts.subject, "Buy a laptop?\r\nBcc: x@y");
  EXPECT_EQ(fake.messages()[0].data.find("\r\nBcc:"), std::string::npos) << "the subject starts no header";
  EXPECT_EQ(parts.html, "<p>hello</p>");
  ASSERT_EQ(parts.attachments.size(), 1u);
  EXPECT_EQ(parts.attachments[0].first, "quote.pdf");
  EXPECT_EQ(parts.attachments[0].second, std::string("%PDF\0bytes", 10));

  Mail bad = Letter();
  // The line break in this address would end the command and start another recipient. The mail is
  // refused, and the server still has just the first message.
  bad.to = "ann@example.com>\r\nRCPT TO:<eve@example.com";
  EXPECT_EQ(Send(To(fake), bad).message().rfind("invalid mail address: ", 0), 0u);
  EXPECT_EQ(fake.messages().size(), 1u);
}

TEST_F(SmtpTest, ASilentServerTimesOut) {
  int port = 0;
  const int fd = testing::SilentLoopbackListener(&port);
  ASSERT_GE(fd, 0);
  Server s;
  s.host = "127.0.0.1";
  s.port = port;
  s.user = "sender@example.com";
  s.password = "p";
  s.send_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(s, Letter()).message(), "timeout");
  // The bound is ten times the timeout, which leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ::close(fd);
}

}  // namespace
}  // namespace vireon::smtp
