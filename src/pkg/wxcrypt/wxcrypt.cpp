/*
 * Packs a message into an encrypted callback text and takes a decrypted one apart. To receive, a
 * caller runs CbcDecrypt, Unpad and SplitPlain in that order, since the cipher's output still
 * carries its padding and the receiver id is simply whatever ends the text; to send, BuildPlain
 * and then Seal. The signature functions stand beside both paths and use no key. Nothing is kept
 * between calls, and a failure comes back as a fault beside an empty value, so ok() has to be
 * looked at first.
 */
#include "pkg/wxcrypt/wxcrypt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "utils/crypto.h"

namespace vireon::wxcrypt {
namespace {

constexpr std::size_t kAesBlock = 16;
constexpr std::size_t kRandomBytes = 16;
// 16 + 4 = 20: the offset at which the message starts, and the least a plain text can hold.
constexpr std::size_t kHeader = kRandomBytes + 4;

const EVP_CIPHER* CipherFor(std::size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

std::string KeySizeMessage(std::size_t n) { return "crypto/aes: invalid key size " + std::to_string(n); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

Outcome<std::string> RunCbc(std::string_view key, std::string_view iv, std::string_view in, bool encrypt) {
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return Outcome<std::string>::Failed(FaultKind::kCipherKey, KeySizeMessage(key.size()));
  // OpenSSL takes the IV as a bare pointer and reads 16 bytes from it, so a shorter one would be
  // read past its end.
  if (iv.size() != kAesBlock) return Outcome<std::string>::Failed(FaultKind::kCipherKey, "crypto/cipher: IV length must equal block size");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1) {
    return Outcome<std::string>::Failed(FaultKind::kCipherFailed, "crypto/aes: cipher set-up failed");
  }
  // OpenSSL would otherwise add and check its own padding to 16 bytes. These texts are padded to
  // 32, so a count such as 32 would be refused on decryption. With padding off, the final call
  // fails unless the input was whole blocks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One block more than the input, the most that an update call may write; the resize below cuts
  // it to the bytes produced.
  std::string out(in.size() + kAesBlock, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return Outcome<std::string>::Failed(FaultKind::kCipherFailed, "crypto/aes: cipher failed");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return {std::move(out), std::nullopt};
}

}  // namespace

std::string Signature(std::initializer_list<std::string_view> texts) {
  std::vector<std::string_view> sorted(texts);
  std::sort(sorted.begin(), sorted.end());
  std::string joined;
  for (auto t : sorted) joined += t;
  return utils::Sha1Hex(joined);
}

// The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from both
// texts.
bool SignatureEquals(std::string_view computed, std::string_view given) {
  return computed.size() == given.size() && CRYPTO_memcmp(computed.data(), given.data(), computed.size()) == 0;
}

// A remainder of 1 is refused because one character carries 6 bits, less than a byte. For a
// 43-character key, 43 % 4 = 3, so one "=" is added and the 44 characters decode to 32 bytes.
Outcome<std::string> Base64DecodeUnpadded(std::string_view text) {
  if (text.find('=') != std::string_view::npos || text.size() % 4 == 1) {
    return Outcome<std::string>::Failed(FaultKind::kBase64, "illegal base64 data");
  }
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  auto bytes = utils::Base64Decode(padded);
  if (!bytes.ok()) return Outcome<std::string>::Failed(FaultKind::kBase64, bytes.status().message());
  return {std::move(*bytes), std::nullopt};
}

std::string Pad(std::string_view data, std::size_t block) { return utils::PKCS7Padding(data, block); }

Outcome<std::string> Unpad(std::string_view data, bool whole_blocks) {
  if (data.empty()) return Outcome<std::string>::Failed(FaultKind::kPadEmpty, "pKCS7UnPadding error nil or zero");
  if (whole_blocks && data.size() % kPadBlock != 0) {
    return Outcome<std::string>::Failed(FaultKind::kPadBlocks, "pKCS7Unpadding text not a multiple of the block size");
  }
  // Unsigned, since a plain char may be negative from 0x80 up and would turn into a huge count.
  // With 64 bytes ending in 20, the first 44 are kept.
  auto n = static_cast<unsigned char>(data.back());
  if (n > data.size()) {
    return Outcome<std::string>::Failed(FaultKind::kPadCount, "pKCS7UnPadding pad count " + std::to_string(n) +
                                                                  " exceeds the " + std::to_string(data.size()) +
                                                                  " bytes");
  }
  return {std::string(data.substr(0, data.size() - n)), std::nullopt};
}

Outcome<std::string> CbcEncrypt(std::string_view key, std::string_view iv, std::string_view blocks) {
  return RunCbc(key, iv, blocks, true);
}

// The key is checked first, so a bad key is reported as such even when the text is short too.
// Empty input needs the size check: 0 is a multiple of 16 and would pass the next one.
Outcome<std::string> CbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher) {
  if (!CipherFor(key.size())) return Outcome<std::string>::Failed(FaultKind::kCipherKey, KeySizeMessage(key.size()));
  if (cipher.size() < kAesBlock) return Outcome<std::string>::Failed(FaultKind::kCipherShort, "encrypt_msg size is not valid");
  if (cipher.size() % kAesBlock != 0) {
    return Outcome<std::string>::Failed(FaultKind::kCipherBlocks, "encrypt_msg not a multiple of the block size");
  }
  return RunCbc(key, iv, cipher, false);
}

Outcome<std::string> Seal(std::string_view key, std::string_view iv, std::string_view plain) {
  auto sealed = CbcEncrypt(key, iv, Pad(plain, kPadBlock));
  if (!sealed.ok()) return sealed;
  return {utils::Base64Encode(sealed.value), std::nullopt};
}

std::string BuildPlain(std::string_view message, std::string_view receiver) {
  return BuildPlain(utils::GetRandomString(kRandomBytes), message, receiver);
}

// random16 has to be exactly 16 bytes, because SplitPlain looks for the length at bytes 16 to 19.
// A message of 300 bytes writes 00 00 01 2C there.
std::string BuildPlain(std::string_view random16, std::string_view message, std::string_view receiver) {
  const auto n = static_cast<uint32_t>(message.size());
  std::string out(random16);
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
  out += message;
  out += receiver;
  return out;
}

Outcome<Plain> SplitPlain(std::string_view plain) {
  if (plain.size() < kHeader) return Outcome<Plain>::Failed(FaultKind::kPlainShort1, "plain is to small 1");
  const auto* p = reinterpret_cast<const unsigned char*>(plain.data());
  const uint64_t n = (uint64_t{p[16]} << 24) | (uint64_t{p[17]} << 16) | (uint64_t{p[18]} << 8) | uint64_t{p[19]};
  // 64-bit sum of a 32-bit length and 20: it cannot wrap.
  if (kHeader + n > plain.size()) return Outcome<Plain>::Failed(FaultKind::kPlainShort2, "plain is to small 2");
  Plain out;
  out.random = std::string(plain.substr(0, kRandomBytes));
  out.message = std::string(plain.substr(kHeader, static_cast<std::size_t>(n)));
  // Starting at the very end is allowed and gives "", so a text without a receiver id still
  // splits.
  out.receiver = std::string(plain.substr(kHeader + static_cast<std::size_t>(n)));
  return {std::move(out), std::nullopt};
}

}  // namespace vireon::wxcrypt
