// The Official Account's message crypto against a sealer written straight on OpenSSL from the
// scheme's layout (tests/fakes/official_account_sealer.h), not on the code under test.

#include "pkg/official_account/encryptor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/official_account_sealer.h"
#include "pkg/wxcrypt/xml.h"
#include "utils/crypto.h"

namespace vireon::official_account {
namespace {

using namespace vireon::testing;

const std::string kAppId = "wx1234567890abcdef";
const std::string kToken = "t0ken";

// For keys that must be accepted; a test that expects a refusal calls NewEncryptor itself and
// looks at the status.
Encryptor Make(const std::string& key = kTestEncodingAesKey) {
  auto e = Encryptor::NewEncryptor(kAppId, kToken, key);
  EXPECT_TRUE(e.ok()) << e.status().message();
  return *e;
}

// The envelope of a cipher text and its correct signature.
struct Post {
  std::string xml, signature;
};
// The signature covers the token, timestamp, nonce and cipher text, not the XML around them. The
// timestamp and nonce are fixed, and a caller of Decrypt has to pass the same two for the
// signature to match.
Post Envelope(const std::string& cipher) {
  return {"<xml><ToUserName>x</ToUserName><Encrypt>" + cipher + "</Encrypt></xml>",
          SealerSha1Hex({kToken, "1700000000", "n0nce", cipher})};
}

TEST(Encryptor, OpensWhatThePlatformSealed) {
  // The Chinese text takes more bytes than characters, so a length counted in characters would cut
  // the message short; the markup must come back untouched.
  const std::string message = TextMessageXml("gh_1", "open-id", "你好 <b>&amp;");
  SealedPost p = SealPost(kToken, kAppId, message);
  auto plain = Make().Decrypt(p.body, p.msg_signature, p.nonce, p.timestamp);
  ASSERT_TRUE(plain.ok()) << plain.error->ErrMsg;
  EXPECT_EQ(plain.value, message);
  // A fixed vector: the sealer's cipher text for this plain text is known.
  const std::string cipher =
      SealerEncrypt(TestAesKeyBytes(), SealerPlain("0123456789abcdef", "hello", kAppId));
  // Comparing with the sealer's output pins the padding, the key and the IV, which is the key's
  // first 16 bytes. A round trip alone would pass even if Encrypt and Decrypt shared the same
  // mistake.
  EXPECT_EQ(AES::Encrypt(SealerPlain("0123456789abcdef", "hello", kAppId), TestAesKeyBytes(),
                         TestAesKeyBytes().substr(0, 16))
                .value,
            cipher);
  // DecryptContent takes the bare cipher text, with no envelope or signature, and returns the
  // message without its 16-byte prefix, length and appid.
  EXPECT_EQ(Make().DecryptContent(cipher).value, "hello");
}

TEST(Encryptor, RoundTripAndTheSealedLayout) {
  Encryptor e = Make();
  const std::string message(32, 'm');
  auto sealed = e.Encrypt(message, "nonce1", "1700000001");
  ASSERT_TRUE(sealed.ok());
  auto reply = wxcrypt::ReadFlatXml(sealed.value);
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->root, "xml");
  ASSERT_EQ(reply->fields.size(), 4u);
  EXPECT_EQ(reply->fields[0].first, "Encrypt");
  EXPECT_EQ(reply->fields[3].first, "Nonce");
  // The CDATA marker is looked for in the raw text because the XML reader returns only the content
  // inside it.
  EXPECT_NE(sealed.value.find("<Encrypt><![CDATA["), std::string::npos);
  EXPECT_NE(sealed.value.find("<TimeStamp>1700000001</TimeStamp>"), std::string::npos);
  EXPECT_EQ(reply->Text("MsgSignature"), SealerSha1Hex({kToken, "1700000001", "nonce1", reply->Text("Encrypt")}));
  // 16 + 4 + 32 + 18 bytes of appid = 70, padded to the next multiple of 32.
  auto bytes = utils::Base64Decode(reply->Text("Encrypt"));
  ASSERT_TRUE(bytes.ok());
  // The pad is 26 bytes here. Padding to the cipher's own 16-byte block would stop at 80, so the
  // size tells the two block sizes apart.
  EXPECT_EQ(bytes->size(), 96u);
  auto back = e.Decrypt(sealed.value, reply->Text("MsgSignature"), "nonce1", "1700000001");
  ASSERT_TRUE(back.ok()) << back.error->ErrMsg;
  EXPECT_EQ(back.value, message);

