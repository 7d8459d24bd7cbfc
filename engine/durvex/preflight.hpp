#pragma once
// Before a long-form build spends anything: the one-time downloads it still needs (the captions
// tool, the speech-to-text model, the picture matcher), a check that the drives have room for them
// and for the build, and then the downloads themselves, one after another, announced by one log
// line. A computer that already has everything sees nothing. Nothing is kept between builds: each
// build plans again from what is installed at that moment.
//
// It sits with the build rather than in core because it asks the transcription adapter about its
// tool and model, and the provider layer is above core.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"

namespace kestrio::durvex::preflight {

using Json = base::Json;

// One planned download.
struct Item {
  std::string label;         // "the captions tool", "the speech-to-text model", "the picture matcher"
  std::int64_t size = 0;     // bytes it adds to the data folder's drive
  std::function<void()> fetch;  // installs it; raises when the download fails or is cancelled
};

// The one-time downloads this build still needs, smallest first (a stable sort: equal sizes keep
// the order captions tool, speech-to-text model, picture matcher). `tr` is the transcription stack
// entry (null or {} for none); the captions tool and the speech model are only looked at for
// "whisper_cpp". `voice` is the voice-over entry the build records with; the free local voice is
// not part of this engine, so no voice entry adds a download here. Reads installed state only.
std::vector<Item> plan(const Json& voice, const Json& tr, const base::LogFn& log = {},
                       const base::CancelToken* cancel = nullptr);

// Room for the downloads (in the data folder) and for the build (in the project's folder). Raises
// core::storage::NotEnoughSpace with the sentence that says what is needed and what is free.
void check_room(const std::filesystem::path& project_dir, std::int64_t words, const std::vector<Item>& items);

// plan, check_room, the one log line, then each fetch in order on this thread. With
// PRAMBLE_PREFLIGHT "off" (any case) only core::storage::check_space runs. A planning failure
// drops the plan silently (the same files are fetched later where first used); a fetch's own
// failure ends the run unchanged, with what was installed before it kept.
void run(const std::filesystem::path& project_dir, std::int64_t words, const Json& voice, const Json& tr,
         const base::LogFn& log = {}, const base::CancelToken* cancel = nullptr);

namespace detail {
// The device id of the drive holding `p` (its nearest existing parent when it doesn't exist yet);
// none when its status can't be read.
std::optional<std::uint64_t> device(const std::filesystem::path& p);
// The sentence of a failed room check: `need` the bytes that check wanted, `free` what its drive
// had, `build_need` the build's own need, `same_drive` whether the project and the data folder
// share a drive, `data_failed` whether the failing check was the data folder's.
std::string short_of_room(std::int64_t need, std::int64_t free, std::int64_t build_need,
                          const std::vector<Item>& items, bool same_drive, bool data_failed);
// "Getting ready: downloading <labels> first (<MB> MB, one time only)".
std::string getting_ready(const std::vector<Item>& items);
}  // namespace detail

}  // namespace kestrio::durvex::preflight
