#include "durvex/build_export.hpp"

#include <string>

#include "base/atomic_file.hpp"
#include "core/keep.hpp"
#include "core/storage.hpp"
#include "durvex/fence_era.hpp"
#include "render/watchcheck.hpp"

namespace kestrio::durvex::build {

namespace fs = std::filesystem;

Json web_pages_note(const Project& project, const fs::path& path, const base::LogFn& log) {
  std::vector<core::project::WebPage> pages;
  try {
    pages = project.web_pages_used();
  } catch (const std::exception&) {
    pages.clear();
  }
  if (pages.empty()) {
    remove_side_file(path);
    return Json::array();
  }
  std::string text = std::string(WEB_PAGES_WARNING) + "\n\nThis video uses pictures, clips or views of these pages:\n\n";
  int shots = 0;
  Json list = Json::array();
  for (const auto& p : pages) {
    text += "- " + (p.title.empty() ? p.page : p.title) + "\n";
    text += "  " + p.page + "  (" + std::to_string(p.shots) + " shot" + (p.shots == 1 ? "" : "s") + ")\n";
    shots += p.shots;
    list.push_back(Json{{"page", p.page}, {"title", p.title}, {"shots", p.shots}});
  }
  base::write_atomic(path, text);
  if (log)
    log(std::to_string(shots) + " shot(s) come from " + std::to_string(pages.size()) + " web page(s); the list is in \"" +
        path.filename().string() + "\" next to the video. " + WEB_PAGES_WARNING);
  return list;
}

Json after_render(const Project& project, const base::LogFn& log) {
  const base::LogFn say = log ? log : [](const std::string&) {};
  try {
    core::keep::remember(project);
  } catch (const std::exception& e) {
    say("Couldn't note this video's clips for reuse (" + std::string(e.what()) + ")");
  }
  try {
    core::storage::clean_after_build(project, true, say);
  } catch (const std::exception& e) {
    say("Couldn't clear unused files (" + std::string(e.what()) + ")");
  }
  try {
    const Json settings = core::storage::settings();
    const std::string keep = settings.value("keep_footage", "");
    if (keep == "always") {
      core::keep::keep(project, std::nullopt, say);
      return nullptr;
    }
    if (keep == "ask") return core::keep::offer(project);
  } catch (const std::exception& e) {
    say("Couldn't keep this video's footage (" + std::string(e.what()) + "); the video is fine");
  }
  return nullptr;
}

Json after_export(const Project& project, const Script& sc, const fs::path& video, const std::vector<matcher::Pick>& picks,
                  const std::optional<std::string>& kb_niche, const base::LogFn& log) {
  // The footage knowledgebase's note of the export and the "Check these shots" list read the picks
  // and the niche; neither is part of this engine yet, so both are handed in unused.
  (void)picks;
  (void)kb_niche;
  const std::string name = video.stem().string();
  const fs::path folder = video.parent_path();
  const std::string text = description(project, sc);
  base::write_atomic(folder / (name + " - description.txt"), text);
  full_credits(project, folder / (name + " - full credits.txt"), text);
  Json web_pages = web_pages_note(project, folder / (name + " - pictures from web pages.txt"), log);
  Json watch = render::watchcheck::run_for(project, video.string(), log, fence::era_range);
  Json keep_offer = after_render(project, log);
  return Json{{"description", text},
              {"keep_offer", std::move(keep_offer)},
              {"watchability", std::move(watch)},
              {"web_pages", std::move(web_pages)},
              {"review_flags", 0}};
}

}  // namespace kestrio::durvex::build
