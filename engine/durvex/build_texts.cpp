#include "durvex/build_texts.hpp"

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"

namespace kestrio::durvex::build {

namespace {

constexpr std::size_t OPENING_WORDS = 45;
constexpr std::size_t OPENING_BEATS = 6;
constexpr int MIN_CHAPTERS = 3;
constexpr double MIN_CHAPTER_SECONDS = 10.0;
// One pinned comment may hold 10,000 characters; parts stay a little under it.
constexpr std::size_t COMMENT_PART = 9800;
constexpr const char* MAP_CREDIT = "Map data: Natural Earth (public domain). Place names: GeoNames, CC BY 4.0.";

const base::Regex& not_name_chars() {
  static const base::Regex re(R"([^\w\- ]+)");
  return re;
}

const base::Regex& words_re() {
  static const base::Regex re(R"(\S+)");
  return re;
}

std::size_t word_count(const std::string& text) { return words_re().find_all(text).size(); }

std::size_t chars(const std::string& text) { return base::code_points(text); }

Json stored_timeline(const Project& project) {
  const Json data = project.load();
  auto it = data.find("timeline");
  return it != data.end() && it->is_object() ? *it : Json::object();
}

std::string opening(const Script& sc) {
  std::string joined;
  for (std::size_t i = 0; i < sc.beats.size() && i < OPENING_BEATS; ++i) {
    if (i) joined += ' ';
    joined += sc.beats[i].text;
  }
  std::string taken;
  std::size_t count = 0;
  for (const auto& sentence : script::split_sentences(joined)) {
    const std::size_t words = word_count(sentence);
    if (count > 0 && count + words > OPENING_WORDS) break;
    if (!taken.empty()) taken += ' ';
    taken += sentence;
    count += words;
  }
  return taken.empty() ? sc.title : taken;
}

struct Sections {
  std::string opening;
  std::vector<std::string> chapters;
  bool has_sources = false;
  std::vector<std::string> source_lines;
  bool maps = false;
};

// The description from its sections with `credits` (none, or "Footage credits:" and its lines)
// between the sources and the map credit.
std::string assemble(const Sections& s, const std::vector<std::string>& credits) {
  std::vector<std::vector<std::string>> blocks;
  blocks.push_back({s.opening});
  if (!s.chapters.empty()) {
    std::vector<std::string> block{"Chapters:"};
    block.insert(block.end(), s.chapters.begin(), s.chapters.end());
    blocks.push_back(block);
  }
  if (s.has_sources) {
    std::vector<std::string> block{"Sources:"};
    block.insert(block.end(), s.source_lines.begin(), s.source_lines.end());
    blocks.push_back(block);
  }
  if (!credits.empty()) blocks.push_back(credits);
  if (s.maps) blocks.push_back({MAP_CREDIT});
  std::string text;
  for (const auto& block : blocks) {
    for (const auto& line : block) text += line + "\n";
    text += "\n";
  }
  return youtube_safe(base::strip(text) + "\n");
}

std::vector<std::string> credits_block(const std::vector<std::string>& lines, std::optional<std::size_t> left_out) {
  std::vector<std::string> block{"Footage credits:"};
  block.insert(block.end(), lines.begin(), lines.end());
  if (left_out) block.push_back("\u2026and " + std::to_string(*left_out) + " more. " + FULL_CREDITS_NOTE);
  return block;
}

}  // namespace

void remove_side_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) throw std::filesystem::filesystem_error("Couldn't remove the old side file", path, ec);
}

std::string export_name(const Script& sc) {
  const std::string title = sc.title.empty() ? "video" : sc.title;
  std::string name = base::strip(not_name_chars().replace(title, ""));
  return name.empty() ? "video" : name;
}

std::string youtube_safe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "\u2039";
    else if (c == '>')
      out += "\u203A";
    else
      out += c;
  }
  return out;
}

std::string clock(double t) {
  const long whole = static_cast<long>(std::floor(t));
  char buf[32];
  if (whole >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", whole / 3600, (whole % 3600) / 60, whole % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", whole / 60, whole % 60);
  return buf;
}

