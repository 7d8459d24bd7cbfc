#pragma once
// Openverse, one index of openly licensed pictures from many collections, as a footage source. It
// works without a key; the customer's client ID and secret lift Openverse's limit on anonymous
// searches. Only licences that allow commercial use and changes are asked for.
#include <string>
#include <utility>
#include <vector>

#include "providers/base/base.hpp"

namespace kestrio::providers::stock_footage {

class Openverse : public Provider {
 public:
  // The built-in base address of version 1 of the API.
  static const std::string API;
  // Openverse's licence code -> licence id, in the order the search names them.
  static const std::vector<std::pair<std::string, std::string>> LICENSES;
  static const ProviderInfo& INFO();
  const ProviderInfo& info() const override { return INFO(); }

  // {"Authorization": "Bearer <token>"} for a client ID with a secret, the token fetched first
  // when none is stored for the client ID or the stored one has expired; {} otherwise.
  static std::vector<std::pair<std::string, std::string>> headers(const Json& config);
  // Forgets every stored token (they belong to the engine process).
  static void forget_tokens();

  TestResult test(const Json& config) override;
  Json run(const Json& request, const Json& config, const RunContext& context) override;
};

}  // namespace kestrio::providers::stock_footage
