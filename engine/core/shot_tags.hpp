#pragma once
// What the shot check said about one shot of a video, read back where footage is picked.
#include "base/json_text.hpp"

#include <string>

namespace kestrio::core::shot_tags {

// Why the tagged shot can't be reused, "" when it can: text from an old edit, a watermark, a
// graphic, or a frame the check found unusable (blank or blurred). Null or {} is fine.
std::string bad(const base::Json& tags);

}  // namespace kestrio::core::shot_tags
