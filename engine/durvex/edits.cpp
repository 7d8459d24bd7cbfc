#include "durvex/edits.hpp"

#include "base/hashing.hpp"

namespace kestrio::durvex::edits {

std::string signature(const base::Json& timeline) {
  base::JsonStyle style;
  style.sort_keys = true;
  return base::sha1_hex(base::json_text(timeline, style)).substr(0, 16);
}

}  // namespace kestrio::durvex::edits
