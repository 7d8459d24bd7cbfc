#include "durvex/subject_cards.hpp"

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/text.hpp"
#include "core/project.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>

namespace kestrio::durvex::subjects {

namespace {

constexpr int CARD_FORMAT = 4;

// A colour "#RRGGBB" as (red, green, blue).
std::array<int, 3> rgb(const std::string& colour) {
  const std::string c = base::strip(colour);
  auto hex = [](char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  bool ok = c.size() == 7 && c[0] == '#';
  for (std::size_t i = 1; ok && i < 7; ++i) ok = hex(c[i]) >= 0;
  if (!ok) throw base::ValueError("not a colour: '" + colour + "'");
  return {hex(c[1]) * 16 + hex(c[2]), hex(c[3]) * 16 + hex(c[4]), hex(c[5]) * 16 + hex(c[6])};
}

cv::Scalar bgr(const std::array<int, 3>& c) { return cv::Scalar(c[2], c[1], c[0]); }

// The font a card line is drawn in. No font files ship with the engine, so every card uses the
// picture library's built-in face at the asked pixel size; the display face stands for bold.
struct Face {
  int face = cv::FONT_HERSHEY_SIMPLEX;
  double scale = 1.0;
  int thickness = 1;
};

Face font(int size, bool bold) {
  Face f;
  f.face = bold ? cv::FONT_HERSHEY_DUPLEX : cv::FONT_HERSHEY_SIMPLEX;
  const int px = std::max(size, 1);
  f.thickness = std::max(1, px / (bold ? 12 : 18));
  f.scale = cv::getFontScaleFromHeight(f.face, px, f.thickness);
  return f;
}

cv::Size measure(const std::string& text, const Face& f) {
  int baseline = 0;
  return cv::getTextSize(text, f.face, f.scale, f.thickness, &baseline);
}

// The text in lines no wider than `width` where that can be done: words are never split, so a
// word wider than the line sits alone and runs past it.
std::vector<std::string> wrap(const std::string& text, const Face& f, int width) {
  std::vector<std::string> lines;
  std::string current;
  for (const auto& word : base::split_whitespace(text)) {
    const std::string next = base::strip(current + " " + word);
    if (measure(next, f).width <= width || current.empty()) {
      current = next;
    } else {
      lines.push_back(current);
      current = word;
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

}  // namespace

const Json& default_palette() {
  static const Json palette = Json{{"bg", "#0B0D12"},     {"text", "#F4F5F7"},   {"plate", "#0B0D12"},
                                   {"accent", "#4FD1C5"}, {"accent2", "#F6AD55"}, {"marker", "#F6E05E"},
                                   {"marker_text", "#111111"}, {"annot", "#FF3B30"}};
  return palette;
}

const Json& default_fonts() {
  static const Json fonts = Json{{"display", "BebasNeue-Regular.ttf"}, {"body", "Inter-VF.ttf:600"},
                                 {"accent", "Dosis-VF.ttf:700"},       {"mono", "JetBrainsMono-Bold.ttf"},
                                 {"uppercase_display", true},          {"tracking", 0.0}};
  return fonts;
}

Json card_layout(const core::project::Project& project) {
  try {
    const auto look = base::read_json_file(project.dir() / "video_look.json");
    if (look && look->is_object() && look->contains("card_layout")) return (*look)["card_layout"];
  } catch (const std::exception&) {
    // An unreadable look file is no look.
  }
  return "bar";
}

std::string card_key(const std::string& name, const std::vector<std::string>& facts, int width, int height,
                     const Json& palette, const Json& fonts, const Json& layout) {
  const Json items = Json::array({CARD_FORMAT, name, facts, width, height, palette, fonts, layout});
  return base::sha1_hex(base::json_text(items)).substr(0, 12);
}

std::pair<std::string, std::string> card(const core::project::Project& project, const Subject& s, int width, int height,
                                         const std::string& line) {
  const std::vector<std::string> facts = shown_facts(s, line);
  const Json& pal = default_palette();
  const Json& fonts = default_fonts();
  const Json layout = card_layout(project);
  const std::string key = card_key(s.canonical_name, facts, width, height, pal, fonts, layout);
  const auto folder = project.dir() / "media" / "cards";
  const auto out = folder / ("card_" + key + ".png");

  if (!std::filesystem::exists(out)) {
    std::filesystem::create_directories(folder);
    const auto bg = rgb(pal["bg"].get<std::string>());
    const auto fg = rgb(pal["text"].get<std::string>());
    const auto accent = rgb(pal["accent"].get<std::string>());
    std::array<int, 3> soft{};
    for (int i = 0; i < 3; ++i) soft[i] = static_cast<int>(std::lround(0.82 * fg[i] + 0.18 * bg[i]));
    cv::Mat pic(height, width, CV_8UC3, bgr(bg));
    const double k = std::min(width, height) / 1080.0;
    auto sz = [k](int n) { return static_cast<int>(n * k); };
    const bool bar = layout == "bar", rule_layout = layout == "rule", centre = layout == "centre";
    const std::string name =
        fonts.value("uppercase_display", false) ? base::to_upper(s.canonical_name) : s.canonical_name;
    const int pad = sz(120);
    const int x = bar ? pad + sz(56) : pad;
    const Face title_f = font(sz(104), true);
    const Face fact_f = font(sz(62), false);
    const int wmax = width - x - pad;
    std::vector<std::string> title = wrap(name, title_f, wmax);
    if (title.size() > 3) title.resize(3);
    std::vector<std::string> body;
    for (std::size_t i = 0; i < facts.size() && i < 4; ++i)
      for (auto& l : wrap(facts[i], fact_f, wmax)) body.push_back(std::move(l));
    if (body.size() > 6) body.resize(6);
    const int rule = rule_layout ? sz(64) : 0;
    const int h = rule + static_cast<int>(title.size()) * sz(120) + sz(40) + static_cast<int>(body.size()) * sz(82);
    int y = std::max(pad, (height - h) / 2);
    auto fill = [&](int x0, int y0, int x1, int y1) {
      cv::rectangle(pic, cv::Point(x0, y0), cv::Point(x1, y1), bgr(accent), cv::FILLED);
    };
    // The line's top at `yy`: the library draws from the baseline, so the text's height goes below.
    auto put = [&](const std::string& text, const Face& f, int yy, const std::array<int, 3>& colour) {
      const cv::Size size = measure(text, f);
      const int left = centre ? (width - size.width) / 2 : x;
      cv::putText(pic, text, cv::Point(left, yy + size.height), f.face, f.scale, bgr(colour), f.thickness, cv::LINE_AA);
    };
    if (bar) fill(pad, y, pad + sz(16), y + h);
    if (rule_layout) {
      fill(x, y, x + sz(140), y + sz(12));
      y += rule;
    }
    for (const auto& l : title) {
      put(l, title_f, y, fg);
      y += sz(120);
    }
    if (centre) {
      y += sz(14);
      fill((width - sz(120)) / 2, y + sz(16), (width + sz(120)) / 2, y + sz(26));
    }
    y += sz(40);
    for (const auto& l : body) {
      put(l, fact_f, y, soft);
      y += sz(82);
    }
    std::vector<unsigned char> png;
    if (!cv::imencode(".png", pic, png)) throw base::RuntimeError("The spec card couldn't be written.");
    const auto tmp = folder / ("card_" + key + ".part.png");
    base::write_atomic(out, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), tmp);
  }

  const Json entry = Json{{"source", "pramble"},      {"asset_id", "card-" + key}, {"kind", "image"},
                          {"license", "generated"},   {"attribution", ""},         {"page_url", ""},
                          {"title", "Spec card: " + s.canonical_name}};
  const std::string ledger_key = project.record(entry, out.string());
  return {ledger_key, out.string()};
}

}  // namespace kestrio::durvex::subjects
