#pragma once
// Flickr as a footage source: still photos whose owners chose a licence that allows use in a
// monetised, edited video, each with a per-photo credit and its Flickr page as proof of licence.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "providers/base/base.hpp"

namespace kestrio::providers::stock_footage {

struct FlickrLicense {
  std::string number;  // Flickr's licence number, as text
  std::string id;      // the licence id
  std::string name;    // as the credit line names it
};

class Flickr : public Provider {
 public:
  static const std::string API;   // path /services/rest/
  static const std::string SITE;  // the Flickr web site
  static const std::string NOTICE;
  // In the order the search names them.
  static const std::vector<FlickrLicense> LICENSES;
  static const ProviderInfo& INFO();
  const ProviderInfo& info() const override { return INFO(); }

  // One call of a REST method with the customer's key; Flickr's own "stat": "fail" answers are
  // AuthError (a refused key) or ProviderError.
  static Json call(const std::string& method, const Json& params, const Json& config);
  static std::optional<Candidate> photo(const Json& p);

  TestResult test(const Json& config) override;
  Json run(const Json& request, const Json& config, const RunContext& context) override;
};

}  // namespace kestrio::providers::stock_footage
