#pragma once
// Pixabay as a footage source: videos, photos or both on the customer's own free key, under the
// Pixabay licence, with Pixabay credited on every result.
#include <optional>
#include <string>

#include "providers/base/base.hpp"

namespace kestrio::providers::stock_footage {

class Pixabay : public Provider {
 public:
  static const std::string API;  // ends in "/api/"
  static const ProviderInfo& INFO();
  const ProviderInfo& info() const override { return INFO(); }

  // One search of the video ("video") or photo (any other `media`) endpoint: its "hits".
  static Json search(const std::string& q, const Json& config, const std::string& media, long long n);
  static std::optional<Candidate> video(const Json& h);
  static std::optional<Candidate> image(const Json& h);

  TestResult test(const Json& config) override;
  Json run(const Json& request, const Json& config, const RunContext& context) override;
};

}  // namespace kestrio::providers::stock_footage
