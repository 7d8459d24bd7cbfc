#pragma once
// AssemblyAI speech to text (API version 2) on the customer's own key: upload the audio, start a
// transcript, poll it until it is done, and delete it from the service afterwards so the
// customer's narration doesn't stay there. Every request goes through the network layer.
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "providers/base/base.hpp"

namespace kestrio::providers::transcription {

class AssemblyAI : public Provider {
 public:
  // Region name ("US", "EU", exactly so) -> the built-in API base of that region.
  static const std::vector<std::pair<std::string, std::string>>& BASES();
  static const ProviderInfo& INFO();
  const ProviderInfo& info() const override { return INFO(); }

  // The API base in use, without a trailing "/": the catalog's "us" or "eu" endpoint, else BASES.
  static std::string base_url(const Json& config);
  // "Authorization" with the trimmed key, then `extra`; ProviderError "AssemblyAI API key is
  // missing." without one.
  static std::vector<std::pair<std::string, std::string>> headers(
      const Json& config, std::vector<std::pair<std::string, std::string>> extra = {});
  // The body that starts a transcript of the uploaded file at `url`.
  static Json body(const std::string& url, const Json& request, const Json& config);
  // Polls transcript `tid` (starting from the start answer `job`) until it is completed, within a
  // budget of 1.5 x the audio's length + 3 minutes (at least 5 minutes).
  static Json wait(const std::string& base_url, const std::vector<std::pair<std::string, std::string>>& h,
                   const std::string& tid, const Json& job, const Json& request, const base::CancelToken* cancel);
  // Whether transcripts are deleted after use: the shipped catalog's "delete_after" (true when it
  // says nothing). A downloaded catalog can't switch the deletion off.
  static bool delete_after();

  TestResult test(const Json& config) override;
  Json run(const Json& request, const Json& config, const RunContext& context) override;
  double estimate_cost(const Json& request, const Json& config) const override;
};

}  // namespace kestrio::providers::transcription
