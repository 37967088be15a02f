/*
 * Seals and opens callback messages with one account's appid, token and key. Sealing builds a
 * plain text that carries the appid, encrypts it, signs the result and writes the reply XML.
 * Opening runs the other way: VerifyUrl wraps its echo and calls Decrypt, which checks the
 * signature and calls DecryptContent, which deciphers, splits and compares the appid. Each step
 * stops at its first failure and hands back a Crypted with a code, while NewEncryptor reports a
 * bad key as a Status.
 */
#include "pkg/official_account/encryptor.h"

#include <chrono>

#include "pkg/wxcrypt/wxcrypt.h"
#include "pkg/wxcrypt/xml.h"
#include "utils/crypto.h"
#include "utils/time_source.h"

namespace vireon::official_account {
namespace {

constexpr int64_t kSignatureError = -40003;
constexpr int64_t kAppIdError = -40005;
constexpr int64_t kEncryptError = -40006;
constexpr int64_t kDecryptError = -40007;
constexpr int64_t kBase64Error = -40010;
constexpr int64_t kXmlWriteError = -40011;
constexpr int64_t kPlainError = -41003;

// The value is left empty and the error set, which is what makes ok() false.
Crypted Fail(int64_t code, std::string message) { return {"", CryptError{code, std::move(message)}}; }

// The key's first 16 bytes: NewEncryptor guarantees there are that many.
std::string_view Iv(std::string_view key) { return key.substr(0, 16); }

}  // namespace

Crypted AES::Encrypt(std::string_view plain, std::string_view key, std::string_view iv) {
  auto sealed = wxcrypt::Seal(key, iv, plain);
  if (!sealed.ok()) return Fail(kEncryptError, sealed.fault->message);
  return {std::move(sealed.value), std::nullopt};
}

// Undoes base64, then the cipher, then the padding. Bad base64 has its own code; cipher and
// padding faults share kDecryptError and differ by message only.
Crypted AES::Decrypt(std::string_view base64_text, std::string_view key, std::string_view iv) {
  auto bytes = utils::Base64Decode(base64_text);
  if (!bytes.ok()) return Fail(kBase64Error, bytes.status().message());
  auto plain = wxcrypt::CbcDecrypt(key, iv, *bytes);
  if (!plain.ok()) return Fail(kDecryptError, plain.fault->message);
  return PKCS7UnPadding(plain.value);
}

// By PKCS#7 with a block size of 32, 20 bytes gain 12 bytes of value 12, and 32 bytes gain a whole
// block of 32.
std::string AES::PKCS7Padding(std::string_view data, std::size_t block_size) { return wxcrypt::Pad(data, block_size); }

Crypted AES::PKCS7UnPadding(std::string_view data) {
  auto out = wxcrypt::Unpad(data, false);
  if (!out.ok()) return Fail(kDecryptError, out.fault->message);
  return {std::move(out.value), std::nullopt};
}

Result<Encryptor> Encryptor::NewEncryptor(std::string appid, std::string token, std::string_view encoding_aes_key) {
  std::string key;
  // 44 characters ending in '=' decode here. The usual 43 carry 258 bits, which is 32 bytes and 2
  // bits over, and are left to the unpadded reading; if that fails too, its message is the one
  // reported.
  if (auto padded = utils::Base64Decode(encoding_aes_key); padded.ok()) {
    key = std::move(*padded);
  } else {
    auto raw = wxcrypt::Base64DecodeUnpadded(encoding_aes_key);
    if (!raw.ok()) return Status::Error(raw.fault->message);
    key = std::move(raw.value);
  }
  // Iv relies on this: substr on a 10-byte key would quietly give a 10-byte vector.
  if (key.size() < 16) {
    return Status::Error("encoding_aes_key decodes to " + std::to_string(key.size()) +
                         " bytes; at least 16 are needed");
  }
  return Encryptor(std::move(appid), std::move(token), std::move(key));
}

std::string Encryptor::Signature(std::string_view token, std::string_view timestamp, std::string_view nonce,
                                 std::string_view encrypted) {
  return wxcrypt::Signature({token, timestamp, nonce, encrypted});
}

Crypted Encryptor::Encrypt(std::string_view message, std::string nonce, std::string timestamp) const {
  // The appid sealed in here is what DecryptContent later compares as the receiver.
  auto sealed = AES::Encrypt(wxcrypt::BuildPlain(message, appID_), aesKey_, Iv(aesKey_));
  if (!sealed.ok()) return sealed;
  // Both defaults are filled in before signing, so the signature covers the same timestamp and
  // nonce that the XML carries.
  if (timestamp.empty()) timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(utils::Now().time_since_epoch()).count());
  if (nonce.empty()) nonce = utils::GetRandomString(10);
  std::string signature = Signature(token_, timestamp, nonce, sealed.value);
  wxcrypt::XmlElement reply{"xml", "", false, {}};
  // The third field of each child marks character data; TimeStamp alone is written plain.
  reply.children = {{"Encrypt", sealed.value, true, {}},
                    {"MsgSignature", signature, true, {}},
                    {"TimeStamp", timestamp, false, {}},
                    {"Nonce", nonce, true, {}}};
  return {wxcrypt::WriteXml(reply), std::nullopt};
}

// The nonce comes before the timestamp here but after it in Signature. Since the texts are sorted,
// a mix-up would not show in the digest.
Crypted Encryptor::Decrypt(std::string_view xml, std::string_view msg_signature, std::string_view nonce,
                           std::string_view timestamp) const {
  auto envelope = wxcrypt::ReadFlatXml(xml);
  if (!envelope.ok()) return Fail(kDecryptError, envelope.status().message());
  const std::string encrypted = envelope->Text("Encrypt");
  // The signature covers the base64 text as received, so it is recomputed before any decoding,
  // with this account's own token.
  if (!wxcrypt::SignatureEquals(Signature(token_, timestamp, nonce, encrypted), msg_signature)) {
    return Fail(kSignatureError, "signature not equal");
  }
  return DecryptContent(encrypted);
}

Crypted Encryptor::DecryptContent(std::string_view encrypted) const {
  auto plain = AES::Decrypt(encrypted, aesKey_, Iv(aesKey_));
  if (!plain.ok()) return plain;
  // Splits the plain text into the message and the receiver's appid; a text that cannot be split
  // gives kPlainError.
  auto parts = wxcrypt::SplitPlain(plain.value);
  if (!parts.ok()) return Fail(kPlainError, parts.fault->message);
  // A message sealed for another account is not this account's, whatever its signature.
  if (parts.value.receiver != appID_) return Fail(kAppIdError, "appid is not equal");
  return {std::move(parts.value.message), std::nullopt};
}

Crypted Encryptor::VerifyUrl(std::string_view echo, std::string_view msg_signature, std::string_view nonce,
                             std::string_view timestamp) const {
  // With the envelope the echo passes the same signature and appid checks as a message, and the
  // value returned is its plain text.
  wxcrypt::XmlElement envelope{"xml", "", false, {{"Encrypt", std::string(echo), true, {}}}};
  return Decrypt(wxcrypt::WriteXml(envelope), msg_signature, nonce, timestamp);
}

}  // namespace vireon::official_account
