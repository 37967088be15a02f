/*
 * Pins down the encryption, padding, digest, encoding and random helpers by fixed vectors, round
 * trips and malformed input. AES tests cover the plain form, whose IV is fixed by the key, and
 * SealTest covers the "v2:" form with a random IV, which OpenSecret accepts alongside the plain
 * one. Fixed vectors matter for stored data: a change that still round-trips could leave older
 * values unreadable.
 */
#include "utils/crypto.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>
#include <set>

namespace vireon::utils {
namespace {

const std::string kKey16 = "1234567890123456";

TEST(AesTest, MatchesOpenSslCommandLine) {
  // Produced by `openssl enc -aes-128-cbc` with the key as key and IV.
  EXPECT_EQ(*AesEncrypt(kKey16, ""), "BsV8no6a9yLYUT6rbu2PdA==");
  EXPECT_EQ(*AesEncrypt(kKey16, "hello"), "ObJtqr2cmwMlJ0UMlGo1GB==");
  EXPECT_EQ(*AesDecrypt(kKey16, "ObJtqr2cmwMlJ0UMlGo1GB=="), "hello");
}

TEST(AesTest, RoundTripsEveryKeySizeAndLength) {
  // The three keys are 16, 24 and 32 bytes, the sizes AES accepts.
  for (const std::string& key : {kKey16, kKey16 + "abcdefgh", kKey16 + kKey16}) {
    // 16 bytes hits an exact block boundary, and the last text holds a zero byte, so its length is
    // given explicitly to keep the literal from ending there.
    for (const std::string& plain :
         {std::string(), std::string("a"), std::string(16, 'x'), std::string(100, 'y'),
          std::string("h\xc3\xa9llo\0w", 8)}) {
      auto cipher = AesEncrypt(key, plain);
      ASSERT_TRUE(cipher.ok()) << key.size();
      // Padding adds at least one byte, so an exact block gains a whole extra one: 0 bytes become
      // 16, 16 become 32, 100 become 112.
      EXPECT_EQ(Base64Decode(*cipher)->size(), (plain.size() / 16 + 1) * 16);
      auto back = AesDecrypt(key, *cipher);
      ASSERT_TRUE(back.ok()) << back.status().message();
      EXPECT_EQ(*back, plain);
    }
  }
  EXPECT_EQ(AesEncrypt(kKey16, "")->size(), 24u);  // one block of padding
}

TEST(AesTest, RejectsBadKeySizes) {
  // Besides 0 and 8, the sizes sit just beside valid ones, so a key must be refused, not cut or
  // filled up to fit.
  for (std::size_t n : {0, 8, 15, 17, 31, 33}) {
    std::string key(n, 'k');
    EXPECT_FALSE(AesEncrypt(key, "x").ok()) << n;
    EXPECT_FALSE(AesDecrypt(key, "BsV8no6a9yLYUT6rbu2PdA==").ok()) << n;
  }
}

TEST(AesTest, DecryptFailsWithoutStopping) {
  // Well-formed Base64 whose content is not a whole number of 16-byte blocks, so it gets past
  // decoding and must fail at the length check.
  std::string fifteen = Base64Encode(std::string(15, 'a'));
  for (const std::string& cipher : std::vector<std::string>{"", "abc", "!!!!!!!!", "BsV8no6a9yLYUT6rbu2PdA=", fifteen}) {
    auto r = AesDecrypt(kKey16, cipher);
    EXPECT_FALSE(r.ok()) << cipher;
  }
}

// The first cipher block decrypts on its own (CBC with a fixed IV), which lets a test
// choose the last decrypted byte.
std::string FirstBlocks(const std::string& plain, std::size_t blocks) {
  // Cutting off later blocks drops the real padding, so the caller's own last byte is then read as
  // the padding length. A CBC block depends only on itself and the one before it, so the kept
  // blocks still decrypt unchanged.
  auto raw = *Base64Decode(*AesEncrypt(kKey16, plain));
  return Base64Encode(raw.substr(0, blocks * 16));
}

TEST(AesTest, PaddingValueRules) {
  // Last byte larger than the text: an error.
  EXPECT_FALSE(AesDecrypt(kKey16, FirstBlocks(std::string(15, 'a') + "\xff", 1)).ok());
  // Last byte 0 removes nothing.
  std::string zero = std::string(15, 'a') + std::string(1, '\0');
  EXPECT_EQ(*AesDecrypt(kKey16, FirstBlocks(zero, 1)), zero);
  // A value above 16 but within the text removes that many bytes.
  std::string twenty = std::string(31, 'b') + "\x14";
  // 0x14 is 20, so 32 decrypted bytes lose 20 and 12 remain, even though the value exceeds the
  // block size.
  EXPECT_EQ(*AesDecrypt(kKey16, FirstBlocks(twenty, 2)), std::string(12, 'b'));
}

// Sealed secrets: a random IV per value, so one secret never stores alike; the earlier form
// (the key as IV) still opens.
TEST(SealTest, EachSealDiffersAndBothFormsOpen) {
  for (std::string key : {kKey16, std::string(24, 'k'), std::string(32, 'k')}) {
    for (std::string plain :
         {std::string(), std::string("pw"), std::string(16, 'x'), std::string(50, 'y')}) {
      auto a = SealSecret(key, plain), b = SealSecret(key, plain);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_TRUE(IsSealedSecret(*a)) << *a;
      EXPECT_NE(*a, *b);
      EXPECT_EQ(*OpenSecret(key, *a), plain);
      EXPECT_EQ(*OpenSecret(key, *b), plain);
      // Output of plain AesEncrypt has no "v2:" prefix; OpenSecret must still read it with the key
      // as IV.
      EXPECT_EQ(*OpenSecret(key, *AesEncrypt(key, plain)), plain);
    }
  }
  EXPECT_EQ(*OpenSecret(kKey16, "ObJtqr2cmwMlJ0UMlGo1GB=="), "hello");
  EXPECT_FALSE(IsSealedSecret("ObJtqr2cmwMlJ0UMlGo1GB=="));
  auto sealed = *SealSecret(kKey16, "hello");
  // Decrypting with another key can by chance end in an acceptable padding byte, so success alone
  // is allowed and only getting the original text back fails the test.
  EXPECT_FALSE(OpenSecret(std::string(16, 'z'), sealed).ok() &&
               *OpenSecret(std::string(16, 'z'), sealed) == "hello");
  EXPECT_FALSE(OpenSecret(kKey16, "v2:").ok());
  EXPECT_FALSE(OpenSecret(kKey16, "v2:not base64!").ok());
  // Even an empty secret needs one cipher block of padding after its IV, so 16 bytes are too few.
  EXPECT_FALSE(OpenSecret(kKey16, "v2:" + Base64Encode(std::string(16, 'i'))).ok());  // an IV alone
  EXPECT_FALSE(OpenSecret("short", sealed).ok());
}

TEST(Pkcs7Test, PadAndUnpad) {
  EXPECT_EQ(PKCS7Padding("", 16), std::string(16, '\x10'));
  EXPECT_EQ(PKCS7Padding("abc", 8), "abc" + std::string(5, '\x05'));
  // A text that already fills its block gets a full block of padding, which keeps the last byte
  // readable as a count.
  EXPECT_EQ(PKCS7Padding(std::string(8, 'a'), 8), std::string(8, 'a') + std::string(8, '\x08'));
  EXPECT_EQ(PKCS7UnPadding("abc\x02\x02"), "abc");
  EXPECT_EQ(PKCS7UnPadding(std::string("ab\0", 3)), std::string("ab\0", 3));
  // 9 exceeds the 2 bytes present. Unlike AesDecrypt, which reports an error in this case, the
  // bare helper returns its input.
  EXPECT_EQ(PKCS7UnPadding("a\x09"), "a\x09");  // too large: unchanged
  EXPECT_EQ(PKCS7UnPadding(""), "");
}

TEST(DigestTest, KnownValues) {
  EXPECT_EQ(MD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(MD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

// The vectors of RFC 7914 (section 11), whose PBKDF2-HMAC-SHA256 keys are 64 bytes.
TEST(DigestTest, Pbkdf2Sha256KnownValues) {
  // 64 bytes are two SHA-256 outputs, so these vectors also cover how derived blocks are numbered
  // and joined.
  EXPECT_EQ(HexEncode(Pbkdf2Sha256("passwd", "salt", 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(HexEncode(Pbkdf2Sha256("Password", "NaCl", 80000, 64)),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xfb\xff", "+/8="}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    EXPECT_EQ(*Base64Decode(text), plain);
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), "foob");
  // Covers missing, surplus and misplaced padding, text after padding, a foreign character, the
  // URL alphabet's - and _, and a lone trailing character.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!AAA", "Zg==Zg==", "=Zg=", "Zm-_", "Zm9vY"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
}

TEST(RandomTest, UuidIsVersion4) {
  // The fixed 4 is the version digit, and the [89ab] digit carries the variant bits.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = UUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(RandomTest, RandomStringLengthAndAlphabet) {
  EXPECT_EQ(GetRandomString(0), "");
  EXPECT_EQ(GetRandomString(-3), "");
  EXPECT_EQ(GetRandomString(1).size(), 1u);
  // With 62 letters, 20,000 draws average about 322 each, so a letter missing by chance is
  // practically impossible.
  std::string s = GetRandomString(20000);
  ASSERT_EQ(s.size(), 20000u);
  std::set<char> letters(s.begin(), s.end());
  // Every one of the 62 letters shows up, and nothing else does.
  EXPECT_EQ(letters.size(), 62u);
  for (char c : letters) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(GetRandomString(32), GetRandomString(32));
}

}  // namespace
}  // namespace vireon::utils
