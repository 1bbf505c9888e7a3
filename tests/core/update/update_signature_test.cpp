// Release signatures made by minisign itself, verified by our reader, and
// every way a signed manifest can be tampered with.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/update/release_manifest.hpp"
#include "core/update/update_signature.hpp"
#include "release_signer.hpp"
#include "support/fake_backend.hpp"

namespace tl::core {
namespace {

using test::base64;
using test::unbase64;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Edits the decoded signature file and encodes it again.
std::string edit_signature(const std::string& sig_b64, const std::function<void(std::vector<std::string>&)>& edit) {
  auto lines = lines_of(unbase64(sig_b64));
  edit(lines);
  return base64(join_lines(lines));
}

class UpdateSignatureTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  test::ReleaseSigner signer_{dir_.path(), "release"};
  test::ReleaseSigner other_{dir_.path(), "other"};
  const std::string manifest_ = R"({"schema":1,"target":"x86_64-unknown-linux-gnu","version":"0.2.17","sha256":")" +
                                std::string(64, 'a') + R"(","size":1000})";
};

TEST_F(UpdateSignatureTest, SignaturesFromTheToolVerifyAndEveryTamperingIsRefused) {
  const std::string prehashed = signer_.sign(manifest_);
  const std::string legacy = signer_.sign(manifest_, true);
  // The other key's Ed25519 bytes under the release key's id.
  std::string same_id_key;
  {
    auto mine = lines_of(signer_.public_key_file());
    auto theirs = lines_of(other_.public_key_file());
    std::string raw = unbase64(mine[1]);
    raw.replace(10, 32, unbase64(theirs[1]).substr(10, 32));
    mine[1] = base64(raw);
    same_id_key = base64(join_lines(mine));
  }
  std::string bad_padding;
  {
    std::string file = unbase64(prehashed);
    while (file.size() % 3 != 1) file += "\n";
    bad_padding = base64(file);
    // Sets a stray bit under the padding: same bytes, another text.
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char& last = bad_padding[bad_padding.size() - 3];
    last = kAlphabet[kAlphabet.find(last) ^ 1];
  }

  struct Case {
    const char* name;
    std::string manifest, signature, key;
    const char* error;  // nullptr: verifies
  };
  const std::string key = signer_.key_text();
  const std::string changed_manifest = std::string(manifest_).replace(manifest_.find("1000"), 4, "1001");
  const std::vector<Case> cases = {
      {"pre-hashed", manifest_, prehashed, key, nullptr},
      {"legacy", manifest_, legacy, key, nullptr},
      {"manifest byte changed", changed_manifest, prehashed, key,
       "Update signature verification failed; nothing was installed"},
      {"legacy, manifest byte changed", changed_manifest, legacy, key,
       "Update signature verification failed; nothing was installed"},
      {"trusted comment changed", manifest_,
       edit_signature(prehashed, [](auto& l) { l[2] = "trusted comment: timestamp:0"; }), key,
       "Update signature verification failed; nothing was installed"},
      {"another key", manifest_, prehashed, other_.key_text(),
       "Update signature verification failed; nothing was installed"},
      {"same key id, other key", manifest_, prehashed, same_id_key,
       "Update signature verification failed; nothing was installed"},
      {"bad padding", manifest_, bad_padding, key, "Invalid update signature encoding"},
      {"not base64", manifest_, "%%%%", key, "Invalid update signature encoding"},
      {"three lines", manifest_, edit_signature(prehashed, [](auto& l) { l.pop_back(); }), key,
       "Invalid update signature"},
      {"unknown tag", manifest_,
       edit_signature(prehashed,
                      [](auto& l) {
                        std::string raw = unbase64(l[1]);
                        raw[1] = 'x';
                        l[1] = base64(raw);
                      }),
       key, "Invalid update signature"},
      {"not UTF-8", manifest_, base64("\xff\xfe"), key, "Invalid update signature text"},
      {"key not a key file", manifest_, prehashed, base64("untrusted comment: x\nAAAA\n"),
       "Invalid embedded update verification key"},
      {"metadata of 65,537 bytes", manifest_ + std::string(65537 - manifest_.size(), ' '), prehashed, key,
       "Update metadata exceeds its size limit"},
  };
  for (const auto& c : cases) {
    auto r = verify_signed_manifest(c.manifest, c.signature, c.key, "x86_64-unknown-linux-gnu");
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST(UpdateSignatureDecode, StrictBase64WithCanonicalPaddingThenUtf8) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: refused with the encoding text
  };
  const Case cases[] = {
      {"aGk=", "hi"},     {"  aGk=\n", "hi"}, {"aGk", nullptr},      {"aGl=", nullptr},      {"aG=k", nullptr},
      {"aGk==", nullptr}, {"a-k=", nullptr},  {"aGVsbG8=", "hello"}, {"aGVsbG8h", "hello!"}, {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_update_signature(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), "Invalid update signature encoding") << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(UpdateEnvelope, UnknownKeysAreRefused) {
  EXPECT_TRUE(UpdateEnvelope::parse(R"({"manifest":"m","signature":"s"})").has_value());
  for (const char* text : {R"({"manifest":"m","signature":"s","extra":1})", R"({"manifest":"m"})",
                           R"({"manifest":"m","manifest":"n","signature":"s"})", "[]", "{"}) {
    auto r = UpdateEnvelope::parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), "Invalid CLI release envelope") << text;
  }
}

}  // namespace
}  // namespace tl::core
