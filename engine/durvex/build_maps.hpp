#pragma once
// Map shots in a planned long-form video: a line that names places opens on a locator or route map,
// and the line's own footage plays after it, trimmed to the time left. Which lines get a map, which
// places it shows and how long it holds come from the map plan; this fits the maps into the lines'
// planned shots.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "durvex/shot_record.hpp"

namespace kestrio::durvex::build {

// One line's map in the plan.
struct MapEntry {
  Json graphic = Json::object();    // the map as a graphics shot
  double duration = 0.0;            // seconds the map should hold
  std::vector<std::string> places;  // the place names, in order
  bool route = false;               // the map draws a route between them
};

// The map's identity: the first 12 hex digits of the SHA-1 of the JSON text of [the place names
// lower-cased and sorted, the route flag].
std::string map_key(const std::vector<std::string>& places, bool route);

// Opens every line of `plan` (by index into `shots_per_beat`) on its map, unless the line shows a
// source page or a name card. The map holds the planned time (at most the line), then the line's
// footage in its planned order, each piece at least MIN_SHOT long, a remainder too short for a shot
// lengthening the one before; the line keeps its total length. With `replace_cards` (Accuracy
// Mode) the line's spec cards give way to the map. Returns how many lines now open on a map.
int add_maps(std::vector<std::vector<Shot>>& shots_per_beat, const std::map<std::size_t, MapEntry>& plan,
             bool replace_cards = false);

}  // namespace kestrio::durvex::build
