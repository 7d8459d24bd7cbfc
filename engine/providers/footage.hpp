#pragma once
// One footage search across the customer's stock-footage sources, in their priority order: every
// query goes to a source before the next source is asked, candidates keep the order they were
// found in, only licence-clear ones are kept, and the search stops as soon as a finished query has
// brought enough. A source that fails with a provider error is noted under "errors" and the
// search goes on with the next one.
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/json_text.hpp"

namespace kestrio::providers::footage {

// `sources` are stack entries {id, enabled?, config?} whose configs already hold their keys;
// switched-off ones are skipped. Returns {"candidates": [...], "dropped": n, "errors": [{source,
// message}]}. An enabled source that no provider has ends the search with ProviderError
// "Unknown provider: <id>"; any failure that is no provider error reaches the caller as well.
base::Json search(const std::vector<std::string>& queries, const base::Json& sources, long long want = 8,
                  const base::LogFn& log = {});

}  // namespace kestrio::providers::footage
