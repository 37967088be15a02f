/*
 * Checks and decrypts what WeChat Work sends to a callback, both the echo text that verifies the
 * address and the posted messages. VerifyURL and DecryptMsg each obtain the encrypted text their
 * own way and meet in Open, which compares the signature, decrypts through cbcDecrypter, removes
 * the padding, splits the plain text and checks the receiver. The first step that fails ends the
 * call with a code for that step. The object's members are set at construction and only read by
 * the methods shown.
 */
#include "pkg/wxcrypt/work_crypt.h"

#include <algorithm>

#include "pkg/wxcrypt/wxcrypt.h"
#include "pkg/wxcrypt/xml.h"
#include "utils/crypto.h"

namespace vireon::wxcrypt {
namespace {

Opened Fail(int64_t code, std::string message) { return {"", NewCryptError(code, std::move(message))}; }

}  // namespace

CryptError NewCryptError(int64_t code, std::string message) { return CryptError{code, std::move(message)}; }

std::optional<CryptError> XmlProcessor::parse(std::string_view data, WXBizMsg4Recv* out) const {
  auto doc = ReadFlatXml(data);
  // Only XML that can't be read is an error at this point; out is left untouched then.
  if (!doc.ok()) return NewCryptError(kWorkParseXmlError, "xml to msg fail");
  out->Tousername = doc->Text("ToUserName");
  out->Encrypt = doc->Text("Encrypt");
  out->Agentid = doc->Text("AgentID");
  return std::nullopt;
}

std::optional<CryptError> XmlProcessor::serialize(const WXBizMsg4Send& msg, std::string* out) const {
  XmlElement root{"xml", "", false, {}};
  root.children = {{"Encrypt", msg.Encrypt, true, {}},
                   {"MsgSignature", msg.Signature, true, {}},
                   {"TimeStamp", msg.Timestamp, false, {}},
                   {"Nonce", msg.Nonce, true, {}}};
  *out = WriteXml(root);
  return std::nullopt;
}

// The key is handed out without its base64 padding, so "=" is put back: 43 characters plus one
// make 44, a multiple of four, which decodes to 32 bytes. It is decoded at each decryption, so a
// malformed key shows up there and not at construction.
WXBizMsgCrypt::WXBizMsgCrypt(std::string token, std::string_view encoding_aes_key, std::string receiver_id,
                             std::shared_ptr<const ProtocolProcessor> codec)
    : token_(std::move(token)),
      key_text_(std::string(encoding_aes_key) + "="),
      receiver_id_(std::move(receiver_id)),
      codec_(std::move(codec)) {}

std::string WXBizMsgCrypt::calSignature(std::string_view timestamp, std::string_view nonce,
                                        std::string_view data) const {
  return Signature({token_, timestamp, nonce, data});
}

// The returned text still carries its padding; Open checks and removes it.
Opened WXBizMsgCrypt::cbcDecrypter(std::string_view base64_text) const {
  auto key = utils::Base64Decode(key_text_);
  if (!key.ok()) return Fail(kWorkBase64Error, key.status().message());
  auto cipher = utils::Base64Decode(base64_text);
  if (!cipher.ok()) return Fail(kWorkBase64Error, cipher.status().message());
  // The vector is the key's first 16 bytes; a key shorter than that has no cipher either.
  if (key->size() < 16) return Fail(kWorkDecryptError, "crypto/aes: invalid key size " + std::to_string(key->size()));
  auto plain = CbcDecrypt(*key, std::string_view(*key).substr(0, 16), *cipher);
  if (!plain.ok()) return Fail(kWorkDecryptError, plain.fault->message);
  return {std::move(plain.value), std::nullopt};
}

Opened WXBizMsgCrypt::Open(std::string_view msg_signature, std::string_view timestamp, std::string_view nonce,
                           std::string_view encrypted) const {
  // Compared over the encrypted text exactly as given, before any decoding, so a text that wasn't
  // signed with the token never reaches the cipher.
  if (!SignatureEquals(calSignature(timestamp, nonce, encrypted), msg_signature))
    return Fail(kWorkSignatureError, "signature not equal");
  auto decrypted = cbcDecrypter(encrypted);
  if (!decrypted.ok()) return decrypted;
  const std::string& d = decrypted.value;
  // Has to precede the size check and d.back(): 0 is a multiple of every block size, and an empty
  // string has no last byte.
  if (d.empty()) return Fail(kWorkDecryptError, "pKCS7Unpadding error nil or zero");
  // The cipher works in 16-byte blocks but the padding in 32-byte ones, so 48 decrypted bytes are
  // whole cipher blocks and still refused here.
  if (d.size() % kPadBlock != 0) return Fail(kWorkDecryptError, "pKCS7Unpadding text not a multiple of the block size");
  // PKCS#7 to 32-byte blocks pads 1 to 32 bytes: 0 or more would be a forged or broken text.
  const auto pad = static_cast<unsigned char>(d.back());
  if (pad == 0 || pad > kPadBlock) return Fail(kWorkDecryptError, "pKCS7Unpadding invalid padding size");
  auto unpadded = Unpad(d, true);
  if (!unpadded.ok()) return Fail(kWorkDecryptError, unpadded.fault->message);
  auto parts = SplitPlain(unpadded.value);
  if (!parts.ok()) return Fail(kWorkIllegalBuffer, parts.fault->message);
  // An empty receiver_id_ switches the check off. Otherwise the receiver inside the decrypted text
  // must match it exactly.
  if (!receiver_id_.empty() && parts.value.receiver != receiver_id_)
    return Fail(kWorkReceiverError, "receiver_id is not equil");
  return {std::move(parts.value.message), std::nullopt};
}

Opened WXBizMsgCrypt::VerifyURL(std::string_view msg_signature, std::string_view timestamp, std::string_view nonce,
                                std::string_view echostr) const {
  std::string echo(echostr);
  // Query decoding turns "+" into a space, and base64 uses "+" but no spaces, so each space is
  // turned back. This must happen before Open, because the signature was made over the original
  // text.
  std::replace(echo.begin(), echo.end(), ' ', '+');
  return Open(msg_signature, timestamp, nonce, echo);
}

Opened WXBizMsgCrypt::DecryptMsg(std::string_view msg_signature, std::string_view timestamp, std::string_view nonce,
                                 std::string_view post_data) const {
  WXBizMsg4Recv envelope;
  if (auto err = codec_->parse(post_data, &envelope)) return {"", *err};
  // The signature covers the Encrypt text and not the envelope around it, so ToUserName and
  // AgentID are not vouched for by this check.
  return Open(msg_signature, timestamp, nonce, envelope.Encrypt);
}

}  // namespace vireon::wxcrypt
