#include "render/assemble.hpp"

#include <fmt/format.h>

#include <map>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "core/memguard.hpp"
#include "core/system.hpp"
#include "render/segments.hpp"

namespace kestrio::render::assemble {

namespace fs = std::filesystem;

namespace {

std::string tb(int fps) { return fmt::format("settb=1/{0},setpts=N/({0}*TB)", fps); }

// A path for the concat demuxer's list: forward slashes, inside single quotes, a quote in the path
// closed, escaped and opened again.
std::string quoted(const fs::path& p) {
  std::string s = p.generic_string();
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string xfade_name(const std::string& style) {
  static const std::map<std::string, std::string> table = {{"dissolve", "fade"}, {"dip", "fadeblack"},
                                                          {"flash", "fadewhite"}, {"blur", "hblur"},
                                                          {"slide", "smoothleft"}, {"grey", "fadegrays"}};
  auto it = table.find(style);
  return it == table.end() ? "fade" : it->second;
}

int total_frames(const std::vector<Piece>& pieces) {
  int n = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) n += pieces[i].frames - (i ? pieces[i].fade_in : 0);
  return n;
}

int group_size() {
  // Every input of a crossfade pass is an open clip that costs memory.
  if (core::system::small_machine() || core::memguard::pressure() != "ok") return 6;
  return GROUP;
}

std::string key(const std::vector<Piece>& pieces, int fps) {
  std::string text = std::to_string(fps);
  for (const Piece& p : pieces)
    text += fmt::format("{}|{}|{}|{};", p.path.filename().string(), p.frames, p.fade_in, p.style);
  return base::sha1_hex(text).substr(0, 20);
}

std::vector<std::pair<std::size_t, std::size_t>> spans(const std::vector<Piece>& pieces, std::size_t group) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t n = pieces.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t j = std::min(i + group, n);
    std::size_t k = j;
    while (i + 1 < k && k < n && pieces[k].fade_in > 0) --k;
    out.emplace_back(i, k > i + 1 ? k : j);
    i = out.back().second;
  }
  return out;
}

void concat_copy(const std::vector<Piece>& pieces, const fs::path& out, int fps, const ffrun::RunOptions& run) {
  fs::path lst = out;
  lst.replace_extension(".txt");
  std::string text;
  for (const Piece& p : pieces) text += "file " + quoted(p.path) + "\n";
  base::write_atomic(lst, text);
  const int n = total_frames(pieces);
  ffrun::RunOptions opts = run;
  opts.duration = static_cast<double>(n) / fps;
  ffrun::run({"-f", "concat", "-safe", "0", "-i", lst.string(), "-c", "copy", "-frames:v", std::to_string(n),
              out.string()},
             opts);
  std::error_code ec;
  fs::remove(lst, ec);
}

std::pair<std::string, int> xfade_graph(const std::vector<Piece>& pieces, int fps) {
  std::vector<std::string> chain;
  for (std::size_t i = 0; i < pieces.size(); ++i) chain.push_back(fmt::format("[{}:v]{}[n{}]", i, tb(fps), i));
  std::string cur = "n0";
  int acc = pieces.front().frames;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    const std::string nxt = "x" + std::to_string(i);
    if (p.fade_in > 0) {
      chain.push_back(fmt::format("[{}][n{}]xfade=transition={}:duration={:.6f}:offset={:.6f},{}[{}]", cur, i,
                                  xfade_name(p.style), static_cast<double>(p.fade_in) / fps,
                                  static_cast<double>(acc - p.fade_in) / fps, tb(fps), nxt));
      acc += p.frames - p.fade_in;
    } else {
      chain.push_back(fmt::format("[{}][n{}]concat=n=2:v=1:a=0,{}[{}]", cur, i, tb(fps), nxt));
      acc += p.frames;
    }
    cur = nxt;
  }
  chain.push_back(fmt::format("[{}]{},format=yuv420p[v]", cur, tb(fps)));
  std::string graph;
  for (std::size_t i = 0; i < chain.size(); ++i) graph += (i ? ";" : "") + chain[i];
  return {graph, acc};
}

void xfade_group(const std::vector<Piece>& pieces, const fs::path& out, int fps, const ffrun::RunOptions& run) {
  const auto [graph, frames] = xfade_graph(pieces, fps);
  std::vector<std::string> args;
  for (const Piece& p : pieces) {
    args.push_back("-i");
    args.push_back(p.path.string());
  }
  for (const std::string& a : {std::string("-filter_complex"), graph, std::string("-map"), std::string("[v]"),
                               std::string("-frames:v"), std::to_string(frames), std::string("-r"), std::to_string(fps)})
    args.push_back(a);
  for (const auto& a : segments::intermediate()) args.push_back(a);
  args.push_back(out.string());
  ffrun::RunOptions opts = run;
  opts.duration = static_cast<double>(frames) / fps;
  ffrun::run(args, opts);
}

fs::path assemble(const std::vector<Piece>& pieces, const fs::path& work, int fps, const ffrun::RunOptions& run) {
  if (pieces.empty()) throw base::ValueError("nothing to assemble");
  const std::string k = key(pieces, fps);
  const fs::path out = work / ("asm_" + k + ".mp4");
  std::error_code ec;
  if (fs::exists(out, ec)) return out;
  const fs::path tmp = work / ("asm_" + k + ".part.mp4");
  if (pieces.size() == 1 && pieces[0].fade_in == 0) return pieces[0].path;

  bool fades = false;
  for (std::size_t i = 1; i < pieces.size(); ++i) fades = fades || pieces[i].fade_in > 0;
  const std::size_t group = fades ? static_cast<std::size_t>(group_size()) : pieces.size();
  if (!fades || pieces.size() <= group) {
    if (!fades) concat_copy(pieces, tmp, fps, run);
    else xfade_group(pieces, tmp, fps, run);
    fs::rename(tmp, out);
    return out;
  }
  std::vector<Piece> groups;
  for (const auto& [i, j] : spans(pieces, group)) {
    std::vector<Piece> inner(pieces.begin() + static_cast<long>(i), pieces.begin() + static_cast<long>(j));
    const int first_fade = i == 0 ? 0 : inner.front().fade_in;
    const std::string first_style = inner.front().style;
    inner.front() = Piece{inner.front().path, inner.front().frames, 0, "dissolve"};
    groups.push_back(Piece{assemble(inner, work, fps, run), total_frames(inner), first_fade, first_style});
  }
  return assemble(groups, work, fps, run);
}

}  // namespace kestrio::render::assemble
