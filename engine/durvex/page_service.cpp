// The long-form service's smaller Build page pieces: the channel's accuracy confirmation as the
// page shows and sets it, and the presenter's own lines with the request for their clips.
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "durvex/channel.hpp"
#include "durvex/edits.hpp"
#include "durvex/presenter.hpp"
#include "durvex/service.hpp"

namespace kestrio::durvex::service {

namespace fs = std::filesystem;
using core::project::Project;

namespace {

Json accuracy_record(const std::string& channel, const channel::ChannelSettings& s) {
  return Json{{"channel", channel}, {"footage", s.footage}, {"confirm_accuracy", s.confirm_accuracy}};
}

// Writes the request beside the clips unless the note already holds exactly that text, so an
// unchanged note keeps its time stamp.
void keep_note(const fs::path& note, const std::string& text) {
  const auto held = base::read_file(note);
  if (held && !base::valid_utf8(*held)) {
    throw base::ValueError("\"" + note.filename().string() + "\" in the presenter folder isn't UTF-8 text.");
  }
  if (held && *held == text) return;
  base::write_atomic(note, text);
}

}  // namespace

Json channel_settings(const std::string& path) {
  const Project p = open_project(path);
  const std::string name = channel_of(p);
  return accuracy_record(name, channel::load(name));
}

Json set_confirm_accuracy(const std::string& path, bool on) {
  const Project p = open_project(path);
  const std::string name = channel_of(p);
  channel::ChannelSettings s = channel::load(name);
  s.confirm_accuracy = on;
  channel::save(name, s);
  return channel_settings(path);
}

Json presenter_lines(const std::string& path, bool repick) {
  const Project p = open_project(path);
  const channel::ChannelSettings settings = channel::load(channel_of(p));
  if (settings.presenter_mode != "own") return Json{{"on", false}};

  const std::optional<script::Script> sc = load_script(p);
  if (!sc || sc->beats.empty()) {
    return Json{{"on", true}, {"consent", settings.presenter_consent}, {"lines", Json::array()}, {"folder", ""},
                {"request", ""}};
  }
  if (repick) presenter::repick(p);
  const script::Script voiced = edits::voiced_script(p, *sc);
  const std::vector<Json> rows = presenter::lines(p, voiced.beats, settings);

  const fs::path folder = p.dir() / presenter::CLIPS;
  fs::create_directory(folder);
  const std::string text = presenter::request(p, rows);
  const fs::path note = folder / "lines for Claude.txt";
  if (!rows.empty()) keep_note(note, text);
  return Json{{"on", true},
              {"consent", settings.presenter_consent},
              {"lines", rows},
              {"folder", folder.string()},
              {"note", rows.empty() ? std::string() : note.string()},
              {"request", text}};
}

}  // namespace kestrio::durvex::service
