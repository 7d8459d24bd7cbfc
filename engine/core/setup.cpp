#include "core/setup.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/errors.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "core/media_tools.hpp"
#include "core/models.hpp"
#include "core/stack.hpp"

namespace kestrio::core::setup {

namespace fs = std::filesystem;

const std::vector<std::string> CLIP_MODELS{"clip-b16-vision", "clip-b16-text", "clip-b16-tokenizer"};

namespace {

constexpr const char* kDownloadMessage = "Not downloaded yet: it comes with the one-time download (Download button).";

fs::path state_file() { return stack::data_dir() / "setup.json"; }

bool set_value(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_array() || v.is_object() || v.is_string()) return !v.empty();
  return true;
}

// One tool check; `finder` returns the program's path or throws MissingTool.
Json tool_check(const std::function<std::string()>& finder) {
  try {
    return Json{{"ok", true}, {"path", finder()}, {"message", "Installed."}};
  } catch (const media_tools::MissingTool& e) {
    const std::string sentence = e.what();
    if (sentence.find("is here") != std::string::npos || sentence.find("lacks") != std::string::npos) {
      return Json{{"ok", false}, {"message", sentence}};
    }
    if (media_tools::package()) return Json{{"ok", false}, {"download", true}, {"message", kDownloadMessage}};
    // On Linux no one command installs the tool on every distribution, so there is no fix line.
    return Json{{"ok", false}, {"message", sentence}, {"fix", ""}, {"help", "Install it and make sure it's on the PATH."}};
  }
}

// The id the active profile names for a single slot, read without resolving its settings.
std::string chosen_id(const std::string& slot) {
  const Json doc = stack::load();
  const std::string active = doc.value("active", "Default");
  if (!doc.contains("profiles") || !doc["profiles"].contains(active)) return "";
  const Json& profile = doc["profiles"][active];
  if (!profile.is_object() || !profile.contains(slot) || !profile[slot].is_object()) return "";
  return profile[slot].value("id", "");
}

Json service_check(const std::string& slot, const ServiceTest& test) {
  Json entry;
  try {
    entry = stack::active_entries(slot, false);
  } catch (const base::KeyError& e) {
    // A chosen provider this engine doesn't know: its lookup failed, as a test of it would.
    return Json{{"ok", false}, {"id", chosen_id(slot)}, {"message", e.sentence()}};
  }
  if (!entry.is_object() || entry.empty() || !entry.contains("id")) {
    return Json{{"ok", false}, {"id", nullptr}, {"message", "Not chosen yet."}};
  }
  const std::string id = entry.value("id", "");
  try {
    const Json result = test(entry);
    return Json{{"ok", base::truthy(result.value("ok", Json(false)))}, {"id", id}, {"message", result.value("message", "")}};
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"id", id}, {"message", e.what()}};
  }
}

std::map<std::string, Json> model_status_by_id() {
  std::map<std::string, Json> out;
  for (const auto& row : models::status()) out[row.value("id", "")] = row;
  return out;
}

}  // namespace

std::string edition() {
  const char* value = std::getenv("KESTRIO_EDITION");
  if (value == nullptr) return "full";
  return base::to_lower(base::strip(value)) == "trell" ? "trell" : "full";
}

std::vector<std::string> needed_models() {
  std::vector<std::string> out{models::default_whisper()};
  if (edition() == "trell") return out;
  out.insert(out.end(), CLIP_MODELS.begin(), CLIP_MODELS.end());
  return out;
}

namespace {

// setup.json: whether the first-run setup was finished (any value that counts as true) and when
// it was last marked. Members of its own are kept.
struct State {
  Json done = false;
  std::optional<double> at;
  Json extra = Json::object();
};

const base::RecordSpec<State>& state_spec() {
  static const auto spec = base::RecordSpec<State>("setup state")
                               .field("done", &State::done)
                               .field("at", &State::at, base::Rule().omit_null())
                               .lenient()
                               .keep_unknown(&State::extra);
  return spec;
}

State stored_state() {
  try {
    std::ifstream in(state_file(), std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      const std::string bytes = text.str();
      if (base::valid_utf8(bytes)) {
        const Json doc = base::json_parse(bytes);
        if (doc.is_object()) return base::read_record(state_spec(), doc);
      }
    }
  } catch (const std::exception&) {
  }
  std::error_code ec;
  return State{fs::exists(stack::file(), ec), std::nullopt, Json::object()};
}

}  // namespace

Json state() { return base::write_record(state_spec(), stored_state()); }

