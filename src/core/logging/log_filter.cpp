#include "core/logging/log_filter.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <cctype>

namespace tl::core {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

using ascii::iequals;

// "a::b" covers "a::b" and "a::b::c", not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

std::optional<log::Level> parse_level(std::string_view name) {
  static constexpr std::pair<std::string_view, log::Level> kNames[] = {
      {"off", log::Level::off},   {"error", log::Level::error}, {"warn", log::Level::warn},
      {"info", log::Level::info}, {"debug", log::Level::debug}, {"trace", log::Level::trace}};
  for (const auto& [n, l] : kNames)
    if (iequals(n, name)) return l;
  return std::nullopt;
}

void LogFilter::apply(std::string_view directives, const std::function<void(const std::string&)>& warn) {
  std::string_view mods = directives;
  std::optional<std::string_view> pattern;
  if (auto slash = directives.find('/'); slash != std::string_view::npos) {
    mods = directives.substr(0, slash);
    pattern = directives.substr(slash + 1);
    if (pattern->find('/') != std::string_view::npos) {
      warn("invalid logging directive '" + std::string(directives) + "' (too many '/'s), ignoring it");
      return;
    }
  }
  std::size_t start = 0;
  while (start <= mods.size()) {
    std::size_t comma = mods.find(',', start);
    if (comma == std::string_view::npos) comma = mods.size();
    std::string_view d = trim(mods.substr(start, comma - start));
    start = comma + 1;
    if (d.empty()) continue;
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(d))
        default_level_ = *level;
      else
        directives_.push_back({std::string(d), log::Level::trace});
      continue;
    }
    std::string_view target = trim(d.substr(0, eq));
    std::string_view level_text = trim(d.substr(eq + 1));
    auto level = parse_level(level_text);
    if (target.empty() || level_text.find('=') != std::string_view::npos || !level) {
      warn("invalid logging directive '" + std::string(d) + "', ignoring it");
      continue;
    }
    directives_.push_back({std::string(target), *level});
  }
  if (pattern) {
    try {
      pattern_ = std::make_shared<const std::regex>(std::string(*pattern));
    } catch (const std::regex_error& e) {
      warn("invalid regex filter '" + std::string(*pattern) + "', ignoring it");
    }
  }
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  // The most specific directive for the target decides; later ones win ties.
  const Directive* best = nullptr;
  for (const auto& d : directives_)
    if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  log::Level limit = best != nullptr ? best->level : default_level_;
  return level != log::Level::off && static_cast<int>(level) <= static_cast<int>(limit);
}

bool LogFilter::matches(std::string_view message) const {
  if (!pattern_) return true;
  return std::regex_search(message.begin(), message.end(), *pattern_);
}

log::Level LogFilter::max_level() const {
  log::Level m = default_level_;
  for (const auto& d : directives_)
    if (static_cast<int>(d.level) > static_cast<int>(m)) m = d.level;
  return m;
}

}  // namespace tl::core
