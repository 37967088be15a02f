// The shared WeChat crypto core: what the Official Account scheme does not reach by itself
// (the whole-block check WeChat Work needs) and the XML that neither scheme may trust.

#include "pkg/wxcrypt/wxcrypt.h"

#include <gtest/gtest.h>

#include "pkg/wxcrypt/xml.h"

namespace vireon::wxcrypt {
namespace {

// Exercises the padding, plain-text framing, cipher, signature and XML helpers directly, with no
// state shared between tests. Inverse helpers such as Pad and Unpad or WriteXml and ReadFlatXml
// are run as pairs, so a format change on one side must be matched on the other. Malformed crypto
// input is mostly pinned to an exact FaultKind, which keeps the order of the checks fixed too.
TEST(WxCrypt, UnpadAndSplit) {
  // 16 and 48 bytes are no whole 32-byte blocks when the scheme asks for them.
  for (size_t n : {16u, 48u}) {
    // The last byte gives a valid pad count of 1, so only the whole-block flag decides the
    // outcome.
    auto r = Unpad(std::string(n, '\x01'), true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.fault->kind, FaultKind::kPadBlocks);
    EXPECT_TRUE(Unpad(std::string(n, '\x01'), false).ok());
  }
  EXPECT_EQ(Unpad("", false).fault->kind, FaultKind::kPadEmpty);
  // The count byte is 0x21, or 33: more than a 32-byte block and more than the 32 bytes present.
  EXPECT_EQ(Unpad(std::string(31, 'a') + "\x21", false).fault->kind, FaultKind::kPadCount);
  EXPECT_EQ(Unpad(Pad("abc"), true).value, "abc");

  auto parts = SplitPlain(BuildPlain("0123456789abcdef", "msg", ""));
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts.value.random, "0123456789abcdef");
  EXPECT_EQ(parts.value.message, "msg");
  EXPECT_EQ(parts.value.receiver, "");
  std::string huge = BuildPlain("0123456789abcdef", "", "corp");
  // Bytes 16 to 19 hold the message length, here 4294967295 if unsigned; adding the 20-byte header
  // in 32 bits would wrap to 19 and slip past a bounds check.
  huge[16] = huge[17] = huge[18] = huge[19] = '\xff';
  EXPECT_EQ(SplitPlain(huge).fault->kind, FaultKind::kPlainShort2);
  EXPECT_EQ(BuildPlain("m", "r").size(), 16u + 4 + 1 + 1);
  EXPECT_NE(BuildPlain("m", "r").substr(0, 16), BuildPlain("m", "r").substr(0, 16));
}

TEST(WxCrypt, SealOpenAndKeys) {
  const std::string key(32, 'k');
  auto sealed = Seal(key, key.substr(0, 16), "plain text");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(Seal(std::string(20, 'k'), key.substr(0, 16), "x").fault->kind, FaultKind::kCipherKey);
  EXPECT_EQ(CbcDecrypt(key, key.substr(0, 16), std::string(15, 'a')).fault->kind, FaultKind::kCipherShort);
  EXPECT_EQ(CbcDecrypt(key, key.substr(0, 16), std::string(33, 'a')).fault->kind, FaultKind::kCipherBlocks);
  EXPECT_EQ(Base64DecodeUnpadded("YWJj").value, "abc");
  EXPECT_EQ(Base64DecodeUnpadded("YWI").value, "ab");
  EXPECT_FALSE(Base64DecodeUnpadded("YWI=").ok());
  // The fifth character carries only 6 bits, too few for a byte, whereas the three of "YWI" hold
  // two whole bytes.
  EXPECT_FALSE(Base64DecodeUnpadded("YWJjZ").ok());
  EXPECT_TRUE(SignatureEquals(Signature({"b", "a"}), Signature({"a", "b"})));
  EXPECT_FALSE(SignatureEquals("abc", "abcd"));
}

TEST(WxCryptXml, ReadsFlatDocumentsWithoutTrustingThem) {
  auto doc = ReadFlatXml("<msg><A><![CDATA[x<y]]></A><B>1 &amp; 2</B><C/></msg>");
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  EXPECT_EQ(doc->root, "msg");
  EXPECT_EQ(doc->Text("A"), "x<y");
  EXPECT_EQ(doc->Text("B"), "1 & 2");
  EXPECT_EQ(doc->Text("C"), "");
  EXPECT_EQ(doc->Find("D"), nullptr);
  const char* refused[] = {
      "<xml><A>",
      R"(<!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;">]><x><A>&b;</A></x>)",
      R"(<!DOCTYPE x SYSTEM "http://127.0.0.1:1/x.dtd"><x><A>1</A></x>)",
      R"(<!DOCTYPE x [<!ENTITY f SYSTEM "file:///etc/passwd">]><x><A>&f;</A></x>)",
  };
  for (const char* d : refused) EXPECT_FALSE(ReadFlatXml(d).ok()) << d;
  // The text alone fills the limit, and the two tags put the document 7 bytes over.
  EXPECT_FALSE(ReadFlatXml("<x>" + std::string(kMaxXmlBytes, 'a') + "</x>").ok());
}

TEST(WxCryptXml, WritesEscapedTextAndCharacterData) {
  XmlElement x{"xml", "", false, {{"A", "<&'\">", false, {}}, {"B", "a]]>b", true, {}}, {"C", "", false, {{"D", "d", false, {}}}}}};
  const std::string text = WriteXml(x);
  // A "]]>" inside character data would end the section early, so it is split across two sections,
  // which the reader must join again.
  EXPECT_EQ(text, "<xml><A>&lt;&amp;&#39;&#34;&gt;</A><B><![CDATA[a]]]]><![CDATA[>b]]></B><C><D>d</D></C></xml>");
  auto back = ReadFlatXml(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Text("A"), "<&'\">");
  EXPECT_EQ(back->Text("B"), "a]]>b");
}

}  // namespace
}  // namespace vireon::wxcrypt
