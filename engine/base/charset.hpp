#pragma once
// Bytes in a named character set to UTF-8 text, as web answers need: bytes the character set does
// not allow become U+FFFD, never a failure. Names are matched without regard to case.
#include <optional>
#include <string>
#include <string_view>

namespace kestrio::base {

// The text, or nullopt when the character set's name is not known.
std::optional<std::string> decode_charset(std::string_view bytes, const std::string& charset);
// UTF-8 with every invalid sequence as U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace kestrio::base
