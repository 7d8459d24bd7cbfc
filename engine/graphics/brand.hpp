#pragma once
// A channel's fixed identity for its graphics: the brand lock that always wins over the looks the
// director picks, with its lower-third style, and the one colour check every brand record uses.
#include <optional>
#include <string>

#include "base/json_text.hpp"
#include "base/record.hpp"

namespace kestrio::graphics {

using base::Json;

// "#" and six hexadecimal digits, blanks around it ignored.
bool is_colour(const std::string& text);
// The field check of an optional colour: empty text passes, as it stands for no colour; anything
// else, blanks alone included, must be a colour ("is not a colour: '#12'", the text trimmed).
std::optional<std::string> colour_check(const std::optional<std::string>& value);
// The field check of a colour that must be given: empty text is refused too.
std::optional<std::string> strict_colour_check(const std::string& value);
// The kept form of a colour: trimmed and in capitals, and for an optional one empty text as none.
void keep_colour(std::optional<std::string>& value);
void keep_colour(std::string& value);

// The style of name and label tags.
struct LowerThird {
  std::string style = "bar";         // "bar", "box", "underline", "bare"
  std::optional<std::string> plate;  // colours; none follows the look
  std::optional<std::string> text;
  std::optional<std::string> accent;
  std::optional<std::string> slot;  // "lower-left", "lower-third", "lower-right"
  bool operator==(const LowerThird&) const = default;
};

// A channel's fixed identity. `fonts` is a font-pairing object of the design library, kept as
// stored.
struct BrandLock {
  Json fonts;  // an object, or null
  std::optional<std::string> accent;
  std::optional<std::string> plates;
  std::optional<std::string> primary;
  std::optional<std::string> text;
  std::optional<std::string> heading_font;
  std::optional<std::string> body_font;
  std::optional<LowerThird> lower_third;
  bool operator==(const BrandLock&) const = default;
};

}  // namespace kestrio::graphics

namespace kestrio::base {
template <>
const RecordSpec<graphics::LowerThird>& record_spec<graphics::LowerThird>();
template <>
const RecordSpec<graphics::BrandLock>& record_spec<graphics::BrandLock>();
}  // namespace kestrio::base
