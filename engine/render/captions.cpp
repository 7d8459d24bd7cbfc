#include "render/captions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/text.hpp"

namespace kestrio::render::captions {

namespace {

bool ends_with_any(std::string_view word, std::string_view endings) {
  return !word.empty() && endings.find(word.back()) != std::string_view::npos;
}

constexpr std::string_view BREAKS = ".?!,;:";
constexpr std::string_view SENTENCE_ENDS = ".?!";

long long rounded(double v) { return static_cast<long long>(base::round_half_even(v)); }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace

std::vector<Word> all_words(const std::vector<CaptionItem>& captions) {
  std::vector<Word> out;
  for (const auto& item : captions)
    for (const auto& w : item.words)
      if (!base::strip(w.w).empty() && w.e > w.s) out.push_back(w);
  std::stable_sort(out.begin(), out.end(), [](const Word& a, const Word& b) { return a.s < b.s; });
  return out;
}

int align_of(std::string_view position) {
  if (position == "bottom") return 2;
  if (position == "center") return 5;
  if (position == "top") return 8;
  throw base::ValueError("Unknown caption position '" + std::string(position) + "'.");
}

std::string ass_color(std::string_view hex_rgb, std::string_view alpha) {
  std::string_view h = hex_rgb;
  while (!h.empty() && h.front() == '#') h.remove_prefix(1);
  if (h.size() != 6) throw base::ValueError("bad color '" + std::string(hex_rgb) + "'");
  std::string out = "&H" + std::string(alpha) + std::string(h.substr(4, 2)) + std::string(h.substr(2, 2)) +
                    std::string(h.substr(0, 2));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ass_time(double t) {
  const long long cs = rounded(std::max(t, 0.0) * 100);
  return fmt::format("{}:{:02}:{:02}.{:02}", cs / 360000, (cs / 6000) % 60, (cs / 100) % 60, cs % 100);
}

std::string ass_escape(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c == '\\') continue;
    if (c == '{') out += '(';
    else if (c == '}') out += ')';
    else if (c == '\n') out += "\\N";
    else out += c;
  }
  return out;
}

std::vector<std::vector<Word>> chunk_words(const std::vector<Word>& words, int n) {
  std::vector<std::vector<Word>> chunks;
  std::vector<Word> current;
  for (const Word& w : words) {
    if (!current.empty() &&
        (static_cast<int>(current.size()) >= n || w.s - current.back().e > 0.7 || ends_with_any(current.back().w, BREAKS))) {
      chunks.push_back(std::move(current));
      current.clear();
    }
    current.push_back(w);
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

bool build_ass(const std::filesystem::path& path, const Canvas& canvas, const CaptionStyle& st,
               const std::vector<CaptionItem>& captions, const std::vector<OverlayItem>& overlays) {
  const std::string hl = ass_color(st.highlight);
  const int cap_margin = st.position == "bottom" ? st.margin
                         : st.position == "top"  ? static_cast<int>(rounded(canvas.height * 0.12))
                                                 : 0;
  const std::string cap_outline_colour = st.box ? ass_color(st.box_color, "30") : "&H00000000";
  const int cap_outline = st.box ? std::max<int>(st.outline, static_cast<int>(rounded(st.size * 0.18))) : st.outline;
  const std::string over_bg = ass_color(st.overlay_background);

  std::vector<std::string> lines = {
      "[Script Info]", "ScriptType: v4.00+", fmt::format("PlayResX: {}", canvas.width),
      fmt::format("PlayResY: {}", canvas.height), "WrapStyle: 0", "ScaledBorderAndShadow: yes",
      "YCbCr Matrix: TV.709", "", "[V4+ Styles]",
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding",
      fmt::format("Style: Cap,{},{},{},&H000000FF,{},&H80000000,-1,0,0,0,100,100,0,0,{},{},{},{},{},{},{},1", st.font,
                  st.size, ass_color(st.color), cap_outline_colour, st.box ? 3 : 1, cap_outline, st.box ? 0 : st.shadow,
                  align_of(st.position), canvas.width / 20, canvas.width / 20, cap_margin),
      fmt::format("Style: Over,{},{},{},&H000000FF,{},{},-1,0,0,0,100,100,0,0,3,{},0,8,{},{},{},1", st.overlay_font,
                  st.overlay_size, ass_color(st.overlay_color), over_bg, over_bg, std::max(4, st.overlay_size / 4),
                  canvas.width / 16, canvas.width / 16, canvas.height / 12),
      "", "[Events]", "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text"};
  const std::size_t header = lines.size();

  std::vector<std::pair<double, double>> spans;
  if (st.enabled)
    for (const auto& item : captions)
      if (!item.words.empty()) spans.emplace_back(item.start, item.end);
  const int clear = st.margin + static_cast<int>(st.size * 1.4) + 2 * st.outline + canvas.height / 54;

  for (const auto& o : overlays) {
    std::string tags = "\\an" + std::to_string(align_of(o.align));
    if (o.font && !o.font->empty()) tags += "\\fn" + *o.font;
    if (o.size && *o.size != 0) tags += "\\fs" + std::to_string(*o.size);
    if (o.color && !o.color->empty()) tags += "\\c" + ass_color(*o.color);
    if (o.background && !o.background->empty())
      tags += "\\3c" + ass_color(*o.background) + "\\4c" + ass_color(*o.background);
    int margin = o.margin.value_or(0);
    if (o.align == "bottom" &&
        std::any_of(spans.begin(), spans.end(), [&](const auto& s) { return s.first < o.end && s.second > o.start; }))
      margin = std::max(margin != 0 ? margin : canvas.height / 12, clear);
    lines.push_back(fmt::format("Dialogue: 2,{},{},Over,,0,0,{},,{{{}}}{}", ass_time(o.start), ass_time(o.end), margin,
                                tags, ass_escape(o.text)));
  }

  if (st.enabled) {
    const auto chunks = chunk_words(all_words(captions), st.words_per_chunk);
    const std::string grow = st.pop ? "\\fscx108\\fscy108" : "";
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      const auto& chunk = chunks[k];
      const double next_start = k + 1 < chunks.size() ? chunks[k + 1].front().s : chunk.back().e + 0.4;
      std::vector<std::string> texts;
      for (const Word& w : chunk) texts.push_back(ass_escape(st.uppercase ? base::to_upper(w.w) : w.w));
      for (std::size_t i = 0; i < chunk.size(); ++i) {
        const double a = chunk[i].s;
        double b = i + 1 < chunk.size() ? chunk[i + 1].s : std::min(next_start, chunk.back().e + 0.4);
        if (b <= a) b = a + 0.05;
        std::string text;
        for (std::size_t j = 0; j < texts.size(); ++j) {
          if (j) text += " ";
          text += j == i ? "{\\c" + hl + grow + "}" + texts[j] + "{\\r}" : texts[j];
        }
        lines.push_back(fmt::format("Dialogue: 0,{},{},Cap,,0,0,0,,{}", ass_time(a), ass_time(b), text));
      }
    }
  }
  base::write_atomic(path, join_lines(lines));
  return lines.size() > header;
}

std::string srt_time(double t) {
  const long long ms = rounded(std::max(t, 0.0) * 1000);
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
}

std::vector<std::vector<Word>> srt_lines(const std::vector<Word>& words, int max_words, int min_words) {
  std::vector<std::vector<Word>> lines;
  std::vector<Word> current;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (!current.empty()) {
      const int n = static_cast<int>(current.size());
      const bool pause = w.s - current.back().e > 0.7;
      const bool sentence_end = ends_with_any(current.back().w, SENTENCE_ENDS);
      bool full = n >= max_words;
      if (full && !pause && !sentence_end) {
        // A line may run one or two words past the limit to end on punctuation.
        const bool punct_ahead = ends_with_any(w.w, BREAKS) || (i + 1 < words.size() && ends_with_any(words[i + 1].w, BREAKS));
        if (punct_ahead && n < max_words + 2) full = false;
      }
      if (pause || sentence_end || full || (n > max_words && ends_with_any(current.back().w, BREAKS))) {
        lines.push_back(std::move(current));
        current.clear();
      }
    }
    current.push_back(w);
  }
  if (!current.empty()) lines.push_back(std::move(current));

  std::vector<std::vector<Word>> result;
  for (auto& line : lines) {
    if (!result.empty()) {
      auto& prev = result.back();
      if (static_cast<int>(line.size()) < min_words && !ends_with_any(prev.back().w, SENTENCE_ENDS) &&
          static_cast<int>(prev.size() + line.size()) <= max_words + 2 && line.front().s - prev.back().e < 0.7) {
        prev.insert(prev.end(), line.begin(), line.end());
        continue;
      }
    }
    result.push_back(std::move(line));
  }
  return result;
}

bool build_srt(const std::filesystem::path& path, const std::vector<CaptionItem>& captions, int words_per_line,
               double offset) {
  const auto lines = srt_lines(all_words(captions), words_per_line, 3);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const double start = line.front().s;
    double end = line.back().e + 0.3;
    if (i + 1 < lines.size()) end = std::min(end, lines[i + 1].front().s);
    if (i) out += "\n";
    std::string text;
    for (std::size_t j = 0; j < line.size(); ++j) text += (j ? " " : "") + line[j].w;
    out += fmt::format("{}\n{} --> {}\n{}\n", i + 1, srt_time(start + offset), srt_time(end + offset), text);
  }
  base::write_atomic(path, out);
  return !lines.empty();
}

}  // namespace kestrio::render::captions
