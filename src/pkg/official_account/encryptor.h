#pragma once
// The Official Account's encrypted message mode: checks and opens the messages an account
// sends to its callback, and seals messages the same way. One Encryptor per account
// credential; immutable after NewEncryptor, so any number of tasks may use it at once.
//
// Codes: -40003 signature, -40005 appid, -40006 cipher while sealing, -40007 XML / cipher /
// sizes / padding while opening, -40010 base64, -40011 writing XML, -41003 plain text too
// short. Nothing is logged here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace vireon::official_account {

struct CryptError {
  int64_t ErrCode = 0;
  std::string ErrMsg;
};

// A result together with its CryptError, absent on success.
struct Crypted {
  std::string value;
  std::optional<CryptError> error;
  bool ok() const { return !error.has_value(); }
};

// The stateless AES routines of the scheme: CBC, PKCS#7 to 32-byte blocks, base64 text.
struct AES {
  static Crypted Encrypt(std::string_view plain, std::string_view key, std::string_view iv);
  static Crypted Decrypt(std::string_view base64_text, std::string_view key, std::string_view iv);
  static std::string PKCS7Padding(std::string_view data, std::size_t block_size);
  static Crypted PKCS7UnPadding(std::string_view data);
};

class Encryptor {
 public:
  // The EncodingAESKey is read as padded base64, else unpadded (the usual 43 characters); a
  // key of fewer than 16 bytes is refused, since its first 16 bytes are the vector.
  static Result<Encryptor> NewEncryptor(std::string appid, std::string token, std::string_view encoding_aes_key);

  const std::string& GetToken() const { return token_; }
  // SHA-1 of the four texts sorted, 40 lowercase hex digits; argument order does not matter.
  static std::string Signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                               std::string_view encrypted);

  // The sealed reply XML: Encrypt, MsgSignature and Nonce as character data, TimeStamp plain.
  // An empty nonce becomes 10 random characters, an empty timestamp the current Unix seconds.
  Crypted Encrypt(std::string_view message, std::string nonce, std::string timestamp) const;
  // Parses the envelope, checks the signature before anything is decrypted, opens the text
  // and checks that it was sealed for this account's appid.
  Crypted Decrypt(std::string_view xml, std::string_view msg_signature, std::string_view nonce,
                  std::string_view timestamp) const;
  // Opening only: no XML, no signature (the appid is still checked).
  Crypted DecryptContent(std::string_view encrypted) const;
  // The echo wrapped in an envelope and passed through Decrypt.
  Crypted VerifyUrl(std::string_view echo, std::string_view msg_signature, std::string_view nonce,
                    std::string_view timestamp) const;

 private:
  Encryptor(std::string appid, std::string token, std::string key)
      : appID_(std::move(appid)), token_(std::move(token)), aesKey_(std::move(key)) {}

  std::string appID_;
  std::string token_;
  std::string aesKey_;  // decoded; its first 16 bytes are the initialisation vector
  std::size_t blockSize_ = 32;
};

}  // namespace vireon::official_account