  // Empty nonce and timestamp are filled in, and the signature covers them.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto filled = wxcrypt::ReadFlatXml(e.Encrypt("x", "", "").value);
  ASSERT_TRUE(filled.ok());
  // The generated nonce has 10 characters. It and the timestamp are read back from the reply, as
  // the caller never passed them and the receiver needs both to check the signature.
  EXPECT_EQ(filled->Text("Nonce").size(), 10u);
  // The clock was read before sealing, so a difference of up to two seconds is allowed for a
  // second turning over in between.
  EXPECT_LE(std::abs(std::stoll(filled->Text("TimeStamp")) - before), 2);
  EXPECT_EQ(filled->Text("MsgSignature"),
            SealerSha1Hex({kToken, filled->Text("TimeStamp"), filled->Text("Nonce"), filled->Text("Encrypt")}));
}

TEST(Encryptor, VerifyUrlOpensTheEcho) {
  const std::string echo = SealerEncrypt(TestAesKeyBytes(), SealerPlain("0123456789abcdef", "echo-123", kAppId));
  // The echo is cipher text alone, without an XML envelope, but it is signed over the same four
  // parts as a message.
  auto opened = Make().VerifyUrl(echo, SealerSha1Hex({kToken, "1", "2", echo}), "2", "1");
  ASSERT_TRUE(opened.ok()) << opened.error->ErrMsg;
  EXPECT_EQ(opened.value, "echo-123");
}

// Each case breaks one stage of Decrypt and expects that stage's code. The wrong signature over
// invalid base64 must answer -40003, which shows that the signature is checked before anything is
// decoded.
TEST(Encryptor, Faults) {
  const std::string key = TestAesKeyBytes();
  const std::string good = SealerEncrypt(key, SealerPlain("0123456789abcdef", "hello", kAppId));
  std::string upper = Envelope(good).signature;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The sizes are picked around the limits. 15 bytes is less than one AES block and 33 is one more
  // than two blocks. A plain text needs 16 + 4 = 20 bytes before its message. The pad count 0x40
  // claims 64 bytes out of 32. For the largest length, 0xffffffff + 20 would wrap to 19 in 32 bits
  // and pass a naive bounds check. The entity case is signed over "abc", the expanded text, so its
  // refusal does not come from the signature.
  struct Case {
    std::string name, xml, signature;
    int64_t code;
    std::string message;  // "" : not compared
  } cases[] = {
      {"upper-case signature", Envelope(good).xml, upper, -40003, "signature not equal"},
      {"wrong signature over invalid base64", Envelope("%%%").xml, std::string(40, '0'), -40003,
       "signature not equal"},
      {"invalid base64", Envelope("%%%").xml, Envelope("%%%").signature, -40010, ""},
      {"15 bytes", Envelope(SealerBase64(std::string(15, 'a'))).xml, Envelope(SealerBase64(std::string(15, 'a'))).signature,
       -40007, "encrypt_msg size is not valid"},
      {"33 bytes", Envelope(SealerBase64(std::string(33, 'a'))).xml, Envelope(SealerBase64(std::string(33, 'a'))).signature,
       -40007, "encrypt_msg not a multiple of the block size"},
      {"oversized length", Envelope(SealerEncrypt(key, SealerPlain("0123456789abcdef", "hi", kAppId, 1000))).xml,
       Envelope(SealerEncrypt(key, SealerPlain("0123456789abcdef", "hi", kAppId, 1000))).signature, -41003,
       "plain is to small 2"},
      {"largest length", Envelope(SealerEncrypt(key, SealerPlain("0123456789abcdef", "hi", kAppId, 0xffffffffu))).xml,
       Envelope(SealerEncrypt(key, SealerPlain("0123456789abcdef", "hi", kAppId, 0xffffffffu))).signature, -41003,
       "plain is to small 2"},
      {"shorter than 20", Envelope(SealerEncrypt(key, "0123456789")).xml,
       Envelope(SealerEncrypt(key, "0123456789")).signature, -41003, "plain is to small 1"},
      {"pad count beyond the data", Envelope(SealerEncryptRaw(key, std::string(31, 'a') + "\x40")).xml,
       Envelope(SealerEncryptRaw(key, std::string(31, 'a') + "\x40")).signature, -40007, ""},
      {"sealed for another appid", Envelope(SealerEncrypt(key, SealerPlain("0123456789abcdef", "hi", "wxother"))).xml,
       Envelope(SealerEncrypt(key, SealerPlain("0123456789abcdef", "hi", "wxother"))).signature, -40005, ""},
      {"not XML", "<xml><Encrypt>", Envelope("").signature, -40007, ""},
      {"an entity", R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY e "abc">]><xml><Encrypt>&e;</Encrypt></xml>)",
       Envelope("abc").signature, -40007, ""},
  };
  Encryptor e = Make();
  for (const auto& c : cases) {
    // The nonce and timestamp are the ones Envelope signed; with others, the cases that test later
    // stages would end at the signature check.
    auto r = e.Decrypt(c.xml, c.signature, "n0nce", "1700000000");
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error->ErrCode, c.code) << c.name << ": " << r.error->ErrMsg;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error->ErrMsg, c.message) << c.name;
    }
  }
  // Empty input has no last byte to read the pad count from, so it has to be refused before that
  // read.
  EXPECT_EQ(AES::PKCS7UnPadding("").error->ErrMsg, "pKCS7UnPadding error nil or zero");
  // Input that already fills a block gets a whole extra one, 32 bytes of value 0x20, so that
  // unpadding finds a count to remove whatever the length was.
  EXPECT_EQ(AES::PKCS7Padding(std::string(32, 'x'), 32), std::string(32, 'x') + std::string(32, '\x20'));
}

