#pragma once
// YouTube videos their uploaders released under Creative Commons (CC BY 3.0), found with the
// customer's own YouTube Data API key. YouTube's API rules forbid downloading its videos, so while
// DOWNLOADS is false the source is not offered (no card, no profile keeps it) and refuses every
// download; its key test and search still work.
#include <string>

#include "providers/base/base.hpp"

namespace kestrio::providers::stock_footage {

class YouTubeCC : public Provider {
 public:
  static const std::string API;    // the YouTube Data API v3
  static const std::string WATCH;  // YouTube's watch page
  static constexpr bool DOWNLOADS = false;
  static const ProviderInfo& INFO();
  const ProviderInfo& info() const override { return INFO(); }
  bool offered() const override { return DOWNLOADS; }

  // One GET with the key as the last query parameter; a used-up daily quota is QuotaExceeded.
  static Json get(const std::string& path, const Json& params, const Json& config);

  TestResult test(const Json& config) override;
  Json run(const Json& request, const Json& config, const RunContext& context) override;
  // Always refuses: Kestrio may not download YouTube videos.
  Json resolve(const Json& candidate, const Json& config) override;
};

namespace youtube_cc {
// Seconds of an ISO 8601 duration as YouTube writes them ("PT1H2M3S"); 0 when unreadable.
double iso_seconds(const Json& d);
}  // namespace youtube_cc

}  // namespace kestrio::providers::stock_footage
