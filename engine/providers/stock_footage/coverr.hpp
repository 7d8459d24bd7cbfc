#pragma once
// Coverr as a footage source: hand-picked real-camera HD and 4K clips on the customer's own key.
// AI-made, premium and sponsored clips are left out, only files on Coverr's own hosts are taken,
// every clip credits its creator, and a clip a finished video uses is reported once. Searches,
// key tests and reports share one hourly allowance; when it is used up the source steps aside at
// once instead of waiting for the next hour.
#include <string>
#include <utility>
#include <vector>

#include "providers/base/base.hpp"

namespace kestrio::providers::stock_footage {

class Coverr : public Provider {
 public:
  static const std::string API;                  // no trailing "/"
  static const std::string SITE;                 // the Coverr web site, for page links
  static const std::vector<std::string> FILES;   // Coverr's own file hosts, as address prefixes
  static const std::string FILTER;
  static const ProviderInfo& INFO();
  const ProviderInfo& info() const override { return INFO(); }

  // One GET of the video collection, unless the hour's allowance is used up.
  static Json get(const std::string& path, const Json& params, const Json& config);
  // Forgets which clips were reported (they belong to the engine process).
  static void forget_reports();

  TestResult test(const Json& config) override;
  Json run(const Json& request, const Json& config, const RunContext& context) override;
  // Sends the download report of a clip about to be used in a video, once per engine process and
  // only while the allowance has room; returns the candidate as given.
  Json resolve(const Json& candidate, const Json& config) override;
};

namespace coverr {
// The address as text when it is on one of Coverr's own file hosts, else "".
std::string ours(const Json& url);
// The size of the file actually served: a rendition named ".../1080p.mp4" of a 4K clip is 1080p.
std::pair<long long, long long> size(const std::string& url, long long w, long long h);
// Whether the catalog's hourly allowance has room for one more call (never waits).
bool room();
// The credited creator of a hit, "" when it names none.
std::string creator(const Json& h);
}  // namespace coverr

}  // namespace kestrio::providers::stock_footage
