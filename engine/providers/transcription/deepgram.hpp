#pragma once
// Deepgram speech to text (API version 1) on the customer's own key: one upload of the audio, the
// words back with their punctuated forms. Every request goes through the network layer.
#include <string>

#include "providers/base/base.hpp"

namespace kestrio::providers::transcription {

class Deepgram : public Provider {
 public:
  static const std::string& API();
  static const ProviderInfo& INFO();
  const ProviderInfo& info() const override { return INFO(); }

  // The base address in use: the catalog's "base" endpoint, else API(), without a trailing "/".
  static std::string base_url();
  // The query of a transcription: model, smart_format, punctuate, detect_language or language,
  // then one "keyterm" per vocabulary term (nova-3 models only).
  static Json query(const std::string& model, const std::string& lang, const Json& prompt);

  TestResult test(const Json& config) override;
  Json run(const Json& request, const Json& config, const RunContext& context) override;
  double estimate_cost(const Json& request, const Json& config) const override;
};

}  // namespace kestrio::providers::transcription
