// The long-form service's build settings: the cost estimate before a build and the draft of the
// build settings screen.
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "core/spend.hpp"
#include "durvex/build.hpp"
#include "durvex/estimate.hpp"
#include "durvex/service.hpp"

namespace kestrio::durvex::service {

Json build_estimate(const std::string& path, const Json& options) {
  return estimate::estimate(open_project(path), options);
}

void check_build_spend(const std::string& path, const Json& options) {
  if (options.is_object() && options.contains("allow_over_cap") && base::truthy(options["allow_over_cap"])) return;
  // The saved options never keep allow_over_cap, so only this request's choice can skip the check.
  const Json est = build_estimate(path, options);
  core::spend::check_start(est["high"].get<double>());
}

void set_build_draft(const std::string& path, const Json& options) {
  const core::project::Project p = open_project(path);
  const Json fields = build::BuildOptions().dump();
  Json kept = Json::object();
  if (options.is_object()) {
    for (const auto& [key, value] : options.items()) {
      if (key == "refind" || key == "allow_over_cap" || !fields.contains(key)) continue;
      kept[key] = value;
    }
  }
  build::BuildOptions::from(kept);
  base::JsonStyle style;
  style.indent = 1;
  base::write_atomic(p.dir() / "build_draft.json", base::json_text(kept, style));
}

}  // namespace kestrio::durvex::service
