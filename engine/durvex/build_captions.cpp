// Caption timing from one transcription of the premixed narration.
#include "durvex/build_captions.hpp"

#include "base/atomic_file.hpp"
#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"
#include "durvex/align.hpp"
#include "durvex/build_voice.hpp"
#include "providers/base/base.hpp"
#include "providers/net/errors.hpp"
#include "render/audio.hpp"
#include "render/ffrun.hpp"

#include <cmath>
#include <fstream>
#include <iterator>

namespace kestrio::durvex::build {

namespace fs = std::filesystem;

std::string narration_key(const std::vector<Voiced>& voiced) {
  Json parts = Json::array();
  for (const Voiced& v : voiced) {
    std::error_code ec;
    const auto size = fs::file_size(v.path, ec);
    const std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(size);
    const auto when = fs::last_write_time(v.path, ec);
    const std::int64_t ns =
        ec ? 0 : static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
    parts.push_back(Json::array({v.path, v.start, bytes, ns}));
  }
  return base::sha1_hex(base::json_text(parts)).substr(0, 12);
}

namespace {

fs::path premixed(const fs::path& wav, const std::vector<Voiced>& voiced, const render::Mix& mix,
                  const base::CancelToken* cancel) {
  if (fs::exists(wav)) return wav;
  std::vector<render::audio::Src> srcs;
  for (const Voiced& v : voiced) {
    render::audio::Src s;
    s.path = v.path;
    s.start = v.start;
    s.duration = v.duration;
    srcs.push_back(s);
  }
  const double total = narration_end(voiced) + 0.5;
  const fs::path part = render::ffrun::part_path(wav);
  render::ffrun::RunOptions run;
  run.duration = total;
  if (cancel != nullptr) run.cancel = *cancel;
  try {
    render::ffrun::run(render::audio::premix_command(srcs, {}, {}, mix, total, part.string()), run);
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
  return render::ffrun::finish(part, wav);
}

std::vector<Json> heard_words(const fs::path& wav, const fs::path& words_file, const Json& entry,
                              const base::ProgressFn& progress, const base::LogFn& log,
                              const base::CancelToken* cancel) {
  if (fs::exists(words_file)) {
    std::ifstream in(words_file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return base::json_parse(text).get<std::vector<Json>>();
  }
  const auto prov = providers::get(entry.at("id").get<std::string>());
  int logged = 0;
  providers::RunContext context;
  context.cancel = cancel;
  if (prov->info().reports_progress) {
    context.on_progress = [&](double f) {
      if (progress) progress(f);
      if (f * 100 >= logged + 10) {
        logged = static_cast<int>(std::floor(f * 10)) * 10;
        if (log) log("Timing captions: " + std::to_string(logged) + "%");
      }
    };
    context.log = log;
  }
  const Json request{{"audio", wav.string()}, {"language", "auto"}, {"timing_only", true}};
  Json result;
  try {
    result = prov->run(request, entry.value("config", Json::object()), context);
  } catch (const providers::net::Cancelled& e) {
    throw base::Cancelled(e.sentence());
  }
  const Json words = result.value("words", Json::array());
  base::write_atomic(words_file, base::json_text(words));
  return words.get<std::vector<Json>>();
}

}  // namespace

void caption(const core::project::Project& project, std::vector<Voiced>& voiced, const Json& entry,
             const render::Mix& mix, const base::ProgressFn& progress, const base::LogFn& log,
             const base::CancelToken* cancel) {
  const fs::path cache = project.dir() / "cache";
  fs::create_directories(cache);
  const std::string key = narration_key(voiced);
  const fs::path wav = premixed(cache / ("narration_" + key + ".wav"), voiced, mix, cancel);
  const std::vector<Json> heard =
      heard_words(wav, cache / ("narration_" + key + ".words.json"), entry, progress, log, cancel);
  for (Voiced& v : voiced) {
    const double end = v.start + v.duration;
    std::vector<Json> mine;
    for (const Json& h : heard) {
      const double s = h.at("s").get<double>();
      if (v.start - 0.15 <= s && s < end + 0.1) mine.push_back(h);
    }
    v.words = align::align(base::split_whitespace(v.beat.text), mine, v.start, end);
  }
}

}  // namespace kestrio::durvex::build
