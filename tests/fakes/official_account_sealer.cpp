/*
 * Builds encrypted Official Account posts for tests in layers that call one another. SealPost has
 * SealerPlain lay out the message and SealerEncrypt pad it; SealerEncryptRaw then does the AES and
 * base64 steps, and the resulting text is signed and wrapped in XML. The functions share no state
 * beyond the constant test key, so a test can call one layer by itself, for instance to encrypt a
 * message with a wrong length field or wrong padding.
 */
#include "fakes/official_account_sealer.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <stdexcept>

namespace vireon::testing {

// 43 base64 characters of 6 bits give 258 bits: the 256 of an AES-256 key and two spare ones.
const char* const kTestEncodingAesKey = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFA";

std::string TestAesKeyBytes() {
  // EVP_DecodeBlock takes whole groups of four characters, so the "=" brings the 43 up to 44.
  std::string text = std::string(kTestEncodingAesKey) + "=";
  std::string out(text.size(), '\0');
  // 44 characters decode to 33 bytes, which fit in the 44 of out; a negative result means the text
  // is not base64.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("bad test key");
  out.resize(32);  // EVP_DecodeBlock counts the padding's zero byte
  return out;
}

std::string SealerBase64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 32 bytes need 4 * 11 + 1 = 45. The returned count leaves the NUL out,
  // so the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string SealerSha1Hex(std::vector<std::string> texts) {
  // Sorting makes the result independent of the order of the arguments; texts is a copy, so the
  // caller's list keeps its order.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string SealerPlain(const std::string& random16, const std::string& message, const std::string& appid,
                        std::optional<uint32_t> length) {
  // Without an override the field tells the truth. A message of 300 bytes (0x12c) gives the bytes
  // 00 00 01 2c.
  uint32_t n = length.value_or(static_cast<uint32_t>(message.size()));
  std::string out = random16;
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  return out + message + appid;
}

// The key must hold 32 bytes and blocks must be a multiple of 16 bytes long, since nothing here
// fills up a partial block.
std::string SealerEncryptRaw(const std::string& key, const std::string& blocks) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, k);  // IV: the key's first 16 bytes
  // Left on, OpenSSL's own padding would add another 16-byte block behind the one the caller has
  // already padded.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(blocks.size() + 32, '\0');
  int n = 0, tail = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(blocks.data()), static_cast<int>(blocks.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + tail));
  return SealerBase64(out);
}

std::string SealerEncrypt(const std::string& key, const std::string& plain) {
  // The pad is 1 to 32 bytes, each holding the count. 70 bytes get 26 and become 96; a length
  // already divisible by 32 gets a full 32 more, so there is a pad to remove in every case.
  size_t pad = 32 - plain.size() % 32;
  return SealerEncryptRaw(key, plain + std::string(pad, static_cast<char>(pad)));
}

std::string SealedPost::Query() const {
  // The values are joined without percent-encoding, so timestamp and nonce must be plain URL
  // characters.
  return "msg_signature=" + msg_signature + "&timestamp=" + timestamp + "&nonce=" + nonce;
}

SealedPost SealPost(const std::string& token, const std::string& appid, const std::string& message,
                    const std::string& timestamp, const std::string& nonce) {
  // The 16 leading characters are fixed, so equal arguments give an equal post.
  std::string cipher = SealerEncrypt(TestAesKeyBytes(), SealerPlain("0123456789abcdef", message, appid));
  SealedPost p;
  p.body = "<xml><ToUserName><![CDATA[" + appid + "]]></ToUserName><Encrypt><![CDATA[" + cipher +
           "]]></Encrypt></xml>";
  p.timestamp = timestamp;
  p.nonce = nonce;
  // The signature covers the base64 text exactly as it stands in Encrypt, not the ToUserName
  // around it.
  p.msg_signature = SealerSha1Hex({token, timestamp, nonce, cipher});
  return p;
}

std::string TextMessageXml(const std::string& to, const std::string& from, const std::string& content,
                           uint32_t create_time, int64_t msg_id) {
  // The texts go into CDATA unescaped, so none of them may contain "]]>".
  return "<xml><ToUserName><![CDATA[" + to + "]]></ToUserName><FromUserName><![CDATA[" + from +
         "]]></FromUserName><CreateTime>" + std::to_string(create_time) +
         "</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[" + content +
         "]]></Content><MsgId>" + std::to_string(msg_id) + "</MsgId></xml>";
}

}  // namespace vireon::testing
