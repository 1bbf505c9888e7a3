#pragma once
// Release keys and signatures made by the real minisign tool, base64-encoded
// as the update feed carries them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/run_process.hpp"

namespace tl::test {

inline std::string base64(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

inline std::string unbase64(std::string_view in) {
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char c : in) {
    int d = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '+'             ? 62
            : c == '/'             ? 63
                                   : -1;
    if (d < 0) continue;
    buf = (buf << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A minisign key pair without password in `dir`.
class ReleaseSigner {
 public:
  ReleaseSigner(const std::filesystem::path& dir, std::string_view name)
      : pub_(dir / (std::string(name) + ".pub")), sec_(dir / (std::string(name) + ".key")) {
    run({"-G", "-W", "-f", "-p", pub_.string(), "-s", sec_.string()});
  }

  // The verification key as the executable embeds it.
  std::string key_text() const { return base64(read_file(pub_)); }
  std::string public_key_file() const { return read_file(pub_); }

  // The signature file of `message` as base64: pre-hashed by default (the
  // tool's default), or the legacy form that signs the message itself.
  std::string sign(std::string_view message, bool legacy = false, std::string trusted = "") const {
    auto dir = pub_.parent_path();
    auto msg = dir / "message.tmp";
    auto sig = dir / "message.tmp.minisig";
    write_file(msg, message);
    std::vector<std::string> args{"-S", "-s", sec_.string(), "-m", msg.string(), "-x", sig.string()};
    if (legacy) args.push_back("-l");
    if (!trusted.empty()) {
      args.push_back("-t");
      args.push_back(trusted);
    }
    run(args);
    return base64(read_file(sig));
  }

 private:
  static void run(const std::vector<std::string>& args) {
    RunOptions o;
    o.args = args;
    const char* path = std::getenv("PATH");
    o.env = {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}};
    o.timeout = std::chrono::milliseconds(20000);
    auto r = run_process("/usr/bin/minisign", o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::filesystem::path pub_, sec_;
};

}  // namespace tl::test
