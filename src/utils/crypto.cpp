/*
 * Encrypts and decrypts stored texts with AES-CBC and also supplies DES-ECB, digests, HMAC, key
 * derivation, hex and base64 coding and random texts on top of OpenSSL's EVP layer. On the AES
 * side the text is padded here, run through one shared CBC routine and then base64-coded;
 * decryption goes the opposite way and checks the size before the cipher and the padding after it.
 * A prefix on the stored text decides whether the IV is read from the data or taken from the key.
 * Failures of the ciphers and of base64 decoding come back as a Status, whereas a failing random
 * source goes to log::Fatal.
 */
#include "utils/crypto.h"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include "utils/logger.h"

namespace vireon::utils {

namespace {

// The AES block size in bytes, which is also the length of a CBC IV. Padding, the IV and the
// length checks below all depend on it.
constexpr std::size_t kBlock = 16;
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The key length alone picks the AES variant. The returned objects belong to OpenSSL and are not
// freed; nullptr marks an unsupported length, which callers turn into KeySizeError.
const EVP_CIPHER* CipherForKey(std::size_t key_size) {
  switch (key_size) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

Status KeySizeError(std::size_t size) {
  return Status::Error("crypto/aes: invalid key size " + std::to_string(size));
}

// Lets a unique_ptr release the context on every return path, the early error returns included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs whole blocks through the cipher; padding is handled by the callers. iv: 16 bytes, or
// empty for the key's first 16 bytes (the earlier stored form).
Result<std::string> RunCbc(std::string_view key, std::string_view in, bool encrypt,
                           std::string_view iv = {}) {
  const EVP_CIPHER* cipher = CipherForKey(key.size());
  // Must come before the key is used as IV: an accepted key has at least 16 bytes, so the cipher
  // can read a full IV from its start.
  if (!cipher) return KeySizeError(key.size());
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = iv.empty() ? k : reinterpret_cast<const unsigned char*>(iv.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1) {
    return Status::Error("crypto/aes: cipher set-up failed");
  }
  // With OpenSSL's own padding left on, encryption would append a second padding and decryption
  // would strip it before the callers could check it. With it off, the final call fails unless the
  // input was whole blocks.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One block of headroom for the cipher calls; the resize below cuts the text to the bytes really
  // written.
  std::string out(in.size() + kBlock, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return Status::Error("crypto/aes: cipher failed");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), buf.data(), &len, md, nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), len));
}

