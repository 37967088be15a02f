#pragma once
// The core both WeChat message-encryption schemes share (the Official Account's and WeChat
// Work's callbacks): SHA-1 signatures over sorted texts, AES-CBC with PKCS#7 padding to
// 32-byte blocks and base64 text, and the plain-text layout
//   16 random characters | message length, 4 bytes big-endian | message | receiver id.
// Each scheme decides the order of the steps, which faults it checks and the codes it
// answers: the core names a fault by its kind and a message, never by a code.
//
// Stateless: safe from any number of threads.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vireon::wxcrypt {

// What went wrong, for the scheme to map onto its own codes.
enum class FaultKind {
  kBase64,        // a text is not base64
  kCipherKey,     // no AES cipher for a key of that size
  kCipherShort,   // "encrypt_msg size is not valid": fewer than 16 bytes
  kCipherBlocks,  // "encrypt_msg not a multiple of the block size"
  kCipherFailed,  // the cipher itself failed
  kPadEmpty,      // nothing to un-pad
  kPadBlocks,     // the padded text is not whole 32-byte blocks (when asked for)
  kPadCount,      // the pad count exceeds the data
  kPlainShort1,   // "plain is to small 1": fewer than 20 bytes
  kPlainShort2,   // "plain is to small 2": fewer than 20 + L bytes
};

struct Fault {
  FaultKind kind;
  std::string message;
};

// A value, or the fault that stopped it.
template <class T>
struct Outcome {
  T value{};
  std::optional<Fault> fault;
  bool ok() const { return !fault.has_value(); }
  static Outcome Failed(FaultKind kind, std::string message) { return {T{}, Fault{kind, std::move(message)}}; }
};

inline constexpr std::size_t kPadBlock = 32;

// The texts sorted in ascending byte order, concatenated, SHA-1 as 40 lowercase hex digits.
std::string Signature(std::initializer_list<std::string_view> texts);
// Exact comparison (same case, same length) whose time does not depend on where the texts
// differ.
bool SignatureEquals(std::string_view computed, std::string_view given);

// Standard base64 without "=" padding (the 43-character EncodingAESKey form); a text that
// holds "=" or cannot be completed to whole groups fails.
Outcome<std::string> Base64DecodeUnpadded(std::string_view text);

// PKCS#7: 1 to block bytes, each holding their count.
std::string Pad(std::string_view data, std::size_t block = kPadBlock);
// Drops as many trailing bytes as the last byte says. Empty input and a count larger than the
// data are faults; with whole_blocks the input must also be a multiple of kPadBlock.
Outcome<std::string> Unpad(std::string_view data, bool whole_blocks);

// AES-CBC over whole 16-byte blocks, the key's size (16, 24, 32) choosing AES-128/192/256; no
// padding is added or removed here. iv: 16 bytes.
Outcome<std::string> CbcEncrypt(std::string_view key, std::string_view iv, std::string_view blocks);
// Refuses fewer than 16 bytes and a length that is not whole blocks before decrypting.
Outcome<std::string> CbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher);

// Pads to 32-byte blocks, encrypts and writes standard base64 with padding.
Outcome<std::string> Seal(std::string_view key, std::string_view iv, std::string_view plain);

// The layout's parts.
struct Plain {
  std::string random;    // bytes 0 to 15
  std::string message;   // the L bytes after the length
  std::string receiver;  // everything after the message
};
// 16 random characters of 0-9a-zA-Z from the cryptographic source, the length, the message
// and the receiver id.
std::string BuildPlain(std::string_view message, std::string_view receiver);
// The same with the random part given (for tests and for schemes that choose it).
std::string BuildPlain(std::string_view random16, std::string_view message, std::string_view receiver);
// Takes an un-padded plain text apart; 20 + L is computed without overflow.
Outcome<Plain> SplitPlain(std::string_view plain);

}  // namespace vireon::wxcrypt
