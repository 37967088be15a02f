#pragma once
// The provider's side of a TC3-HMAC-SHA256 signature, written out step by step from the
// request as a fake service received it: what its Authorization header must read.

#include <ctime>
#include <string>

#include "testing/fake_http.h"
#include "utils/crypto.h"

namespace vireon::testing {

inline std::string ExpectedTc3(const HttpRequest& r, const std::string& id, const std::string& key,
                               const std::string& service) {
  const std::string ts = r.headers.at("x-tc-timestamp");
  std::time_t t = std::stol(ts);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  const std::string canonical = "POST\n/\n\ncontent-type:" + r.headers.at("content-type") + "\nhost:" +
                                r.headers.at("host") + "\n\ncontent-type;host\n" + utils::Sha256Hex(r.body);
  const std::string scope = std::string(date) + "/" + service + "/tc3_request";
  const std::string to_sign = "TC3-HMAC-SHA256\n" + ts + "\n" + scope + "\n" + utils::Sha256Hex(canonical);
  std::string k = utils::HmacSha256("TC3" + key, date);
  k = utils::HmacSha256(k, service);
  k = utils::HmacSha256(k, "tc3_request");
  return "TC3-HMAC-SHA256 Credential=" + id + "/" + scope +
         ", SignedHeaders=content-type;host, Signature=" + utils::HexEncode(utils::HmacSha256(k, to_sign));
}

}  // namespace vireon::testing
