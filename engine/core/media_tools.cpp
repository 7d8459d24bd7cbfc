#include "core/media_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/http_client.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/stack.hpp"

namespace kestrio::core::media_tools {

namespace fs = std::filesystem;

namespace {

// The kept answers. One short critical section per read or update; every search and probe runs
// outside it, so two threads asking at once may both probe and either answer is kept.
struct Caches {
  std::mutex lock;
  std::optional<std::string> ffmpeg;
  std::optional<std::string> ffprobe;
  std::map<std::pair<std::string, std::string>, std::string> tools;
  std::optional<std::set<std::string>> encoders;
  std::optional<std::set<std::string>> filters;
  std::map<std::string, bool> encoder_tests;
  std::map<std::string, std::string> probe_errors;
};

Caches& caches() {
  static Caches c;
  return c;
}

// An existing regular file, following symbolic links.
bool is_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_executable_file(const std::string& path) { return is_file(path) && ::access(path.c_str(), X_OK) == 0; }

std::string tool_variable(std::string_view tool) {
  std::string name = "PRAMBLE_" + base::to_upper(tool);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// Hands each place to try for `tool` to `visit`, in search order, until `visit` returns true.
bool visit_candidates(std::string_view tool, const std::function<bool(const std::string&)>& visit) {
  if (std::string own = base::env(tool_variable(tool)); !own.empty()) {
    if (visit(own)) return true;
  }
  const std::string name = exe(tool);
  for (const fs::path& dir : bin_dirs()) {
    if (visit((dir / name).string())) return true;
  }
  if constexpr (IS_MAC) {
    for (const char* dir : {"/opt/homebrew/opt/ffmpeg-full/bin", "/usr/local/opt/ffmpeg-full/bin"}) {
      if (visit((fs::path(dir) / name).string())) return true;
    }
  }
  if (auto on_path = base::find_program(tool)) {
    if (visit(on_path->string())) return true;
  }
  if constexpr (IS_MAC) {
    for (const char* dir : {"/opt/homebrew/bin/", "/usr/local/bin/"}) {
      if (visit(std::string(dir) + std::string(tool))) return true;
    }
  }
  return false;
}

void record_probe_error(const std::string& program, std::string text) {
  Caches& c = caches();
  std::lock_guard guard(c.lock);
  c.probe_errors[program] = std::move(text);
}

// The last `n` code points of `text`.
std::string last_code_points(const std::string& text, std::size_t n) {
  const std::size_t total = base::code_points(text);
  if (total <= n) return text;
  const std::string head = base::cut_code_points(text, total - n);
  return text.substr(head.size());
}

bool has_all_needed(const std::set<std::string>& listed) {
  return std::includes(listed.begin(), listed.end(), NEEDED_FILTERS().begin(), NEEDED_FILTERS().end());
}

std::string lacks_message() {
  std::vector<std::string> names(NEEDED_FILTERS().begin(), NEEDED_FILTERS().end());  // set order: alphabetical
  std::string message = "FFmpeg was found but lacks caption/effects support (" + base::join(names, ", ") + "). ";
  message += IS_MAC ? "On a Mac run: brew install ffmpeg-full" : "Use a full FFmpeg build.";
  return message;
}

}  // namespace

const std::set<std::string>& NEEDED_FILTERS() {
  static const std::set<std::string> names{"ass", "loudnorm", "xfade", "zoompan", "sidechaincompress", "gblur"};
  return names;
}

fs::path tools_bin_dir() { return stack::data_dir() / "tools" / "bin"; }

std::vector<fs::path> bin_dirs() {
  std::vector<fs::path> dirs;
  if (std::string own = base::env("PRAMBLE_BIN"); !own.empty()) dirs.emplace_back(own);
  dirs.push_back(tools_bin_dir());
  std::error_code ec;
  fs::path self = fs::canonical(base::self_exe(), ec);
  if (ec) self = base::self_exe();
  dirs.push_back(self.parent_path() / "bin");
  // The helper programs installed with the engine (whisper-cli).
  dirs.push_back(base::shipped_path(base::LIBEXEC_DIR));
#ifdef KESTRIO_CHECKOUT_DIR
  // A developer checkout keeps hand-built tools in its top-level bin folder.
  dirs.push_back(fs::path(KESTRIO_CHECKOUT_DIR) / "bin");
#endif
  return dirs;
}

std::string exe(std::string_view tool) { return IS_WIN ? std::string(tool) + ".exe" : std::string(tool); }

std::vector<std::string> candidates(std::string_view tool) {
  std::vector<std::string> out;
  visit_candidates(tool, [&](const std::string& path) {
    out.push_back(path);
    return false;
  });
  return out;
}

std::string run_probe(const std::vector<std::string>& cmd, int timeout_seconds) {
  base::ProcessOptions options;
  options.timeout = std::chrono::seconds(timeout_seconds);
  base::ProcessResult result;
  try {
    result = base::run_process(cmd, options);
  } catch (const base::ProcessStartError& e) {
    record_probe_error(cmd.front(), "couldn't start: " + std::system_category().message(e.error_number()));
    return "";
  }
  if (result.timed_out) {
    record_probe_error(cmd.front(), fmt::format("didn't answer within {} seconds", timeout_seconds));
    return "";
  }
  // A listing printed by a program that then exits non-zero is still a listing.
  if (result.exit_code != 0 && result.out.empty()) {
    record_probe_error(cmd.front(),
                       fmt::format("exit code {}: {}", result.exit_code, last_code_points(base::strip(result.err), 200)));
  }
  return result.out;
}

std::optional<std::string> last_probe_error(const std::string& program) {
  Caches& c = caches();
  std::lock_guard guard(c.lock);
  auto it = c.probe_errors.find(program);
  if (it == c.probe_errors.end()) return std::nullopt;
  return it->second;
}

std::set<std::string> parse_filters(std::string_view listing) {
  std::set<std::string> names;
  for (const std::string& line : base::split(listing, "\n")) {
    const auto fields = base::split_whitespace(line);
    // The third column is the filter's input->output shape; headings and the legend have none.
    if (fields.size() >= 3 && fields[2].find("->") != std::string::npos) names.insert(fields[1]);
  }
  return names;
}

std::set<std::string> parse_encoders(std::string_view listing) {
  std::set<std::string> names;
  for (const std::string& line : base::split(listing, "\n")) {
    const auto fields = base::split_whitespace(line);
    // The first column holds six capability flags, the first marking video, audio or subtitles.
    if (fields.size() >= 2 && fields[0].size() == 6 &&
        (fields[0][0] == 'V' || fields[0][0] == 'A' || fields[0][0] == 'S')) {
      names.insert(fields[1]);
    }
  }
  return names;
}

std::set<std::string> list_filters(const std::string& ffmpeg) {
  return parse_filters(run_probe({ffmpeg, "-hide_banner", "-filters"}, 120));
}

std::set<std::string> list_encoders(const std::string& ffmpeg) {
  return parse_encoders(run_probe({ffmpeg, "-hide_banner", "-encoders"}));
}

std::string ffmpeg() {
  Caches& c = caches();
  {
    std::lock_guard guard(c.lock);
    if (c.ffmpeg) return *c.ffmpeg;
  }
  std::vector<std::string> tried;
  std::string found;
  visit_candidates("ffmpeg", [&](const std::string& path) {
    if (std::find(tried.begin(), tried.end(), path) != tried.end() || !is_file(path)) return false;
    tried.push_back(path);
    if (!has_all_needed(list_filters(path))) return false;
    found = path;
    return true;
  });
  if (!found.empty()) {
    std::lock_guard guard(c.lock);
    c.ffmpeg = found;
    return found;
  }
  if (tried.empty()) throw MissingTool("FFmpeg is not installed.");
  for (const std::string& path : tried) {
    if (auto error = last_probe_error(path)) {
      // The first path tried is named even when the record belongs to a later one.
      throw MissingTool("FFmpeg is here (" + tried.front() + ") but checking it failed: " + *error +
                        ". If Windows Security blocked it, allow it there, then click Check again.");
    }
  }
  throw MissingTool(lacks_message());
}

std::string ffprobe() {
  Caches& c = caches();
  {
    std::lock_guard guard(c.lock);
    if (c.ffprobe) return *c.ffprobe;
  }
  const fs::path beside = fs::path(ffmpeg()).parent_path() / exe("ffprobe");
  std::error_code ec;
  std::string found;
  if (fs::exists(beside, ec)) {
    found = beside.string();
  } else {
    visit_candidates("ffprobe", [&](const std::string& path) {
      if (!is_file(path)) return false;
      found = path;
      return true;
    });
  }
  if (found.empty()) throw MissingTool("ffprobe is not installed (it ships with FFmpeg).");
  std::lock_guard guard(c.lock);
  c.ffprobe = found;
  return found;
}

std::string find_tool(const std::string& tool, const std::string& brew_formula) {
  Caches& c = caches();
  const auto key = std::make_pair(tool, brew_formula);
  {
    std::lock_guard guard(c.lock);
    if (auto it = c.tools.find(key); it != c.tools.end()) return it->second;
  }
  std::string found;
  const auto take = [&](const std::string& path) {
    if (!is_executable_file(path)) return false;
    found = path;
    return true;
  };
  bool done = visit_candidates(tool, take);
  if (!done && IS_MAC && !brew_formula.empty()) {
    done = take("/opt/homebrew/opt/" + brew_formula + "/bin/" + tool) ||
           take("/usr/local/opt/" + brew_formula + "/bin/" + tool);
  }
  if (!done) throw MissingTool(tool + " is not installed.");
  std::lock_guard guard(c.lock);
  c.tools[key] = found;
  return found;
}

std::set<std::string> encoders() {
  Caches& c = caches();
  {
    std::lock_guard guard(c.lock);
    if (c.encoders) return *c.encoders;
  }
  std::set<std::string> listed = list_encoders(ffmpeg());
  // An empty listing means the run failed; keeping it would hide a working FFmpeg until restart.
  if (!listed.empty()) {
    std::lock_guard guard(c.lock);
    c.encoders = listed;
  }
  return listed;
}

std::set<std::string> filters() {
  Caches& c = caches();
  {
    std::lock_guard guard(c.lock);
    if (c.filters) return *c.filters;
  }
  std::set<std::string> listed = list_filters(ffmpeg());
  if (!listed.empty()) {
    std::lock_guard guard(c.lock);
    c.filters = listed;
  }
  return listed;
}

void reset_caches() {
  Caches& c = caches();
  std::lock_guard guard(c.lock);
  c.ffmpeg.reset();
  c.ffprobe.reset();
  c.tools.clear();
  c.encoders.reset();
  c.filters.reset();
  c.encoder_tests.clear();
}

namespace detail {

std::optional<bool> cached_encoder_test(const std::string& encoder) {
  Caches& c = caches();
  std::lock_guard guard(c.lock);
  auto it = c.encoder_tests.find(encoder);
  if (it == c.encoder_tests.end()) return std::nullopt;
  return it->second;
}

void store_encoder_test(const std::string& encoder, bool works) {
  Caches& c = caches();
  std::lock_guard guard(c.lock);
  c.encoder_tests[encoder] = works;
}

}  // namespace detail

bool is_web(std::string_view input) { return input.starts_with("http://") || input.starts_with("https://"); }

std::vector<std::string> web_inputs(const std::vector<std::string>& args, bool user_agent) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k] == "-i" && k + 1 < args.size() && is_web(args[k + 1])) {
      out.emplace_back("-protocol_whitelist");
      out.emplace_back(WEB_PROTOCOLS);
      const bool given = (k >= 1 && args[k - 1] == "-user_agent") || (k >= 2 && args[k - 2] == "-user_agent");
      if (user_agent && !given) {
        out.emplace_back("-user_agent");
        out.emplace_back(base::http::USER_AGENT);
      }
    }
    out.push_back(args[k]);
  }
  return out;
}

}  // namespace kestrio::core::media_tools