// The position in the alphabet is the 6-bit value: 'A' gives 0 and '/' gives 63. '=' is not in the
// alphabet and gives -1, so Base64Decode has to treat it separately.
int Base64Value(char c) {
  auto pos = kBase64.find(c);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

std::string PKCS7Padding(std::string_view data, std::size_t block_size) {
  // Never 0: 5 bytes in blocks of 16 get 11 more, and 16 bytes get a full extra block, so the last
  // byte can always be read as a count. block_size must be 1 to 255, since it is a divisor and the
  // count has to fit in one byte.
  std::size_t pad = block_size - data.size() % block_size;
  std::string out(data);
  out.append(pad, static_cast<char>(pad));
  return out;
}

std::string PKCS7UnPadding(std::string_view data) {
  if (data.empty()) return std::string();
  auto pad = static_cast<unsigned char>(data.back());
  if (pad > data.size()) return std::string(data);
  return std::string(data.substr(0, data.size() - pad));
}

// Since padding always adds something, even an empty text yields one cipher block. A 16-byte text
// becomes 32 cipher bytes and 44 base64 characters.
Result<std::string> AesEncrypt(std::string_view key, std::string_view plain) {
  auto cipher = RunCbc(key, PKCS7Padding(plain, kBlock), true);
  if (!cipher.ok()) return cipher.status();
  return Base64Encode(*cipher);
}

Result<std::string> DesEcb(std::string_view key, std::string_view data, bool encrypt) {
  if (key.size() != 8) return Status::Error("des: the key must be 8 bytes");
  if (data.size() % 8 != 0) return Status::Error("des: data is not a multiple of 8 bytes");
  // The default provider stays available beside the legacy one.
  static const bool loaded = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
                             OSSL_PROVIDER_load(nullptr, "default") != nullptr;
  if (!loaded) return Status::Error("des: the legacy provider is not available");
  // Has to follow the loading of the providers, where the fetch looks for the algorithm. Unlike
  // the EVP_aes_* objects, a fetched cipher is owned by the caller, hence the guard below.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  if (cipher == nullptr) return Status::Error("des: no DES-ECB cipher");
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher_guard(cipher, EVP_CIPHER_free);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) return Status::Error("des: no context");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The null argument after the key is the IV: ECB chains nothing between blocks and takes none.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, k, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    return Status::Error("des: init failed");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + 8, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return Status::Error("des: failed");
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

Result<std::string> AesDecrypt(std::string_view key, std::string_view cipher) {
  if (!CipherForKey(key.size())) return KeySizeError(key.size());
  auto bytes = Base64Decode(cipher);
  if (!bytes.ok()) return bytes.status();
  // Rejecting empty input here also guarantees that the decrypted text has a last byte for the
  // padding check to read.
  if (bytes->empty() || bytes->size() % kBlock != 0) {
    return Status::Error("crypto/cipher: input not full blocks");
  }
  auto plain = RunCbc(key, *bytes, false);
  if (!plain.ok()) return plain.status();
  // PKCS7UnPadding would hand such a text back unchanged, so the case is turned into an error
  // before it is called.
  if (static_cast<unsigned char>(plain->back()) > plain->size()) {
    return Status::Error("crypto/aes: invalid padding");
  }
  return PKCS7UnPadding(*plain);
}

Result<std::string> SealSecret(std::string_view key, std::string_view plain) {
  std::string iv(kBlock, '\0');
  RandomBytes(iv.data(), iv.size());
  auto cipher = RunCbc(key, PKCS7Padding(plain, kBlock), true, iv);
  if (!cipher.ok()) return cipher.status();
  // The IV travels in front of the cipher text because decryption needs it, and it need not be
  // secret. A 5-byte secret gives 16 + 16 bytes, which is 44 base64 characters after the prefix.
  return std::string(kSealedPrefix) + Base64Encode(iv + *cipher);
}

bool IsSealedSecret(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

Result<std::string> OpenSecret(std::string_view key, std::string_view stored) {
  if (!IsSealedSecret(stored)) return AesDecrypt(key, stored);
  if (!CipherForKey(key.size())) return KeySizeError(key.size());
  auto bytes = Base64Decode(stored.substr(kSealedPrefix.size()));
  if (!bytes.ok()) return bytes.status();
  // Two blocks are the least a sealed text can hold: the IV and one cipher block, which padding
  // produces even for an empty secret.
  if (bytes->size() < 2 * kBlock || bytes->size() % kBlock != 0) {
    return Status::Error("crypto/cipher: input not full blocks");
  }
  const std::string_view all(*bytes);
  auto plain = RunCbc(key, all.substr(kBlock), false, all.substr(0, kBlock));
  if (!plain.ok()) return plain.status();
  const auto pad = static_cast<unsigned char>(plain->back());
  // The range test comes first so that size() - pad cannot wrap around. The search then starts at
  // the first padding byte: for a 16-byte block ending in 03 03 03 it checks from position 13, and
  // 13 bytes of text remain.
  if (pad == 0 || pad > kBlock ||
      plain->find_first_not_of(static_cast<char>(pad), plain->size() - pad) != std::string::npos) {
    return Status::Error("crypto/aes: invalid padding");
  }
  plain->resize(plain->size() - pad);
  return std::move(*plain);
}

std::string MD5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Sha1Hex(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Sha256Hex(std::string_view data) { return Digest(EVP_sha256(), data); }

std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    // Only an impossible argument fails; an empty key never matches a stored one.
    return std::string();
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> buf{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), buf.data(), &len);
  return std::string(reinterpret_cast<const char*>(buf.data()), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Digests of one length, compared without an early exit.
  static constexpr std::string_view kKey = "vireon constant-time compare";
  std::string da = HmacSha256(kKey, a);
  std::string db = HmacSha256(kKey, b);
  // Both digests are 32 bytes whatever the inputs' lengths, so da.size() is a valid length for
  // either buffer.
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Reading the bytes as unsigned keeps c >> 4 within 0..15; a negative char would index outside
  // the digits.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      // Bytes missing from the last group count as zero, so v always holds 24 bits.
      v = (v << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // n input bytes fill n + 1 letters and '=' takes the rest: the single byte "M" (0x4D) makes
      // v 0x4D0000, whose 6-bit parts start 19, 16, giving "TQ==".
      out.push_back(j <= n ? kBase64[(v >> (18 - 6 * j)) & 63] : '=');
    }
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  auto bad = [] { return Status::Error("illegal base64 data"); };
  // Tested after the line breaks are gone, so wrapped text is measured by its real characters.
  // Empty text passes and decodes to an empty string.
  if (chars.size() % 4 != 0) return bad();
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (std::size_t i = 0; i < chars.size(); i += 4) {
    bool last = i + 4 == chars.size();
    int pad = 0;
    uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = chars[i + j];
      int d = Base64Value(c);
      // '=' counts only in the last two places of the last group, and once one is seen no letter
      // may follow: "TQ=A" and "T===" both fail.
      if (c == '=' && last && j >= 2) {
        ++pad;
        d = 0;
      } else if (d < 0 || pad > 0) {
        return bad();
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Each '=' takes one byte off the group's three: "TQ==" has pad 2 and yields only the top
    // byte, 0x4D.
    for (int j = 0; j < 3 - pad; ++j) out.push_back(static_cast<char>((v >> (16 - 8 * j)) & 255));
  }
  return out;
}

void RandomBytes(void* out, std::size_t n) {
  if (n > 0 && RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) != 1) {
    log::Fatal("the random source failed");
  }
}

std::string UUID() {
  std::array<unsigned char, 16> b{};
  RandomBytes(b.data(), b.size());
  // The high half of byte 6 becomes the version digit 4, and the top two bits of byte 8 become 10,
  // so the fourth group starts with 8, 9, a or b. For instance, 0xff turns into 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string hex = HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string GetRandomString(int64_t n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  // Bytes of 248 and above are dropped so every letter is equally likely (248 = 4 * 62).
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::array<unsigned char, 64> buf{};
  // One buffer may not be enough, as some bytes are dropped and n may exceed 64, so it is refilled
  // until the text is full; leftover bytes are discarded.
  while (out.size() < static_cast<std::size_t>(n)) {
    RandomBytes(buf.data(), buf.size());
    for (unsigned char c : buf) {
      // Without this, 248 to 255 would wrap to the first eight characters, giving them five
      // chances in 256 where the others have four.
      if (c >= kLimit) continue;
      out.push_back(kAlphabet[c % kAlphabet.size()]);
      if (out.size() == static_cast<std::size_t>(n)) break;
    }
  }
  return out;
}

}  // namespace vireon::utils