std::vector<std::string> chapters(const Project& project, const Script& sc) {
  const Json timeline = stored_timeline(project);
  std::map<std::string, double> starts;
  if (auto beats = timeline.find("beats"); beats != timeline.end() && beats->is_array()) {
    for (const auto& b : *beats) {
      if (b.is_object() && b.contains("id") && b["id"].is_string() && b.contains("start") && b["start"].is_number())
        starts[b["id"].get<std::string>()] = b["start"].get<double>();
    }
  }
  struct Chapter {
    double start;
    std::string section;
  };
  std::vector<Chapter> opened;
  for (const auto& beat : sc.beats) {
    const std::string section = base::strip(beat.section);
    auto at = starts.find(beat.id);
    if (section.empty() || at == starts.end()) continue;
    if (!opened.empty() && opened.back().section == section) continue;
    opened.push_back({opened.empty() ? 0.0 : at->second, section});
  }
  std::vector<Chapter> kept;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    if (i + 1 < opened.size() && opened[i + 1].start - opened[i].start < MIN_CHAPTER_SECONDS) continue;
    kept.push_back(opened[i]);
  }
  if (static_cast<int>(kept.size()) < MIN_CHAPTERS || kept.front().start != 0.0) return {};
  std::vector<std::string> lines;
  for (const auto& c : kept) lines.push_back(clock(c.start) + " " + c.section);
  return lines;
}

bool uses_maps(const Project& project) {
  const Json timeline = stored_timeline(project);
  const Json tracks = timeline.value("tracks", Json::object());
  if (!tracks.is_object() || !tracks.contains("video") || !tracks["video"].is_array()) return false;
  for (const auto& item : tracks["video"]) {
    if (!item.is_object()) continue;
    const Json graphic = item.value("graphic", Json::object());
    if (!graphic.is_object() || !graphic.contains("layers") || !graphic["layers"].is_array()) continue;
    for (const auto& layer : graphic["layers"])
      if (layer.is_object() && base::plain_text(layer.value("type", Json())) == "map") return true;
  }
  return false;
}

std::string description(const Project& project, const Script& sc, std::size_t limit) {
  Sections s;
  s.opening = opening(sc);
  s.chapters = chapters(project, sc);
  s.has_sources = !sc.sources.empty();
  for (const auto& source : sc.sources) {
    const std::string url = source.is_object() ? base::plain_text(source.value("url", Json())) : "";
    if (url.empty()) continue;
    s.source_lines.push_back("- " + base::plain_text(source.value("title", Json())) + ": " + url);
  }
  s.maps = uses_maps(project);

  const auto linked = project.credit_lines(true);
  if (linked.empty()) return assemble(s, {});
  std::string text = assemble(s, credits_block(linked, std::nullopt));
  if (chars(text) <= limit) return text;
  const auto plain = project.credit_lines(false);
  text = assemble(s, credits_block(plain, std::nullopt));
  if (chars(text) <= limit) return text;
  std::vector<std::string> taken;
  for (const auto& line : plain) {
    std::vector<std::string> trial = taken;
    trial.push_back(line);
    const std::size_t left = plain.size() - taken.size() - 1;
    if (chars(assemble(s, credits_block(trial, left))) > limit) break;
    taken = std::move(trial);
  }
  return assemble(s, credits_block(taken, plain.size() - taken.size()));
}

void full_credits(const Project& project, const std::filesystem::path& path, const std::string& description) {
  if (description.find(FULL_CREDITS_NOTE) == std::string::npos) {
    remove_side_file(path);
    return;
  }
  std::vector<std::string> parts;
  std::string current = "Footage credits:";
  for (const auto& line : project.credit_lines(true)) {
    if (chars(current) + 1 + chars(line) > COMMENT_PART) {
      parts.push_back(current);
      current = "Footage credits (continued):";
    }
    current += "\n" + line;
  }
  parts.push_back(current);
  std::string text = "Paste this as a pinned comment on the video";
  if (parts.size() >= 2)
    text += " (" + std::to_string(parts.size()) + " comments: YouTube allows 10,000 characters in one)";
  text += ".\n\n";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += "\n\n----------\n\n";
    text += youtube_safe(parts[i]);
  }
  text += "\n";
  base::write_atomic(path, text);
}

}  // namespace kestrio::durvex::build
