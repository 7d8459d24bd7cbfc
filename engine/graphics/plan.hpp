#pragma once
// The validated element records of a graphics shot plan that the layers are built from. Every
// record refuses keys that are not its fields, so a layer built from one never checks them again.
// A layer element sits in a shot's `layers` list and is told apart by its `type`.
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "base/record.hpp"

namespace kestrio::graphics {

using base::Json;

// Where a layer may be placed on the frame.
inline const std::vector<std::string> SLOTS = {"center",     "top",         "bottom",     "left",
                                               "right",      "upper-left",  "upper-right", "lower-left",
                                               "lower-right", "lower-third"};

// The graphic families of the plan format, in their order.
inline const std::vector<std::string> FAMILIES = {
    "footage", "titles_text", "charts_data", "documents", "social",      "maps",    "timelines", "people",
    "splits",  "structure",   "compositing", "overlays",  "icons_logos", "screens", "effects"};
// The element kinds of the plan format.
inline const std::vector<std::string> KINDS = {
    "headline",  "statement", "quote",    "chapter",       "slate",     "number",   "table",   "bars",
    "chart",     "receipt",   "document", "article",       "post",      "comments", "search",  "website",
    "map",       "timeline",  "date",     "price_history", "person",    "versus",   "split",   "list",
    "diagram",   "checklist", "ranking",  "flow",          "hub",       "tree",     "pyramid", "picture",
    "clip",      "stack",     "tag",      "badge",         "specs",     "label",    "arrow",   "icon",
    "hero_icon", "logo",      "terminal", "screen",        "particles", "texture",  "light"};

// Words that type themselves out letter by letter: a caption line or a case-file stamp.
struct Typed {
  double at = 0.0;               // seconds into the shot at which the layer comes in; at least 0
  std::optional<double> until;   // the time the layer goes; above 0 when set
  std::string type = "typed";
  std::string look = "caption";  // "caption", "stamp"
  std::string text;              // required, 1 to 160 characters
  std::string sub;               // at most 60 characters
  double cps = 14.0;             // letters per second, 6 to 60
  std::optional<std::string> slot;
  bool cursor = true;
};

// Builds a Typed element from a layer as stored on a timeline, with every check; throws
// base::RecordError (a ValueError) when the record is not a valid typed layer.
Typed typed_from(const Json& layer);

}  // namespace kestrio::graphics

namespace kestrio::base {
template <>
const RecordSpec<graphics::Typed>& record_spec<graphics::Typed>();
}  // namespace kestrio::base
