#pragma once
// WeChat Work's callback encryption, receiving half: the URL verification and the opening of
// callback POSTs, on the shared core (wxcrypt.h) with this scheme's codes. One WXBizMsgCrypt
// per request; nothing is shared, nothing is logged.
//
// Codes: -40001 signature, -40002 envelope, -40005 receiver, -40007 cipher / sizes / padding,
// -40008 plain text too short, -40010 base64 (and a reply envelope that cannot be written).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vireon::wxcrypt {

struct CryptError {
  int64_t ErrCode = 0;
  std::string ErrMsg;
};
CryptError NewCryptError(int64_t code, std::string message);

// A result with its CryptError, absent on success.
struct Opened {
  std::string value;
  std::optional<CryptError> error;
  bool ok() const { return !error.has_value(); }
};

// The received envelope; its root element may have any name.
struct WXBizMsg4Recv {
  std::string Tousername;
  std::string Encrypt;
  std::string Agentid;
};
// The reply envelope, root "xml".
struct WXBizMsg4Send {
  std::string Encrypt;
  std::string Signature;
  std::string Timestamp;
  std::string Nonce;
};

class ProtocolProcessor {
 public:
  virtual ~ProtocolProcessor() = default;
  virtual std::optional<CryptError> parse(std::string_view data, WXBizMsg4Recv* out) const = 0;
  virtual std::optional<CryptError> serialize(const WXBizMsg4Send& msg, std::string* out) const = 0;
};

// XML read without entities, DTDs or network, and within the core's size cap.
class XmlProcessor : public ProtocolProcessor {
 public:
  std::optional<CryptError> parse(std::string_view data, WXBizMsg4Recv* out) const override;
  std::optional<CryptError> serialize(const WXBizMsg4Send& msg, std::string* out) const override;
};

class WXBizMsgCrypt {
 public:
  // The key text is the EncodingAESKey with "=" appended; an empty receiver id accepts any.
  WXBizMsgCrypt(std::string token, std::string_view encoding_aes_key, std::string receiver_id,
                std::shared_ptr<const ProtocolProcessor> codec = std::make_shared<XmlProcessor>());

  // The echo text for the verification GET. Blanks in echostr are taken as the "+" that
  // form decoding turned into them: base64 holds no blanks.
  Opened VerifyURL(std::string_view msg_signature, std::string_view timestamp, std::string_view nonce,
                   std::string_view echostr) const;
  // The plain message XML of a callback POST.
  Opened DecryptMsg(std::string_view msg_signature, std::string_view timestamp, std::string_view nonce,
                    std::string_view post_data) const;

  // SHA-1 over the sorted four texts, 40 lowercase hex digits.
  std::string calSignature(std::string_view timestamp, std::string_view nonce, std::string_view data) const;

 private:
  Opened Open(std::string_view msg_signature, std::string_view timestamp, std::string_view nonce,
              std::string_view encrypted) const;
  Opened cbcDecrypter(std::string_view base64_text) const;

  std::string token_;
  std::string key_text_;
  std::string receiver_id_;
  std::shared_ptr<const ProtocolProcessor> codec_;
};

inline constexpr int64_t kWorkSignatureError = -40001;
inline constexpr int64_t kWorkParseXmlError = -40002;
inline constexpr int64_t kWorkReceiverError = -40005;
inline constexpr int64_t kWorkDecryptError = -40007;
inline constexpr int64_t kWorkIllegalBuffer = -40008;
inline constexpr int64_t kWorkBase64Error = -40010;

}  // namespace vireon::wxcrypt
