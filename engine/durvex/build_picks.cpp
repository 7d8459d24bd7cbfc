// The picks file.
#include "durvex/build_picks.hpp"

#include "base/atomic_file.hpp"
#include "base/json_text.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "core/diag.hpp"

#include <exception>

namespace kestrio::durvex::build {

namespace fs = std::filesystem;
using matcher::Pick;

std::vector<Pick> load_picks(const core::project::Project& project) {
  const fs::path file = project.dir() / matcher::PICKS_FILE;
  const auto bytes = base::read_file(file);
  if (!bytes || !base::valid_utf8(*bytes)) return {};
  base::Json doc;
  try {
    doc = base::json_parse(*bytes);
  } catch (const std::exception&) {
    return {};
  }
  if (!doc.is_array()) return {};
  std::vector<Pick> out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    try {
      out.push_back(base::read_record(base::record_spec<Pick>(), doc[i], "picks[" + std::to_string(i) + "]"));
    } catch (const std::exception&) {
      try {
        core::diag::Details details;
        details.level = "warning";
        details.message = "Skipped a damaged pick in " + file.string();
        details.context = {{"record", std::to_string(i)}};
        core::diag::record("load_picks", std::current_exception(), details);
      } catch (const std::exception&) {
        // The note is lost; the picks are not.
      }
    }
  }
  return out;
}

std::string mode_key(const std::string& mode) {
  static const base::Regex director(R"(/director\d+)");
  return director.replace(mode, "/director");
}

void save_picks(const core::project::Project& project, const std::vector<Pick>& picks) {
  base::Json list = base::Json::array();
  for (const Pick& p : picks) list.push_back(base::write_record(base::record_spec<Pick>(), p));
  base::JsonStyle style;
  style.indent = 1;
  const fs::path file = project.dir() / matcher::PICKS_FILE;
  base::write_atomic(file, base::json_text(list, style), project.dir() / "picks.json.tmp");
}

}  // namespace kestrio::durvex::build
