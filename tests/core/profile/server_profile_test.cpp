#include "core/profile/server_profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/http/http_client.hpp"

namespace tl::core {
namespace {

TEST(ServerProfile, BuiltinIsFreshEveryCallAndComposesItsUrls) {
  unsetenv("TESSARALOOM_TEST_API_URL");
  unsetenv("TESSARALOOM_TEST_SITE_URL");
  ServerProfile a = ServerProfile::builtin();
  a.name = "changed";
  ServerProfile b = ServerProfile::builtin();
  EXPECT_EQ(b.name, "TessaraLoom Cloud");
  EXPECT_EQ(b, ServerProfile::builtin());
  EXPECT_EQ(b.code, "qorv-agent");
  EXPECT_TRUE(b.api_url.starts_with("https://"));
  EXPECT_TRUE(b.site_url.starts_with("https://"));
  EXPECT_NE(b.api_url.back(), '/');
  EXPECT_EQ(b.second_api_url, b.api_url);
  EXPECT_EQ((b.api_url + "/socket.io/").find("//", 8), std::string::npos);
  EXPECT_EQ(join_url(b.api_url, "/agent"), b.api_url + "/agent");
  EXPECT_EQ(b.sign_in_url, b.site_url + "/sso/api/auth");
  EXPECT_EQ(b.sso_login_url, b.site_url + "/sso/auth?provider=user&product=desktop-agent");
  EXPECT_EQ(std::count(b.sso_login_url.begin(), b.sso_login_url.end(), '?'), 1);
  EXPECT_EQ(b.icon_url, b.site_url + "/images/icon.png");
  EXPECT_EQ(b.banner_url, b.site_url + "/images/banner.jpg");
  EXPECT_EQ(b.eula_url, b.site_url + "/eula.txt");
  EXPECT_EQ(b.privacy_policy_url, b.site_url + "/privacy_policy.txt");
}

TEST(ServerProfile, TestProfileFollowsTheEnvironment) {
  setenv("TESSARALOOM_TEST_API_URL", "http://127.0.0.1:4000/", 1);
  setenv("TESSARALOOM_TEST_SITE_URL", "http://127.0.0.1:5000", 1);
  ServerProfile p = ServerProfile::builtin();
  EXPECT_EQ(p.api_url, "http://127.0.0.1:4000");
  EXPECT_EQ(api_base_url(), "http://127.0.0.1:4000");
  EXPECT_EQ(p.sign_in_url, "http://127.0.0.1:5000/sso/api/auth");
  unsetenv("TESSARALOOM_TEST_API_URL");
  unsetenv("TESSARALOOM_TEST_SITE_URL");
}

}  // namespace
}  // namespace tl::core