TEST(Encryptor, Keys) {
  // 43 characters decode unpadded, 44 padded; both give the same 32 bytes.
  const std::string padded = std::string(kTestEncodingAesKey) + "=";
  const std::string cipher = SealerEncrypt(TestAesKeyBytes(), SealerPlain("0123456789abcdef", "k", kAppId));
  EXPECT_EQ(Make(kTestEncodingAesKey).DecryptContent(cipher).value, "k");
  EXPECT_EQ(Make(padded).DecryptContent(cipher).value, "k");
  // 15 bytes encode to 20 base64 characters with no padding, so the text itself is valid and only
  // the decoded length is refused. At least 16 bytes are needed because the IV is cut from the
  // front of the key.
  auto short_key = Encryptor::NewEncryptor(kAppId, kToken, SealerBase64(std::string(15, 'k')));
  ASSERT_FALSE(short_key.ok());
  EXPECT_EQ(short_key.status().message(), "encoding_aes_key decodes to 15 bytes; at least 16 are needed");
  EXPECT_FALSE(Encryptor::NewEncryptor(kAppId, kToken, "not base64!").ok());
  EXPECT_EQ(Make().GetToken(), kToken);
  // Reversed parts give the same signature, so their order does not matter to a caller. It also
  // means that a swapped nonce and timestamp would not show up as a signature mismatch.
  EXPECT_EQ(Encryptor::Signature("a", "b", "c", "d"), Encryptor::Signature("d", "c", "b", "a"));
}

}  // namespace
}  // namespace vireon::official_account
