/*
 * Checks how requests to Tencent Cloud are signed and how its answers are read. A fixed input must
 * give a known Authorization value, a whole request must give the right header list, and JSON
 * answers must become either a value or an error status. The header tests read the list by index,
 * so its order is part of what they hold in place.
 */
#include "pkg/tencentcloud/tencentcloud.h"

#include <gtest/gtest.h>

namespace vireon::tencentcloud {
namespace {

// Made with python3's hmac and hashlib, step by step as the provider documents the signature.
TEST(Tc3Test, SignatureMatchesAnIndependentVector) {
  const std::string payload = R"({"CallbackUrl":"http://cb/x","EngineType":"16k_zh","Url":"http://a/b.wav"})";
  // 1551113065 is 2019-02-25 16:44:25 UTC but already the 26th at UTC+8, so the date in the
  // credential also pins the use of UTC.
  EXPECT_EQ(Tc3Authorization("AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE", "Gu4r6hREGApq02yv19foEAPJ2RIWQRRG", "asr",
                             "asr.tencentcloudapi.com", payload, 1551113065),
            "TC3-HMAC-SHA256 Credential=AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE/2019-02-25/asr/tc3_request, "
            "SignedHeaders=content-type;host, "
            "Signature=9415e068077d0789b20778877580a0aacd86fd867ab566751ed72d2984337d2d");
}

TEST(Tc3Test, HeadersLeaveOutAnEmptyRegion) {
  Request r{"id", "key", "https://asr.example:8443/", "asr", "2019-06-14", "", "CreateAsyncRecognitionTask", "{}", 1};
  auto headers = SignedHeaders(r);
  for (const auto& [name, value] : headers) EXPECT_NE(name, "X-TC-Region");
  // The Host value keeps the port but loses the scheme and the closing slash.
  EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"Host", "asr.example:8443"}));
  EXPECT_EQ(headers.back().first, "Authorization");
  r.region = "ap-guangzhou";
  EXPECT_EQ(SignedHeaders(r)[5], (std::pair<std::string, std::string>{"X-TC-Region", "ap-guangzhou"}));
  EXPECT_EQ(UrlOf("asr.example"), "https://asr.example/");
}

TEST(Tc3Test, ErrorAnswersFail) {
  EXPECT_EQ(ReadResponse(R"({"Response":{"Error":{"Code":"AuthFailure","Message":"bad"},"RequestId":"r9"}})")
                .status()
                .message(),
            "[TencentCloudSDKError] Code=AuthFailure, Message=bad, RequestId=r9");
  EXPECT_NE(ReadResponse("oops").status().message().find("ClientError.ParseJsonError"), std::string::npos);
  // A good answer comes back unwrapped: RequestId is read straight from the inner Response object.
  auto ok = ReadResponse(R"({"Response":{"RequestId":"r1"}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["RequestId"], "r1");
}

}  // namespace
}  // namespace vireon::tencentcloud
