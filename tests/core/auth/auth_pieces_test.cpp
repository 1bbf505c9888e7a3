#include <gtest/gtest.h>

#include "support/base64url.hpp"

#include <regex>

#include "core/auth/auth_records.hpp"
#include "core/auth/token_claims.hpp"
#include "core/auth/user_agent.hpp"

namespace tl::core {
namespace {

using tl::test::b64url;

std::string jwt_with(std::string_view payload) { return b64url("{\"alg\":\"none\"}") + "." + b64url(payload) + ".sig"; }

TEST(TokenExpiryClaim, ReadsNonNegativeIntegerExpOnly) {
  struct Case {
    std::string token;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {jwt_with(R"({"exp":1900000000})"), 1900000000u},
      {jwt_with(R"({"exp":"1900000000"})"), std::nullopt},
      {jwt_with(R"({"exp":-5})"), std::nullopt},
      {jwt_with(R"({"exp":1.5})"), std::nullopt},
      {jwt_with(R"({"sub":"x"})"), std::nullopt},
      {jwt_with(R"([1,2])"), std::nullopt},
      {"opaque-token", std::nullopt},
      {"a.b.c.d", std::nullopt},
      // Beyond the 32-bit session time: clamped, not wrapped into 1970.
      {jwt_with(R"({"exp":4294967296})"), 4294967295u},
      {jwt_with(R"({"exp":99999999999})"), 4294967295u},
  };
  for (const auto& c : cases) EXPECT_EQ(token_expiry_claim(c.token), c.want) << c.token;
  // Padding is not part of the token alphabet.
  std::string padded = b64url("{\"alg\":\"none\"}") + "." + b64url(R"({"exp":1900000000})") + "==.sig";
  EXPECT_EQ(token_expiry_claim(padded), std::nullopt);
}

TEST(JwtFormat, NeedsThreeNonEmptyPartsOfTokenCharacters) {
  EXPECT_TRUE(is_jwt_format("aa.bb.cc"));
  EXPECT_TRUE(is_jwt_format("a-_1.B2.\xC3\xA9t\xC3\xA9"));  // letters of any script
  for (const char* bad : {"aa.bb", "aa..cc", "aa.bb.cc.", "aa.bb=.cc", "aa.b b.cc", ".bb.cc", "aa.bb.c+c"})
    EXPECT_FALSE(is_jwt_format(bad)) << bad;
}

TEST(AuthApiResponse, TakesTheFirstVariantThatReads) {
  auto kind = [](std::string_view text) -> int {
    auto r = AuthApiResponse::deserialize(text);
    return r ? static_cast<int>(r->value.index()) : -1;
  };
  EXPECT_EQ(kind(R"({"access_token":"t","error":"x"})"), 0);
  EXPECT_EQ(kind(R"({"session_token":"s","user_tenants":[{"id":"1","name":"A"}],"requires_tenant_selection":true})"),
            1);
  // A tenant without a name spoils the selection; without "error" it is Other.
  EXPECT_EQ(kind(R"({"session_token":"s","user_tenants":[{"id":"1"}],"requires_tenant_selection":true})"), 3);
  EXPECT_EQ(kind(R"({"session_token":"s","user_tenants":[]})"), 3);
  EXPECT_EQ(kind(R"({"error":"denied"})"), 2);
  EXPECT_EQ(kind("null"), 3);
  EXPECT_EQ(kind(R"({"access_token":"a","access_token":"b"})"), 3);
  EXPECT_EQ(kind("{"), -1);
  EXPECT_EQ(kind("{} x"), -1);
}

TEST(AuthResponse, ReadsTokenAndRefusesBadOptionalFields) {
  auto ok = AuthResponse::deserialize_from_str(R"({"access_token":"t","token_type":"Bearer","expires_in":3600,"x":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token, "t");
  EXPECT_EQ(ok->expires_in, 3600u);
  for (const char* bad : {R"({"access_token":"t","expires_in":-1})", R"({"access_token":"t","expires_in":1.5})",
                          R"({"token_type":"Bearer"})", R"({"access_token":null})", "[]"})
    EXPECT_FALSE(AuthResponse::deserialize_from_str(bad)) << bad;
}

TEST(UserAgent, NamesProgramPlatformAndSystem) {
  std::string ua = user_agent();
  EXPECT_TRUE(std::regex_match(ua, std::regex(R"(TessaraloomAgent/0\.2\.16 \((linux|macos); .+\))"))) << ua;
  EXPECT_EQ(ua.find('\n'), std::string::npos);
#if defined(__linux__)
  EXPECT_EQ(platform_name(), "linux");
#endif
}

}  // namespace
}  // namespace tl::core
