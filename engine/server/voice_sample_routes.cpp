// The voice sample of a voice card on the Providers screen: one sentence spoken with the card's
// current settings, kept by voice and settings so that playing it again costs nothing. The work
// runs on the request's thread; the answer names the finished file, which the file route serves.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "core/spend.hpp"
#include "core/stack.hpp"
#include "providers/base/base.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {
namespace {

namespace fs = std::filesystem;

const std::string SAMPLE_TEXT =
    "Here's how your next video could sound. Stick around, because the story behind this one is stranger than "
    "you'd think.";

// The settings without the provider's secret fields: a new key for the same voice reuses the sample.
Json public_settings(const providers::Provider& provider, const Json& config) {
  Json out = config;
  for (const providers::Field& f : provider.info().fields) {
    if (f.type == "secret") out.erase(f.key);
  }
  return out;
}

std::string sample_key(const std::string& id, const Json& settings) {
  base::JsonStyle style;
  style.sort_keys = true;
  return base::sha1_hex(base::json_text(Json::array({id, settings, SAMPLE_TEXT}), style)).substr(0, 16);
}

}  // namespace

Json h_voice_sample(const Json& body, const Query&) {
  if (!body.is_object() || !body.contains("id")) throw base::KeyError("id");
  if (!body["id"].is_string()) throw base::ValueError("id must be text.");
  const std::string id = body["id"].get<std::string>();
  // The registry knows the id, so it is safe as part of a file name.
  const std::unique_ptr<providers::Provider> provider = providers::get(id);
  if (provider->info().slot != "voiceover") throw base::ValueError("Only voices have samples.");

  const Json config = card_call_config(id, body);
  const fs::path folder = core::stack::data_dir() / "media" / "voice-samples";
  const fs::path sample = folder / (id + "_" + sample_key(id, public_settings(*provider, config)) + ".wav");
  std::error_code ec;
  if (fs::is_regular_file(sample, ec)) return Json{{"path", sample.string()}};

  fs::create_directories(folder);
  // A part name of its own per request, so two requests for one sample never write one file.
  const fs::path part = base::unique_part_path(sample);
  try {
    provider->run(Json{{"text", SAMPLE_TEXT}, {"out", part.string()}}, config, {});
    if (!fs::is_regular_file(part, ec)) throw base::RuntimeError("The voice wrote no sample file.");
    base::commit_part(part, sample);
  } catch (...) {
    fs::remove(part, ec);
    throw;
  }
  try {
    core::spend::Paid paid;
    paid.kind = "voice";
    paid.project = "";
    core::spend::record(id, provider->estimate_cost(Json{{"text", SAMPLE_TEXT}}, config), paid);
  } catch (const std::exception&) {
    // The sample is made; a spending note that can't be written must not take it away.
  }
  return Json{{"path", sample.string()}};
}

}  // namespace kestrio::server
