#include "support/fake_ffmpeg.hpp"

#include <fstream>
#include <sstream>

namespace kestrio::testing {

namespace fs = std::filesystem;

namespace {

// One single-quoted shell word.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<std::string> needed_filter_names() {
  return {"ass", "gblur", "loudnorm", "sidechaincompress", "xfade", "zoompan"};
}

fs::path FakeFfmpeg::write(const fs::path& path) const {
  // The listings copy the shape of the real ones: a legend, a separator, then one row each.
  std::string filter_rows = "Filters:\n  T.. = Timeline support\n";
  for (const auto& f : filters) filter_rows += " ... " + f + "            V->V       A filter.\n";
  std::string encoder_rows = "Encoders:\n V..... = Video\n ------\n";
  for (const auto& e : encoders) encoder_rows += " V....D " + e + "              An encoder.\n";

  std::ostringstream s;
  s << "#!/bin/sh\n";
  s << "echo \"$*\" >> " << shell_word(path.string() + ".log") << "\n";
  s << "listing() {\n";
  s << "  [ -n " << shell_word(listing_err) << " ] && printf '%s\\n' " << shell_word(listing_err) << " >&2\n";
  s << "  exit " << listing_exit << "\n}\n";
  s << "case \"$2\" in\n";
  s << "  -filters) " << (silent_listing ? "" : "printf '%s' " + shell_word(filter_rows) + "; ") << "listing ;;\n";
  s << "  -encoders) " << (silent_listing ? "" : "printf '%s' " + shell_word(encoder_rows) + "; ") << "listing ;;\n";
  s << "esac\n";
  s << "enc=''; prev=''\n";
  s << "for a in \"$@\"; do [ \"$prev\" = '-c:v' ] && enc=\"$a\"; prev=\"$a\"; done\n";
  s << "case \"$enc\" in\n";
  for (const auto& w : working) s << "  " << shell_word(w) << ") exit 0 ;;\n";
  s << "esac\n";
  s << "echo 'Error while opening encoder' >&2\nexit 1\n";

  fs::create_directories(path.parent_path());
  fs::remove(path.string() + ".log");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << s.str();
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

std::vector<std::string> fake_runs(const fs::path& script) {
  std::vector<std::string> lines;
  std::ifstream in(script.string() + ".log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kestrio::testing
