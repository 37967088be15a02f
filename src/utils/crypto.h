#pragma once
// Symmetric encryption of stored texts, digests, encodings and random texts.
// Stateless: safe from any number of threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace vireon::utils {

// AES-CBC with a 16, 24 or 32 byte key whose first 16 bytes are also the IV; PKCS#7
// padding; the cipher text travels as standard base64 with "=" padding.
Result<std::string> AesEncrypt(std::string_view key, std::string_view plain);
// Fails (never aborts) on a bad key size, bad base64, a length that is not whole blocks,
// or a last byte larger than the decrypted text.
Result<std::string> AesDecrypt(std::string_view key, std::string_view cipher);
// The stored form of a secret: kSealedPrefix, then the standard base64 of a random 16-byte IV
// followed by the AES-CBC cipher text (PKCS#7): equal secrets never store alike.
inline constexpr std::string_view kSealedPrefix = "v2:";
Result<std::string> SealSecret(std::string_view key, std::string_view plain);
// Whether a stored text is in SealSecret's form (no base64 text of the earlier form holds ":").
bool IsSealedSecret(std::string_view stored);
// SealSecret's form, or the earlier one (AesEncrypt's, with the key as IV) of values stored
// before; fails on a wrong key size, bad base64, broken blocks or padding.
Result<std::string> OpenSecret(std::string_view key, std::string_view stored);
// DES in electronic code book mode, no padding: key of 8 bytes, data a multiple of 8 bytes.
// DES lives in OpenSSL's legacy provider, loaded on first use.
Result<std::string> DesEcb(std::string_view key, std::string_view data, bool encrypt);

// Appends 1..block_size bytes, each holding their count.
std::string PKCS7Padding(std::string_view data, std::size_t block_size);
// Drops as many trailing bytes as the last byte says. Input that is empty or whose last
// byte exceeds its length is answered unchanged.
std::string PKCS7UnPadding(std::string_view data);

// Lowercase hexadecimal digests.
std::string MD5(std::string_view data);
std::string Sha1Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
// The raw 32-byte HMAC-SHA256 of the data.
std::string HmacSha256(std::string_view key, std::string_view data);
// PBKDF2-HMAC-SHA256: length raw bytes of the key derived from the password and the salt.
std::string Pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, std::size_t length);

std::string HexEncode(std::string_view bytes);
// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Line breaks are skipped; anything else outside the alphabet or misplaced padding fails.
Result<std::string> Base64Decode(std::string_view text);

// Whether two secrets are equal, in a time that tells nothing of where they differ (nor of
// their lengths: their digests are compared).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Bytes from the operating system's cryptographic source; ends the process when it fails.
void RandomBytes(void* out, std::size_t n);
// A random version 4 UUID, lowercase, 8-4-4-4-12.
std::string UUID();
// n characters drawn uniformly from 0-9a-zA-Z; "" when n <= 0.
std::string GetRandomString(int64_t n);

}  // namespace vireon::utils
