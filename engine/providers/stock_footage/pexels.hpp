#pragma once
// Pexels as a footage source: stock videos, photos or both on the customer's own key, each under
// the one Pexels licence, with the best mp4 rendition up to 1080 lines.
#include <optional>
#include <string>

#include "providers/base/base.hpp"

namespace kestrio::providers::stock_footage {

class Pexels : public Provider {
 public:
  static const std::string API;  // scheme and host
  static const ProviderInfo& INFO();
  const ProviderInfo& info() const override { return INFO(); }

  // One GET to the API with the bare key as Authorization.
  static Json get(const std::string& path, const Json& params, const Json& config);
  // One candidate from a video or photo record; nothing when it has no usable file.
  static std::optional<Candidate> video(const Json& v);
  static std::optional<Candidate> photo(const Json& p);

  TestResult test(const Json& config) override;
  Json run(const Json& request, const Json& config, const RunContext& context) override;
};

namespace pexels {
// The words of a Pexels page address: ".../video/aerial-view-of-a-city-1234567/" -> "aerial view
// of a city".
std::string title(const std::string& page_url);
}  // namespace pexels

}  // namespace kestrio::providers::stock_footage
