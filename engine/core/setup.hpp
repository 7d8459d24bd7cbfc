#pragma once
// First-run setup: what a new customer still needs before the first video (the two outside
// programs, the local model files, and, when asked, the two services tested with the customer's
// keys), the flag that the setup wizard was finished (setup.json in the data folder), the starter
// plans and the one-step download of tools and models.
//
// The service tests and the free local model need the provider adapters, which sit above this
// layer: the caller hands them in.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.hpp"
#include "base/json_text.hpp"

namespace kestrio::core::setup {

using Json = base::Json;

// The picture matcher's model files.
extern const std::vector<std::string> CLIP_MODELS;

// "trell" when KESTRIO_EDITION (trimmed, lower-cased) is "trell", else "full".
std::string edition();

// The model files this edition needs: the speech model, then (full edition) CLIP_MODELS.
std::vector<std::string> needed_models();

// The parsed setup.json, or {"done": <stacks.json exists>} when there is no readable object.
Json state();
// Writes setup.json as {"done", "at"} (creating the data folder) and returns that object.
Json mark_done(bool done = true);

// Tests the active profile's entry of a slot: {ok, message}. Throws on the provider's failure.
using ServiceTest = std::function<Json(const Json& entry)>;

// The check list: ffmpeg, whisper, models, then llm and (full edition) voiceover when `test` is
// given, then ready, done and edition.
Json checks(const ServiceTest& test = {});

// The plan merged into the customer's profile: the plan's script writer unless the customer's has
// the same id; every other plan key only where the customer's value is not set.
Json merge_starter(const Json& old_profile, const Json& fresh);
// Applies the starter plan to the active profile (ValueError "Unknown starter setup: <name>") and
// returns checks() without service tests. On a first run it writes setup.json with done false.
Json apply_starter(const std::string& name);

// Fetches the missing tools, then the missing model files, with one fraction over the whole step.
// Returns the model ids fetched.
std::vector<std::string> download_models(const std::function<void(double)>& on_progress = {},
                                         const base::CancelToken* cancel = nullptr);

}  // namespace kestrio::core::setup
