#include "durvex/build_ready.hpp"

#include "core/stack.hpp"
#include "core/storage.hpp"
#include "durvex/brandkit.hpp"
#include "durvex/own_voice.hpp"
#include "durvex/preflight.hpp"

namespace kestrio::durvex::build {

namespace {
bool present(const Json& entry) { return entry.is_object() && !entry.empty(); }
}  // namespace

Ready get_ready(const core::project::Project& project, const script::Script& sc, const BuildOptions& o,
                const base::LogFn& log, const base::CancelToken* cancel) {
  if (o.graphics && !present(core::stack::active_entries("llm", false))) throw BuildError(GRAPHICS_NEED_LLM);
  Ready ready;
  ready.own = own_voice::active(project);
  if (!ready.own) {
    const Json settings_voice = core::stack::active_entries("voiceover", false);
    const Json vo = brandkit::voice_entry(project, present(settings_voice) ? settings_voice : Json::object(), log);
    if (present(vo)) ready.vo = vo;
  }
  const Json tr = core::stack::active_entries("transcription", false);
  if (present(tr)) ready.tr = tr;
  try {
    preflight::run(project.dir(), sc.words(), ready.vo, ready.tr, log, cancel);
  } catch (const core::storage::NotEnoughSpace& e) {
    std::throw_with_nested(BuildError(e.what()));
  }
  return ready;
}

}  // namespace kestrio::durvex::build
