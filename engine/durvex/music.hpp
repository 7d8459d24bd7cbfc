#pragma once
// The background music of one video, from the music slot of the customer's provider stack (the
// generating service, the built-in library, the customer's own music), tried in the customer's
// order. Music never stops a video: with no music service set up, or every one failing, the video
// is voice-only and the log says why. The chosen track enters the project's licence ledger the
// moment it is chosen; the caller puts the returned ledger key on the music track.
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "core/project.hpp"

namespace kestrio::durvex::music {

// What every music service is asked for: a prompt for a generating service and mood words for
// a library.
struct Mood {
  std::string prompt;
  std::vector<std::string> words;  // lower-case runs of a-z, repeats kept
};

// The prompt and mood words of a video: its title and, when the project's channel has a niche
// that names a style guide, that guide ("<name>: <text>"). A channel, settings or guide that
// can't be read just leaves the guide out.
Mood mood(const core::project::Project& project, const std::string& title);

// Tries the switched-on music services in order with one request {prompt, mood, seconds, seed,
// dest_dir (media/music of the project)}, records the first track one makes in the ledger and
// returns its ledger key; none for a voice-only video. A service that fails is logged and passed
// over; one whose id is unknown is passed over silently. A track the ledger refuses (no usable
// licence, a key missing) propagates, and later services are not tried.
std::optional<std::string> choose(const core::project::Project& project, const std::string& title,
                                  double seconds, long long seed = 0, const base::LogFn& log = {});

}  // namespace kestrio::durvex::music
