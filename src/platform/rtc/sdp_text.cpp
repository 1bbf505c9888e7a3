#include "platform/rtc/sdp_text.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace tl::rtc::sdp_text {

namespace {

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

template <class Text>
std::string join_any(const std::vector<Line<Text>>& lines, std::string_view eol) {
  std::string out;
  for (const auto& l : lines) {
    out += l.text;
    out += l.ending.empty() ? eol : l.ending;
  }
  if (out.empty()) out += eol;
  return out;
}

}  // namespace

std::vector<Line<std::string_view>> lines(std::string_view sdp) {
  std::vector<Line<std::string_view>> out;
  std::size_t pos = 0;
  while (pos < sdp.size()) {
    std::size_t lf = sdp.find('\n', pos);
    if (lf == std::string_view::npos) {
      out.push_back({sdp.substr(pos), {}});
      break;
    }
    bool crlf = lf > pos && sdp[lf - 1] == '\r';
    std::size_t text_end = crlf ? lf - 1 : lf;
    out.push_back({sdp.substr(pos, text_end - pos), crlf ? std::string_view("\r\n") : std::string_view("\n")});
    pos = lf + 1;
  }
  return out;
}

std::string join(const std::vector<Line<std::string_view>>& lines, std::string_view eol) {
  return join_any(lines, eol);
}
std::string join(const std::vector<Line<std::string>>& lines, std::string_view eol) { return join_any(lines, eol); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    std::size_t end = pos;
    while (end < s.size() && !is_space(s[end])) ++end;
    if (end > pos) out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::string_view token(std::string_view s, std::size_t index) {
  auto all = tokens(s);
  return index < all.size() ? all[index] : std::string_view{};
}

std::optional<std::string_view> attribute(std::string_view sdp, std::string_view name) {
  for (const auto& line : lines(sdp)) {
    auto t = trim(line.text);
    if (t.size() > name.size() + 2 && starts(t, "a=") && t.substr(2, name.size()) == name && t[2 + name.size()] == ':')
      return trim(t.substr(3 + name.size()));
  }
  return std::nullopt;
}

std::vector<std::string> mids(std::string_view sdp) {
  std::vector<std::string> out;
  for (auto line : ascii::split(sdp, ascii::line_ending(sdp))) {
    if (starts(line, "m="))
      out.emplace_back();
    else if (starts(line, "a=mid:") && !out.empty())
      out.back() = std::string(line.substr(6));
  }
  return out;
}

std::string with_max_message_size(std::string_view sdp, unsigned size) {
  std::string_view eol = ascii::line_ending(sdp);
  auto lines = ascii::split(sdp, eol);
  std::string out;
  bool in_app = false, has_limit = false;
  auto close_section = [&] {
    if (in_app && !has_limit) out += "a=max-message-size:" + std::to_string(size) + std::string(eol);
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto line = lines[i];
    bool last = i + 1 == lines.size();
    if (starts(line, "m=")) {
      close_section();
      in_app = starts(line, "m=application");
      has_limit = false;
    } else if (starts(line, "a=max-message-size:")) {
      has_limit = true;
    }
    if (last && line.empty()) break;
    out += line;
    out += eol;
  }
  close_section();
  return out;
}

Msid msid_of(std::string_view sdp, std::string_view mid) {
  Msid result;
  std::vector<std::string_view> section;
  bool in_section = false;
  for (auto line : ascii::split(sdp, ascii::line_ending(sdp))) {
    if (starts(line, "m=")) {
      if (in_section) break;
      section.clear();
      section.push_back(line);
      continue;
    }
    section.push_back(line);
    if (line == std::string("a=mid:") + std::string(mid)) in_section = true;
  }
  if (!in_section) return result;
  for (auto line : section) {
    std::vector<std::string_view> t;
    if (starts(line, "a=msid:")) {
      t = tokens(line.substr(7));
    } else if (starts(line, "a=ssrc:")) {
      auto all = tokens(line.substr(7));
      if (all.size() >= 3 && starts(all[1], "msid:")) t = {all[1].substr(5), all[2]};
    }
    if (t.empty()) continue;
    std::string stream(t[0]);
    if (stream != "-" &&
        std::find(result.stream_ids.begin(), result.stream_ids.end(), stream) == result.stream_ids.end())
      result.stream_ids.push_back(stream);
    if (t.size() > 1 && result.track_id.empty()) result.track_id = std::string(t[1]);
  }
  return result;
}

std::string lowercase_opus(std::string_view sdp) {
  std::string out(sdp);
  std::size_t pos = 0;
  while ((pos = out.find("a=rtpmap:", pos)) != std::string::npos) {
    std::size_t sp = out.find(' ', pos);
    std::size_t eol = out.find('\n', pos);
    if (sp != std::string::npos && sp < eol && out.compare(sp + 1, 5, "OPUS/") == 0) out.replace(sp + 1, 4, "opus");
    pos += 9;
  }
  return out;
}

std::string normalize_candidate(std::string_view candidate) {
  if (starts(candidate, "a=")) candidate.remove_prefix(2);
  std::string out(candidate);
  // foundation, component, transport: the transport is the third token.
  std::size_t a = out.find(' ');
  std::size_t b = a == std::string::npos ? a : out.find(' ', a + 1);
  std::size_t c = b == std::string::npos ? b : out.find(' ', b + 1);
  if (c != std::string::npos)
    for (std::size_t i = b + 1; i < c; ++i) out[i] = char(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

std::string rename_track(std::string_view sdp, std::string_view from, std::string_view to) {
  std::string out(sdp);
  std::string needle = " " + std::string(from);
  std::size_t pos = 0;
  while ((pos = out.find(needle, pos)) != std::string::npos) {
    std::size_t end = pos + needle.size();
    bool whole = end == out.size() || out[end] == '\r' || out[end] == '\n';
    std::size_t line_start = out.rfind('\n', pos);
    line_start = line_start == std::string::npos ? 0 : line_start + 1;
    std::string_view line(out.data() + line_start, pos - line_start);
    if (whole &&
        (starts(line, "a=msid:") || (starts(line, "a=ssrc:") && line.find(" msid:") != std::string_view::npos))) {
      out.replace(pos + 1, from.size(), to);
      pos += 1 + to.size();
    } else {
      pos = end;
    }
  }
  return out;
}

}  // namespace tl::rtc::sdp_text
