#include "commands/service/property_list.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

namespace tl::commands {
namespace {

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Only called on valid UTF-8.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = utf8::sequence_length(text, i, &cp);
    if (n == 0 || is_control(cp)) return true;
    i += n;
  }
  return false;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> validate_service_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return fail("Service paths must be absolute");
  if (!utf8::valid(path)) return fail("Service paths must be valid UTF-8");
  if (has_control_character(path)) return fail("Service paths cannot contain control characters");
  return std::string(path);
}

Result<std::string> property_list_text(std::string_view label, std::string_view executable, std::string_view log_file) {
  if (!utf8::valid(label) || has_control_character(label)) return fail("Service label is invalid");
  std::string l = xml_escape(label);
  auto e = validate_service_path(executable);
  if (!e) return fail(std::move(e.error()));
  std::string escaped_e = xml_escape(*e);
  auto g = validate_service_path(log_file);
  if (!g) return fail(std::move(g.error()));
  std::string escaped_g = xml_escape(*g);

  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>{0}</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>{1}</string>\n"
      "        <string>run</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>KeepAlive</key>\n"
      "    <true/>\n"
      "    <key>StandardOutPath</key>\n"
      "    <string>{2}</string>\n"
      "    <key>StandardErrorPath</key>\n"
      "    <string>{2}</string>\n"
      "</dict>\n"
      "</plist>",
      l, escaped_e, escaped_g);
}

}  // namespace tl::commands
