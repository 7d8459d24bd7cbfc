#pragma once
// The build's late tidy-up of planned footage: which shots are drawn text cards, the test that
// keeps a nearly black stretch of a clip off the screen, clips that barely move played like
// photos, long-held photos played as two moves, and flashes of a shot folded away on the video
// track.
#include <functional>
#include <string>
#include <vector>

#include "base/json_text.hpp"
#include "durvex/match_records.hpp"
#include "durvex/shot_record.hpp"

namespace kestrio::durvex::build {

// A drawn text card: a spec card (its candidate has a "card_subject") or any shot whose asset key
// begins "pramble:card-" (name cards, and cards laid over a backdrop).
bool is_card(const Shot& s);
// Which slide a card shows: the candidate's card_subject, else name_card, else title, else the asset.
std::string card_key(const Shot& s);

// ---- The children rule, last word ----

// The text of a candidate the rule reads for children: its title and tags, joined by blanks.
std::string kid_title(const Json& cand);
// What the checks said of a shot: its own verdict reason, the candidate's match reason, check
// reason and what the check saw ("shows"), joined by blanks.
std::string kid_reasons(const Shot& s);
// The customer's own choice: pinned, or a verdict of level "user".
bool chosen(const Shot& s);
// A child, calm or not, in a shot the rule judges (not the customer's choice, a card, a drawn
// picture or a quoted web page's clip).
bool has_kid(const Shot& s);
// The shot may not play under `line` for a child in it; with no line, any child puts it out.
bool shows_child(const Shot& s, const std::string& line = "");
// Turns every image or video shot that breaks the children rule into a gap of the same length and
// subject (the line's pick gets `gap`): a child that may not play under its line, and every calm
// child past MAX_KID_SHOTS in video order. Returns how many.
int drop_children(std::vector<std::vector<Shot>>& shots_per_beat, std::vector<matcher::Pick>& picks);

// Whether the stretch of `seconds` from `start` of the clip at `path` is nearly black: sampled
// twice a second at 32 x 18 grey, a frame is dark when its mean is under DARK and its 98th
// percentile under DARK_PEAK; the stretch is too dark when half its frames are dark or a run of
// them lasts DARK_RUN seconds. Any failure (no FFmpeg, no file, a time-out) answers false.
bool too_dark(const std::string& path, double start, double seconds);

// How much of a stretch of a file barely moves, 0 to 1.
using StillShare = std::function<double(const std::string& path, double start, double seconds)>;
// Marks clips of at least STILL_CHECK_MIN seconds whose used stretch is at least STATIC_SHARE
// still as `static_` (the timeline then moves them like photos); each distinct stretch is
// measured once. `resolve` turns an asset into a file; `share` defaults to the watchability
// check's measure. A clip that can't be measured counts as moving. Returns how many were marked.
int mark_still_clips(std::vector<std::vector<Shot>>& shots_per_beat,
                     const std::function<std::string(const std::string& asset)>& resolve,
                     const StillShare& share = {});

// Splits every photo (not a card, not already a `detail` half) held longer than LONG_STILL, whose
// halves last at least MIN_SHOT, into a wide half and a closer `detail` half. Returns how many.
int split_long_stills(std::vector<std::vector<Shot>>& shots_per_beat);

// The video track's item maps ({id: "<beat>-<n>", start, end, kind, source_in, transition_in, ...})
// with flashes shorter than SLIVER folded away: into the item before in the same line, which plays
// on, or when first in its line into the next item of the line, which then starts that much sooner
// in its footage and takes the flash's transition. A line that is only a flash keeps it. The maps
// are changed in place; the result holds the same maps less the folded ones.
std::vector<Json> merge_slivers(std::vector<Json> video);

namespace detail {
// The verdict of too_dark on FFmpeg's raw grey output (576-byte frames, a short remainder dropped).
bool dark_frames(const std::string& bytes);
}  // namespace detail

}  // namespace kestrio::durvex::build
