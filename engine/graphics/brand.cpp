#include "graphics/brand.hpp"

#include "base/text.hpp"

namespace kestrio::graphics {

bool is_colour(const std::string& text) {
  const std::string t = base::strip(text);
  if (t.size() != 7 || t[0] != '#') return false;
  for (std::size_t i = 1; i < t.size(); ++i) {
    const char c = t[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> strict_colour_check(const std::string& value) {
  if (is_colour(value)) return std::nullopt;
  return "is not a colour: '" + base::strip(value) + "'";
}

std::optional<std::string> colour_check(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  return strict_colour_check(*value);
}

void keep_colour(std::optional<std::string>& value) {
  if (!value) return;
  const std::string t = base::strip(*value);
  if (t.empty()) {
    value.reset();
  } else {
    value = base::to_upper(t);
  }
}

void keep_colour(std::string& value) {
  value = base::to_upper(base::strip(value));
}

}  // namespace kestrio::graphics

namespace kestrio::base {

template <>
const RecordSpec<graphics::LowerThird>& record_spec<graphics::LowerThird>() {
  using graphics::colour_check;
  using graphics::LowerThird;
  static const auto spec =
      RecordSpec<LowerThird>("LowerThird")
          .field("style", &LowerThird::style, Rule().one_of({"bar", "box", "underline", "bare"}))
          .field("plate", &LowerThird::plate, Rule(), colour_check)
          .field("text", &LowerThird::text, Rule(), colour_check)
          .field("accent", &LowerThird::accent, Rule(), colour_check)
          .field("slot", &LowerThird::slot, Rule().one_of({"lower-left", "lower-third", "lower-right"}))
          .rule([](LowerThird& l) -> std::optional<std::string> {
            graphics::keep_colour(l.plate);
            graphics::keep_colour(l.text);
            graphics::keep_colour(l.accent);
            return std::nullopt;
          });
  return spec;
}

template <>
const RecordSpec<graphics::BrandLock>& record_spec<graphics::BrandLock>() {
  using graphics::BrandLock;
  using graphics::colour_check;
  static const auto spec = RecordSpec<BrandLock>("BrandLock")
                               .field("fonts", &BrandLock::fonts, Rule().object().nullable())
                               .field("accent", &BrandLock::accent, Rule(), colour_check)
                               .field("plates", &BrandLock::plates)
                               .field("primary", &BrandLock::primary, Rule(), colour_check)
                               .field("text", &BrandLock::text, Rule(), colour_check)
                               .field("heading_font", &BrandLock::heading_font)
                               .field("body_font", &BrandLock::body_font)
                               .field("lower_third", &BrandLock::lower_third)
                               .rule([](BrandLock& b) -> std::optional<std::string> {
                                 graphics::keep_colour(b.accent);
                                 graphics::keep_colour(b.primary);
                                 graphics::keep_colour(b.text);
                                 return std::nullopt;
                               });
  return spec;
}

}  // namespace kestrio::base
