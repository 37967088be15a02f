// WeChat Work's callback crypto against texts sealed by the test sealer (OpenSSL straight from
// the scheme's layout, not the code under test), and its table of faults.

#include "pkg/wxcrypt/work_crypt.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/official_account_sealer.h"

namespace vireon::wxcrypt {
namespace {

using namespace vireon::testing;

// The signature covers the token, timestamp and nonce, so Sign and the calls under test must use
// these same values.
constexpr const char* kToken = "work-token";
constexpr const char* kCorp = "wwcorp123";
constexpr const char* kTs = "1700000000";
constexpr const char* kNonce = "n0nce";

// Signs the sealed text, not the message inside it. A test can therefore give any broken cipher
// text a right signature and reach the checks that come after it.
std::string Sign(const std::string& data) { return SealerSha1Hex({kToken, kTs, kNonce, data}); }

// The root name is a parameter because the reader must not depend on it; the encrypted text is the
// part that counts.
std::string Envelope(const std::string& root, const std::string& encrypt) {
  return "<" + root + "><ToUserName><![CDATA[" + kCorp + "]]></ToUserName><Encrypt><![CDATA[" + encrypt +
         "]]></Encrypt><AgentID><![CDATA[1000002]]></AgentID></" + root + ">";
}

WXBizMsgCrypt Crypt(const std::string& receiver = kCorp) { return WXBizMsgCrypt(kToken, kTestEncodingAesKey, receiver); }

TEST(WorkCrypt, VerifiesTheUrlAndOpensAPost) {
  // The sealed plain text is 16 filler bytes, a 4-byte length, the message and the receiver id.
  // The first argument therefore has to be exactly 16 characters long.
  const std::string echo = SealerEncrypt(TestAesKeyBytes(), SealerPlain("0123456789abcdef", "echo-1234", kCorp));
  auto opened = Crypt().VerifyURL(Sign(echo), kTs, kNonce, echo);
  // The streamed text is evaluated only when the assertion fails, so the error is not touched on
  // success.
  ASSERT_TRUE(opened.ok()) << opened.error->ErrMsg;
  EXPECT_EQ(opened.value, "echo-1234");

  const std::string msg = "<xml><ToUserName><![CDATA[wwcorp123]]></ToUserName><Event><![CDATA[kf_msg_or_event]]>"
                          "</Event><Token><![CDATA[sync-tok]]></Token><OpenKfId><![CDATA[wk1]]></OpenKfId></xml>";
  const std::string enc = SealerEncrypt(TestAesKeyBytes(), SealerPlain("abcdefghijklmnop", msg, kCorp));
  auto post = Crypt().DecryptMsg(Sign(enc), kTs, kNonce, Envelope("xml", enc));
  ASSERT_TRUE(post.ok()) << post.error->ErrMsg;
  EXPECT_EQ(post.value, msg);
  // Any root name will do, as long as it holds Encrypt.
  EXPECT_TRUE(Crypt().DecryptMsg(Sign(enc), kTs, kNonce, Envelope("envelope", enc)).ok());
  EXPECT_EQ(Crypt().calSignature(kTs, kNonce, enc), Sign(enc));
}

TEST(WorkCrypt, EchoWhosePlusSignsArrivedAsBlanks) {
  // Find a sealed echo that holds a "+", then hand it over as form decoding leaves it.
  std::string echo;
  // The same input always seals to the same text, so each round changes the message until the
  // base64 holds a plus sign. The limit of 200 keeps the loop finite, and the assertion after it
  // reports a search without success.
  for (int i = 0; i < 200 && echo.find('+') == std::string::npos; ++i)
    echo = SealerEncrypt(TestAesKeyBytes(), SealerPlain("0123456789abcdef", "echo-" + std::to_string(i), kCorp));
  ASSERT_NE(echo.find('+'), std::string::npos);
  std::string blanks = echo;
  std::replace(blanks.begin(), blanks.end(), '+', ' ');
  // The signature was made over the text with its plus signs, so the blanks must be turned back
  // before the signature is compared, not just before decoding.
  auto opened = Crypt().VerifyURL(Sign(echo), kTs, kNonce, blanks);
  ASSERT_TRUE(opened.ok()) << opened.error->ErrMsg;
  EXPECT_EQ(opened.value.rfind("echo-", 0), 0u);
}

TEST(WorkCrypt, Faults) {
  const std::string key = TestAesKeyBytes();
  const std::string good = SealerEncrypt(key, SealerPlain("0123456789abcdef", "hello", kCorp));
  // The same hex digits in capitals: the comparison is exact and does not fold case.
  std::string upper = Sign(good);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Builds 64 bytes with a chosen last byte, which is read as the padding length. The plain text
  // is 16 + 4 + 5 + 9 = 34 bytes, filled up with "x" and sealed without further padding. Lengths
  // from 1 to 32 are allowed, so 0, 33 and 64 are refused.
  auto pad_block = [&](unsigned char last) {
    std::string blocks = SealerPlain("0123456789abcdef", "hello", kCorp);
    blocks.resize(64, 'x');
    blocks.back() = static_cast<char>(last);
    return SealerEncryptRaw(key, blocks);
  };
  // One fault with its expected code. The last message text is left empty where only the code is
  // fixed.
  struct Case {
    std::string name;
    std::string encrypt;       // the Encrypt text
    std::string signature;     // "" = the right one
    std::string aes_key;       // "" = the test key
    std::string receiver = kCorp;
    int64_t code;
    std::string message;       // "" = any
  };
  // Padding works in blocks of 32, not AES's 16, so 16 or 48 bytes of 0x10 are refused though they
  // would be valid for 16-byte blocks. The 32-byte case loses 16 bytes of padding and has 16 left,
  // fewer than the 20 of the header. A length of 0xFFFFFFFF plus 20 would wrap to 19 in 32 bits,
  // so it must not pass the size check. The key must have 43 characters, so an added "=" is an
  // error.
  std::vector<Case> cases = {
      {"upper-case signature", good, upper, "", kCorp, -40001, "signature not equal"},
      {"44-character key", good, "", std::string(kTestEncodingAesKey) + "=", kCorp, -40010, ""},
      {"16 bytes", SealerEncryptRaw(key, std::string(16, '\x10')), "", "", kCorp, -40007,
       "pKCS7Unpadding text not a multiple of the block size"},
      {"48 bytes", SealerEncryptRaw(key, std::string(48, '\x10')), "", "", kCorp, -40007,
       "pKCS7Unpadding text not a multiple of the block size"},
      {"length 0xFFFFFFFF", SealerEncrypt(key, SealerPlain("0123456789abcdef", "hi", kCorp, 0xFFFFFFFFu)), "", "",
       kCorp, -40008, "plain is to small 2"},
      {"too short for the header", SealerEncryptRaw(key, std::string(31, 'a') + "\x10"), "", "", kCorp, -40008,
       "plain is to small 1"},
      {"empty receiver, one configured", SealerEncrypt(key, SealerPlain("0123456789abcdef", "hi", "")), "", "", kCorp,
       -40005, "receiver_id is not equil"},
      {"other receiver", SealerEncrypt(key, SealerPlain("0123456789abcdef", "hi", "wwother")), "", "", kCorp, -40005,
       "receiver_id is not equil"},
      {"pad byte 0", pad_block(0), "", "", kCorp, -40007, ""},
      {"pad byte 33", pad_block(33), "", "", kCorp, -40007, ""},
      {"pad byte 64", pad_block(64), "", "", kCorp, -40007, ""},
      {"cipher text not base64", "!!!notbase64", "", "", kCorp, -40010, ""},
      {"cipher text of 8 bytes", SealerBase64("12345678"), "", "", kCorp, -40007, "encrypt_msg size is not valid"},
      {"cipher text of 20 bytes", SealerBase64(std::string(20, 'z')), "", "", kCorp, -40007,
       "encrypt_msg not a multiple of the block size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WXBizMsgCrypt crypt(kToken, c.aes_key.empty() ? kTestEncodingAesKey : c.aes_key, c.receiver);
    const std::string sig = c.signature.empty() ? Sign(c.encrypt) : c.signature;
    // Each fault goes through both entry points, the URL check and the posted envelope, and must
    // give the same code and text in both.
    for (const auto& opened : {crypt.VerifyURL(sig, kTs, kNonce, c.encrypt),
                               crypt.DecryptMsg(sig, kTs, kNonce, Envelope("xml", c.encrypt))}) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error->ErrCode, c.code) << opened.error->ErrMsg;
      if (!c.message.empty()) {
        EXPECT_EQ(opened.error->ErrMsg, c.message);
      }
    }
  }
}

// The receiver is compared only when one is configured. The opposite case, an empty receiver in
// the message against a configured one, is refused with -40005 in the table above.
TEST(WorkCrypt, EmptyReceiverAcceptsAny) {
  const std::string enc = SealerEncrypt(TestAesKeyBytes(), SealerPlain("0123456789abcdef", "hi", ""));
  auto opened = Crypt("").VerifyURL(Sign(enc), kTs, kNonce, enc);
  ASSERT_TRUE(opened.ok()) << opened.error->ErrMsg;
  EXPECT_EQ(opened.value, "hi");
}

TEST(WorkCrypt, EnvelopesThatAreNotRead) {
  const std::string enc = SealerEncrypt(TestAesKeyBytes(), SealerPlain("0123456789abcdef", "hi", kCorp));
  // The bodies are plain text, XML that is never closed, the cipher text hidden behind a DTD
  // entity, and an Encrypt of 307200 characters. The signature does not fit the last one, yet the
  // code is -40002 and not -40001: the envelope is read before the signature is checked.
  for (const std::string& body :
       {std::string("not xml"), std::string("<xml><Encrypt>") + enc,
        "<!DOCTYPE xml [<!ENTITY e \"" + enc + "\">]><xml><Encrypt>&e;</Encrypt></xml>",
        "<xml><Encrypt>" + std::string(300 * 1024, 'A') + "</Encrypt></xml>"}) {
    auto opened = Crypt().DecryptMsg(Sign(enc), kTs, kNonce, body);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error->ErrCode, -40002);
    EXPECT_EQ(opened.error->ErrMsg, "xml to msg fail");
  }
}

TEST(WorkCrypt, SerializeWritesTheReplyEnvelope) {
  std::string out;
  // An empty optional means success, and the XML arrives through the pointer. The timestamp is the
  // one field written without CDATA.
  ASSERT_FALSE(XmlProcessor().serialize({"E", "S", "123", "N"}, &out).has_value());
  EXPECT_EQ(out,
            "<xml><Encrypt><![CDATA[E]]></Encrypt><MsgSignature><![CDATA[S]]></MsgSignature><TimeStamp>123"
            "</TimeStamp><Nonce><![CDATA[N]]></Nonce></xml>");
}

}  // namespace
}  // namespace vireon::wxcrypt
