#pragma once
// Unsplash as a footage source: photos only, on the customer's own Access Key, credited to the
// photographer and Unsplash with referral links, and reported as downloaded only when a finished
// video really uses one (the API guidelines ask for both).
#include <optional>
#include <string>

#include "providers/base/base.hpp"

namespace kestrio::providers::stock_footage {

class Unsplash : public Provider {
 public:
  static const std::string API;   // no path
  static const std::string SITE;  // the Unsplash web site
  static const std::string UTM;   // referral parameters of every link to the web site
  static const ProviderInfo& INFO();
  const ProviderInfo& info() const override { return INFO(); }

  // One authorised GET; a used-up hour (refused with "Rate Limit Exceeded") is QuotaExceeded.
  static Json get(const std::string& path, const Json& params, const Json& config);
  static std::optional<Candidate> photo(const Json& p);
  // Forgets which photos were reported (they belong to the engine process).
  static void forget_reports();

  TestResult test(const Json& config) override;
  Json run(const Json& request, const Json& config, const RunContext& context) override;
  // Reports the photo's use once per engine process, best effort; the candidate comes back as it
  // was given.
  Json resolve(const Json& candidate, const Json& config) override;
};

namespace unsplash {
// `url` with the referral parameters; "" for "".
std::string utm(const std::string& url);
}  // namespace unsplash

}  // namespace kestrio::providers::stock_footage
