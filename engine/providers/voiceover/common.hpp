#pragma once
// What the cloud voice adapters share beyond the audio helpers: how a card's loosely typed number
// settings are read, the catalog's base address and piece limit, and the per-character estimate.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.hpp"

namespace kestrio::providers {
struct Field;
struct ProviderInfo;
struct RunContext;
namespace net {
struct RequestOptions;
struct Response;
}  // namespace net
}  // namespace kestrio::providers

namespace kestrio::providers::voiceover {

using Json = base::Json;

// Every speech request's time-out and byte cap, and the pause between the pieces of a narration.
inline constexpr double SPEECH_TIMEOUT = 300;
inline constexpr std::uint64_t SPEECH_BYTES = 268435456;
inline constexpr double PIECE_GAP = 0.12;
// The voice listing's page size and time-out, and the connection test's time-out.
inline constexpr int PAGE_SIZE = 100;
inline constexpr double LIST_TIMEOUT = 30;
inline constexpr double TEST_TIMEOUT = 20;

// A setting read as a number the way a card may send it: a number (true counts 1), or text
// holding one (surrounding white space, "nan" and "inf" included); nullopt for anything else.
std::optional<double> to_float(const Json& v);
// `x` raised to at least `lo`, then lowered to at most `hi`; not-a-number ends as `lo`.
double clamp(double x, double lo, double hi);
// A speed setting: absent or false-like (null, false, 0, "") is 1.0; else to_float, clamped to
// lo..hi; ProviderError `unreadable` when it can't be read.
double speed_setting(const Json& config, double lo, double hi, const std::string& unreadable);
// The catalog's "base" endpoint for `pid` (else `api`) without trailing "/".
std::string base_url(const std::string& pid, const std::string& api);
// A catalog value made a whole number (a fraction dropped, numeric text read); base::RuntimeError
// naming the setting when it can't be.
long long whole_number(const Json& v, const std::string& what);
// units / 1000 * the catalog's per_1k_chars price of `item` (0 without one), rounded to 4 places.
double per_1k_estimate(double units, const std::string& pid, const std::string& item);
// The request's "text" for an estimate: "" when it is missing or not text.
std::string estimate_text(const Json& request);
// The card's text setting `key`; "" when the card is not an object or the value is not text.
std::string config_text(const Json& config, const std::string& key);
// The card's chosen voice id without surrounding blanks; "" when none was chosen.
std::string chosen_voice(const Json& config);
// A cloud voice's card: the voiceover slot, `fields`, and AI-made audio needing no attribution,
// with `note` on its use.
ProviderInfo voice_info(const std::string& id, const std::string& label, const std::string& signup_url,
                        std::vector<Field> fields, const std::string& note);
// `o` made ready for a billed speech request: the speech byte cap and the run's cancel token.
void for_speech(net::RequestOptions& o, const RunContext& context);
// Whether a speech reply is a JSON message rather than audio, going by its content type.
bool sent_message(const net::Response& r);
// The (sort key, option) pairs as an options array, stably ordered by their keys.
Json sorted_options(std::vector<std::pair<std::string, Json>> options);

}  // namespace kestrio::providers::voiceover
