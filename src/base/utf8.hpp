#pragma once
// Strict UTF-8: overlong forms, surrogates and code points above U+10FFFF are
// ill-formed, so one reading of the bytes is shared by every place that
// checks or filters text.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace tl::utf8 {

// Length of the well-formed sequence starting at s[i] (1 to 4), or 0 when it
// is ill-formed or cut short. The code point goes to *cp when given.
std::size_t sequence_length(std::string_view s, std::size_t i, char32_t* cp = nullptr);

bool valid(std::string_view s);

void append(std::string& out, char32_t cp);

// Invalid sequences replaced with U+FFFD, one per maximal subpart (the
// Unicode recommended practice), so that any bytes become valid text.
std::string lossy(std::string_view bytes);

// Text safe to print on a terminal: control characters (C0, DEL, C1) left
// out, so that a name from outside cannot move the cursor, clear the screen
// or forge a line; an invalid byte reads as U+FFFD, so a stray one cannot
// complete an escape sequence either. At most `max_chars` code points.
std::string printable(std::string_view text, std::size_t max_chars = std::numeric_limits<std::size_t>::max());

}  // namespace tl::utf8
