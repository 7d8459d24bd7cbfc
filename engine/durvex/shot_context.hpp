#pragma once
// What the Accuracy Mode planner needs besides a beat's pick: the project, its subjects, the
// build's accuracy setting, the language model for picture checks and the canvas; and the picture
// checks it asks of the build's footage matcher on top of what every planner uses.
#include "core/project.hpp"
#include "durvex/match_verdicts.hpp"
#include "durvex/shot_record.hpp"
#include "durvex/subjects.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kestrio::durvex::llm {
class LLM;
}

namespace kestrio::durvex::build {

// Made by the build for each beat it plans in Accuracy Mode, always with the same values; the
// planner and the card maker only read it.
struct Ctx {
  core::project::Project project;  // frame grabs go under its cache folder; cards are drawn for it
  subjects::Registry registry;     // the video's subjects
  matcher::Accuracy acc;           // which verdicts the build accepts; whether spec cards may fill
  const llm::LLM* llm;             // the model for picture checks; null when the build has none
  int width;                       // the build's canvas
  int height;

  Ctx(core::project::Project project_, subjects::Registry registry_, matcher::Accuracy acc_, const llm::LLM* llm_,
      int width_, int height_)
      : project(std::move(project_)),
        registry(std::move(registry_)),
        acc(std::move(acc_)),
        llm(llm_),
        width(width_),
        height(height_) {}
};

// The build's footage matcher as the Accuracy Mode planner sees it: the planners' matcher with the
// picture checks.
class CheckMatcher : public PlanMatcher {
 public:
  // A vision model grades each candidate against the subject check text and stores the grade in
  // the candidate's "match" as {"level", "reason"} ("unverified" without a preview).
  virtual void verify(const std::string& line, const std::string& subject_text, const std::vector<Json*>& cands,
                      const llm::LLM* llm) = 0;
  // The grade of the frames of the stretch of a clip that will play (the worst frame decides):
  // {"level", "reason"} with "exact", "close", "wrong" or "unverified".
  virtual Json verify_frames(const std::vector<std::string>& frames, const std::string& subject_text,
                             const std::string& line, const llm::LLM* llm) = 0;
};

}  // namespace kestrio::durvex::build
