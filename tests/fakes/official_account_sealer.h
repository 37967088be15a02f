#pragma once
// Seals Official Account messages the way the platform does, written from the scheme's layout
// straight on OpenSSL (not on the server's code), so tests check the server against it:
//   plain = 16 random characters | length, 4 bytes big-endian | message | appid
//   cipher = AES-CBC (key: the decoded EncodingAESKey, IV: its first 16 bytes) of plain with
//            PKCS#7 padding to 32-byte blocks, as standard base64
//   signature = SHA-1 hex of token, timestamp, nonce and cipher, sorted and joined.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vireon::testing {

// A fixed 43-character EncodingAESKey and its 32 bytes.
extern const char* const kTestEncodingAesKey;
std::string TestAesKeyBytes();

std::string SealerBase64(const std::string& bytes);
std::string SealerSha1Hex(std::vector<std::string> texts);  // sorted, joined, hashed
// The plain layout; length overrides the 4-byte length field when given.
std::string SealerPlain(const std::string& random16, const std::string& message, const std::string& appid,
                        std::optional<uint32_t> length = std::nullopt);
// Padded to 32-byte blocks, encrypted, base64.
std::string SealerEncrypt(const std::string& key, const std::string& plain);
// Whole blocks encrypted as they are (no padding), base64: for faulty paddings.
std::string SealerEncryptRaw(const std::string& key, const std::string& blocks);

// One POST as the platform sends it.
struct SealedPost {
  std::string body;  // <xml><ToUserName>..</ToUserName><Encrypt>..</Encrypt></xml>
  std::string msg_signature, timestamp, nonce;
  // "msg_signature=..&timestamp=..&nonce=.."
  std::string Query() const;
};
SealedPost SealPost(const std::string& token, const std::string& appid, const std::string& message,
                    const std::string& timestamp = "1700000000", const std::string& nonce = "n0nce");

// The decrypted message XML of a text message.
std::string TextMessageXml(const std::string& to, const std::string& from, const std::string& content,
                           uint32_t create_time = 1700000000, int64_t msg_id = 42);

}  // namespace vireon::testing
