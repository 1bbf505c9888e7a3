// The checks a verified manifest must pass, and semantic-version order.
#include <gtest/gtest.h>

#include "core/update/release_manifest.hpp"
#include "core/update/semver.hpp"

namespace tl::core {
namespace {

constexpr std::string_view kTarget = "x86_64-unknown-linux-gnu";

std::string manifest_text(std::string schema, std::string target, std::string version, std::string sha,
                          std::string size) {
  return "{\"schema\":" + schema + ",\"target\":\"" + target + "\",\"version\":\"" + version + "\",\"sha256\":\"" +
         sha + "\",\"size\":" + size + "}";
}

TEST(ReleaseManifest, ChecksInOrderWithTheirTexts) {
  const std::string sha(64, 'c');
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {manifest_text("1", "x86_64-unknown-linux-gnu", "0.2.17", sha, "1000"), nullptr},
      {R"([1,"x86_64-unknown-linux-gnu","0.2.17",")" + sha + R"(",1000])", nullptr},
      {manifest_text("2", "x86_64-unknown-linux-gnu", "0.2.17", sha, "1000"), "Unsupported CLI update manifest schema"},
      {manifest_text("1", "aarch64-apple-darwin", "0.2.17", sha, "1000"),
       "Signed update is for a different operating system or architecture"},
      {manifest_text("1", "x86_64-unknown-linux-gnu", "v0.2.17", sha, "1000"), "Invalid signed release version"},
      {manifest_text("1", "x86_64-unknown-linux-gnu", "00.2.17", sha, "1000"), "Invalid signed release version"},
      {manifest_text("1", "x86_64-unknown-linux-gnu", "0.2.17-rc.1", sha, "1000"),
       "CLI self-update accepts canonical stable release versions only"},
      {manifest_text("1", "x86_64-unknown-linux-gnu", "0.2.17+b1", sha, "1000"),
       "CLI self-update accepts canonical stable release versions only"},
      {manifest_text("1", "x86_64-unknown-linux-gnu", "0.2.17", sha, "0"),
       "Signed binary size is outside the supported limit"},
      {manifest_text("1", "x86_64-unknown-linux-gnu", "0.2.17", sha, "268435457"),
       "Signed binary size is outside the supported limit"},
      {manifest_text("1", "x86_64-unknown-linux-gnu", "0.2.17", sha, "268435456"), nullptr},
      {manifest_text("1", "x86_64-unknown-linux-gnu", "0.2.17", std::string(64, 'C'), "1000"),
       "Invalid signed binary digest"},
      {manifest_text("1", "x86_64-unknown-linux-gnu", "0.2.17", std::string(63, 'c'), "1000"),
       "Invalid signed binary digest"},
      {R"({"schema":1,"target":"x","version":"0.2.17","sha256":"a","size":1,"extra":true})",
       "Invalid signed CLI manifest"},
      {R"({"schema":1,"target":"x","version":"0.2.17","sha256":"a"})", "Invalid signed CLI manifest"},
      {R"({"schema":1,"schema":1,"target":"x","version":"0.2.17","sha256":"a","size":1})",
       "Invalid signed CLI manifest"},
      {R"({"schema":-1,"target":"x","version":"0.2.17","sha256":"a","size":1})", "Invalid signed CLI manifest"},
  };
  for (const auto& c : cases) {
    auto parsed = ReleaseManifest::parse(c.text);
    Result<> r = parsed ? check_release_manifest(*parsed, kTarget) : Result<>(std::unexpected(parsed.error()));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedence) {
  for (const char* bad : {"1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "1.2.3-a..b", "1.2.3 ", "-1.2.3", "1.2.x", "99999999999999999999.0.0"})
    EXPECT_FALSE(SemVer::parse(bad).has_value()) << bad;
  auto v = SemVer::parse("1.2.3-rc.1+build.05");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->core_text(), "1.2.3");
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "05"}));

  // Each one sorts strictly before the next.
  const char* ordered[] = {"0.2.9",         "0.2.16",         "0.2.17-alpha", "0.2.17-alpha.1", "0.2.17-alpha.beta",
                           "0.2.17-beta.2", "0.2.17-beta.11", "0.2.17-rc.1",  "0.2.17",         "0.10.0",
                           "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i];
    EXPECT_TRUE(compare_precedence(*a, *b) < 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(compare_precedence(*b, *a) > 0) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_TRUE(compare_precedence(*SemVer::parse("0.2.17+b1"), *SemVer::parse("0.2.17")) == 0);
}

}  // namespace
}  // namespace tl::core
