#pragma once
// The house rules for how a long-form video opens: seven named hook types, the "45-second engine"
// that follows every opener, the rules for both and the rule for picking a type. `brief` turns the
// customer's hook choice into the block of instructions the script writer puts into its prompt.
#include <string>
#include <utility>
#include <vector>

namespace kestrio::durvex::hooks {

// The seven hook types in the order the all-seven brief lists them: name and description (three
// lines joined by line feeds).
const std::vector<std::pair<std::string, std::string>>& TYPES();
extern const char* const ENGINE;
extern const char* const RULES;
extern const char* const PICK;

// A type's name (exactly as in TYPES, after trimming) opens with that type; any other non-blank
// text is the customer's own opener; blank lets the model pick among the seven. With `short_form`
// only the opener guidance is given, without ENGINE and RULES.
std::string brief(const std::string& choice, bool short_form = false);

}  // namespace kestrio::durvex::hooks