Json mark_done(bool done) {
  const Json doc = base::write_record(state_spec(), State{done, base::unix_now(), Json::object()});
  const fs::path target = state_file();
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << base::json_text(doc);
  out.close();
  if (!out) throw base::RuntimeError("Could not save the setup state. Check that the disk has free space.");
  return doc;
}

Json checks(const ServiceTest& test) {
  Json out = Json::object();
  out["ffmpeg"] = tool_check([] { return media_tools::ffmpeg(); });
  out["whisper"] = tool_check([] { return media_tools::find_tool("whisper-cli", "whisper.cpp"); });

  const auto status = model_status_by_id();
  Json missing = Json::array();
  std::int64_t size = 0;
  for (const std::string& id : needed_models()) {
    auto it = status.find(id);
    if (it == status.end() || it->second.value("installed", false)) continue;
    const Json& row = it->second;
    missing.push_back(Json{{"id", id}, {"label", row.value("label", "")}, {"plain", row.value("plain", "")},
                           {"size", row.value("size", 0)}});
    size += row.value("size", std::int64_t{0});
  }
  const std::int64_t tools_size = media_tools::status().value("size", std::int64_t{0});
  out["models"] = Json{{"ok", missing.empty() && tools_size == 0}, {"missing", missing}, {"size", size + tools_size},
                       {"tools_size", tools_size}};
  if (test) {
    out["llm"] = service_check("llm", test);
    if (edition() == "full") out["voiceover"] = service_check("voiceover", test);
  }
  bool ready = true;
  for (const auto& [key, value] : out.items()) ready = ready && value.value("ok", false);
  out["ready"] = ready;
  out["done"] = base::truthy(stored_state().done);
  out["edition"] = edition();
  return out;
}

Json merge_starter(const Json& old_profile, const Json& fresh) {
  Json out = old_profile.is_object() ? old_profile : Json::object();
  for (const auto& [key, plan] : fresh.items()) {
    const Json mine = old_profile.is_object() && old_profile.contains(key) ? old_profile[key] : Json();
    if (key == "llm") {
      const bool keep = mine.is_object() && set_value(plan) && plan.is_object() && mine.value("id", Json()) == plan.value("id", Json());
      out[key] = keep ? mine : plan;
    } else {
      out[key] = set_value(mine) ? mine : plan;
    }
  }
  return out;
}

Json apply_starter(const std::string& name) {
  if (!stack::starters().contains(name)) throw base::ValueError("Unknown starter setup: " + name);
  const bool first_run = !base::truthy(stored_state().done);
  const Json fresh = stack::starter(name);
  stack::update([&](Json& doc) {
    const std::string active = doc.value("active", "Default");
    Json& profiles = doc["profiles"];
    const Json current = profiles.contains(active) && profiles[active].is_object() ? profiles[active] : Json::object();
    profiles[active] = merge_starter(current, fresh);
  });
  if (first_run) mark_done(false);
  return checks();
}

std::vector<std::string> download_models(const std::function<void(double)>& on_progress, const base::CancelToken* cancel) {
  const auto status = model_status_by_id();
  std::vector<std::pair<std::string, std::int64_t>> fetch;
  for (const std::string& id : needed_models()) {
    auto it = status.find(id);
    if (it == status.end() || it->second.value("installed", false)) continue;
    fetch.emplace_back(id, it->second.value("size", std::int64_t{0}));
  }
  const Json tools = media_tools::status();
  const bool tools_missing = tools.contains("missing") && !tools["missing"].empty();
  const std::int64_t tools_size = tools_missing && media_tools::package() ? tools.value("size", std::int64_t{0}) : 0;
  std::int64_t total = tools_size;
  for (const auto& [id, size] : fetch) total += size;
  if (total == 0) total = 1;
  std::int64_t done = 0;
  std::vector<std::string> fetched;
  if (tools_size > 0) {
    media_tools::ensure(
        [&](std::int64_t have, std::int64_t) {
          if (on_progress) on_progress(static_cast<double>(have) / static_cast<double>(total));
        },
        cancel);
    done += tools_size;
  }
  for (const auto& [id, size] : fetch) {
    if (cancel != nullptr && cancel->cancelled()) break;
    const std::int64_t before = done;
    models::ensure(
        id,
        [&](std::int64_t have, std::int64_t) {
          if (on_progress) on_progress(static_cast<double>(before + have) / static_cast<double>(total));
        },
        cancel);
    done += size;
    fetched.push_back(id);
  }
  return fetched;
}

}  // namespace kestrio::core::setup
