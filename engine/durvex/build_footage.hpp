#pragma once
// The footage stage of a long-form build: every beat of the locked script gets its footage options,
// one Pick per beat in script order. Beats whose words and picks mode are unchanged since the last
// build keep their picks (no new searches, so a rebuild after a swap is quick); new or edited beats
// are matched fresh, steered away from footage the rest of the video and the channel's recent
// videos already show; the shots the customer pinned on a beat survive a re-search as long as the
// beat's words are the same.
//
// Runs on the build job's thread; keeps nothing between calls. What lasts is picks.json (read
// here, written by the build once the shots are planned) and the matcher's own caches.
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "core/project.hpp"
#include "durvex/match_records.hpp"
#include "durvex/match_search.hpp"
#include "durvex/script.hpp"

namespace kestrio::durvex::llm {
class LLM;
}

namespace kestrio::durvex::build {

// The customer's choices for the stage and the job's callbacks.
struct FootageOptions {
  bool refind = false;  // match every beat again, keeping only pinned shots of unchanged beats
  bool check = true;    // let a model that can see check standard matches against the narration
  base::LogFn log = {};
  // The stage's own fraction, 0 to 1: 0.7 across the match, the rest across the vision check.
  base::ProgressFn progress = {};
};

// The picks mode every beat of this matcher's build is found under: the accuracy level ("loose"
// when the matcher has no setting), "/mine" when only the customer's clips are used, and
// "/pages:" with the page-media signature when the video has web-page media.
std::string base_mode(const matcher::Matcher& m);

// The footage of every beat of `sc`, in script order: the last build's pick of an unchanged beat,
// else a fresh match. `llm` is the customer's language model; null looks one up in the provider
// stack (not when only the customer's own clips are used), and a stack without one searches by the
// lines' words. Throws BuildError before any work when the matcher's accuracy setting asks for
// Accuracy Mode, base::Cancelled when the matcher's cancel token is set after matching (nothing of
// the call is kept), and passes the CLIP download's, project.json's, the channel memory's and the
// matcher's own errors.
std::vector<matcher::Pick> find_footage(const core::project::Project& project, const script::Script& sc,
                                        matcher::Matcher& m, const llm::LLM* llm, const FootageOptions& options = {});

}  // namespace kestrio::durvex::build
