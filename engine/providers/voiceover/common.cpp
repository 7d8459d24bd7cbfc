#include "providers/voiceover/common.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/numbers.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "core/catalog.hpp"
#include "providers/base/base.hpp"
#include "providers/net/errors.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::voiceover {
namespace {

using net::ProviderError;

// Decimal text as a float: digits with an optional sign, point and exponent, or nan/inf/infinity
// in any case. strtod alone would also take hexadecimal forms.
std::optional<double> parse_float(const std::string& raw) {
  const std::string s = base::strip(raw);
  if (s.empty()) return std::nullopt;
  const std::string low = base::to_lower(s);
  const std::string word = (low[0] == '+' || low[0] == '-') ? low.substr(1) : low;
  const double sign = low[0] == '-' ? -1.0 : 1.0;
  if (word == "nan") return std::nan("");
  if (word == "inf" || word == "infinity") return sign * HUGE_VAL;
  for (const char c : word) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> to_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return parse_float(v.get<std::string>());
  return std::nullopt;
}

double clamp(double x, double lo, double hi) {
  const double raised = x > lo ? x : lo;
  return raised < hi ? raised : hi;
}

double speed_setting(const Json& config, double lo, double hi, const std::string& unreadable) {
  const Json v = config.is_object() ? config.value("speed", Json(nullptr)) : Json(nullptr);
  if (!base::truthy(v)) return 1.0;
  const std::optional<double> speed = to_float(v);
  if (!speed) throw ProviderError(unreadable);
  return clamp(*speed, lo, hi);
}

std::string base_url(const std::string& pid, const std::string& api) {
  std::string base = core::catalog::endpoint(pid, "base", api);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

long long whole_number(const Json& v, const std::string& what) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float() && std::isfinite(v.get<double>())) return static_cast<long long>(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    if (const auto n = base::whole_number_text(v.get<std::string>())) return *n;
  }
  throw base::RuntimeError("The provider catalog's " + what + " is not a whole number.");
}

double per_1k_estimate(double units, const std::string& pid, const std::string& item) {
  const Json price = core::catalog::price(pid, item);
  const double per_1k = price.is_object() && price.contains("per_1k_chars") ? price["per_1k_chars"].get<double>() : 0.0;
  return base::round_half_even(units / 1000.0 * per_1k, 4);
}

std::string estimate_text(const Json& request) {
  if (!request.is_object()) return "";
  const auto it = request.find("text");
  return it != request.end() && it->is_string() ? it->get<std::string>() : "";
}


std::string config_text(const Json& config, const std::string& key) {
  const Json v = config.is_object() ? config.value(key, Json(nullptr)) : Json(nullptr);
  return v.is_string() ? v.get<std::string>() : "";
}

std::string chosen_voice(const Json& config) { return base::strip(config_text(config, "voice_id")); }

ProviderInfo voice_info(const std::string& id, const std::string& label, const std::string& signup_url,
                        std::vector<Field> fields, const std::string& note) {
  ProviderInfo p;
  p.id = id;
  p.slot = "voiceover";
  p.display_name = label;
  p.signup_url = signup_url;
  p.fields = std::move(fields);
  p.license_info = Json{{"license", "ai-generated"}, {"attribution", ""}, {"note", note}};
  return p;
}

void for_speech(net::RequestOptions& o, const RunContext& context) {
  o.max_bytes = SPEECH_BYTES;
  o.cancel = context.cancel;
  o.costly = true;
}

bool sent_message(const net::Response& r) {
  const auto type = r.headers.find("content-type");
  return type != r.headers.end() && type->second.rfind("application/json", 0) == 0;
}

Json sorted_options(std::vector<std::pair<std::string, Json>> options) {
  std::stable_sort(options.begin(), options.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [key, option] : options) out.push_back(std::move(option));
  return out;
}

}  // namespace kestrio::providers::voiceover
