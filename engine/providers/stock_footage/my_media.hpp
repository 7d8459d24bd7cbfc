#pragma once
// The customer's own media library (My Media) as a footage source: the library searched by what is
// on screen, each hit a candidate that points at the customer's own file in place. Runs entirely
// on this computer: no network, no key, no cost.
#include <memory>

#include "core/library.hpp"
#include "providers/base/base.hpp"

namespace kestrio::providers::stock_footage {

class MyMedia : public Provider {
 public:
  static const ProviderInfo& INFO();
  const ProviderInfo& info() const override { return INFO(); }

  // The one library handle every MyMedia in the process shares: opened on first use, and again
  // when the data folder moves (its store is then another one).
  static std::shared_ptr<core::library::Library> lib();

  // "<n> indexed item(s) in your library.": the items whose indexing has finished.
  TestResult test(const Json& config) override;
  // The library's moments for the query, best first, at most `limit` (10), each `clip_length`
  // seconds (5) at most; audio never becomes a candidate.
  Json run(const Json& request, const Json& config, const RunContext& context) override;
};

}  // namespace kestrio::providers::stock_footage
