#include "durvex/writer.hpp"

namespace kestrio::durvex::writer {

void require_unlocked(const script::Script& sc) {
  if (sc.locked) throw ScriptLocked("The script is locked for building. Unlock it to make changes.");
}

script::Script& lock(script::Script& sc) {
  if (sc.beats.empty()) throw base::ValueError("The script has no narration.");
  sc.locked = true;
  return sc;
}

script::Script& unlock(script::Script& sc) {
  sc.locked = false;
  return sc;
}

}  // namespace kestrio::durvex::writer
