// Failure classification: any failed HTTP answer becomes exactly one provider error kind with one
// plain-English sentence naming the service, what went wrong and what to do.
#include <fmt/format.h>

#include "base/charset.hpp"
#include "base/errors.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::net {

const std::set<std::string> AUTH_CODES = {
    "authentication", "authentication_error", "invalid_api_key", "invalid_auth",
    "invalid_authentication", "missing_api_key", "needs_authorization", "unauthorized",
};
const std::set<std::string> QUOTA_CODES = {
    "asr_payment_required", "billing_hard_limit_reached", "credit_balance_exhausted", "credits_exhausted",
    "insufficient_balance", "insufficient_credits", "insufficient_quota", "organization_spend_limit_exceeded",
    "organization_usage_limit_exceeded", "payment_required", "project_spend_limit_exceeded", "quota_exceeded",
};
const std::set<std::string> RATE_CODES = {
    "concurrency_limit_exceeded", "concurrency_limit_reached", "concurrency_limited", "concurrent_limit_exceeded",
    "rate_limit_error", "rate_limit_exceeded", "rate_limited", "request_rate_limit_exceeded", "resourceexhausted",
    "slow_down", "system_busy", "token_rate_limit_exceeded", "too_many_concurrent_requests", "too_many_requests",
};

namespace {

constexpr std::size_t DETAIL_CHARS = 240;

const base::Regex& balance_re() {
  static const base::Regex re("balance is negative|top up to continue|insufficient (?:credits|funds|balance)|in arrears|resource pack");
  return re;
}
const base::Regex& bot_re() {
  static const base::Regex re("incapsula|cloudflare|attention required|request unsuccessful|access denied|are you a robot|bot detection|captcha");
  return re;
}
const base::Regex& bad_key_re() {
  static const base::Regex re("api[ _]?key (?:not valid|invalid)|api_key_invalid|invalid api key|missing api key");
  return re;
}
const base::Regex& billing_re() {
  static const base::Regex re("credit|billing|balance|insufficient_quota|exceeded your current quota|payment required|daily limit|monthly limit|per day|perday|per_day");
  return re;
}
const base::Regex& free_tier_re() {
  static const base::Regex re(R"(\blimit: 0\b.*free tier)", base::RegexFlags{true, false, false});
  return re;
}
const base::Regex& delay_re() {
  static const base::Regex re(R"((\d+(?:\.\d+)?)s)");
  return re;
}
const base::Regex& tag_re() {
  static const base::Regex re("<[^>]+>");
  return re;
}

const std::string RATE_WORDS =
    "too many requests right now. Kestrio slows down and tries again; if this keeps happening, wait a few minutes.";

const Json* member(const Json& obj, const char* name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

Json member_or_null(const Json& obj, const char* name) {
  const Json* m = member(obj, name);
  return m ? *m : Json(nullptr);
}

bool truthy_member(const Json& obj, const char* name) {
  const Json* m = member(obj, name);
  return m && base::truthy(*m);
}


std::string trimmed(const std::string& s) { return base::strip(s); }

template <class E, class... A>
std::unique_ptr<ProviderError> make(A&&... args) {
  return std::make_unique<E>(std::forward<A>(args)...);
}

}  // namespace

std::set<std::string> error_codes(const Json& j) {
  std::set<std::string> out;
  if (!j.is_object()) return out;
  for (const char* holder : {"error", "detail"}) {
    const Json* h = member(j, holder);
    if (!h || !h->is_object()) continue;
    for (const char* key : {"code", "type", "status"}) {
      const Json* v = member(*h, key);
      if (v && v->is_string()) out.insert(base::ascii_lower(v->get<std::string>()));
    }
  }
  for (const char* key : {"err_code", "code", "error_code"}) {
    const Json* v = member(j, key);
    if (v && v->is_string()) out.insert(base::ascii_lower(v->get<std::string>()));
  }
  return out;
}

std::unique_ptr<ProviderError> google_quota(const Json& j, const std::string& who) {
  const Json err = j.is_object() ? member_or_null(j, "error") : Json(nullptr);
  std::vector<const Json*> rows;
  if (err.is_object()) {
    const Json* details = member(err, "details");
    if (details && details->is_array()) {
      for (const Json& r : *details) {
        if (r.is_object()) rows.push_back(&r);
      }
    }
  }
  std::vector<const Json*> hits;
  for (const Json* r : rows) {
    const Json* v = member(*r, "violations");
    if (!v || !v->is_array()) continue;
    for (const Json& h : *v) {
      if (h.is_object()) hits.push_back(&h);
    }
  }
  std::vector<std::string> ids;
  for (const Json* h : hits) ids.push_back(truthy_member(*h, "quotaId") ? base::plain_text((*h)["quotaId"]) : "");
  const std::string text = err.is_object() && truthy_member(err, "message") ? base::plain_text(err["message"]) : "";

  bool free_tier = false;
  for (const Json* h : hits) {
    const Json* value = member(*h, "quotaValue");
    if (value && ((value->is_string() && *value == "0") || (value->is_number_integer() && *value == 0))) free_tier = true;
  }
  if (free_tier || free_tier_re().search(text)) {
    return make<QuotaExceeded>(who + "out of credits or quota. Google gives this account no free use of this model. "
                                     "Set up billing in Google AI Studio to use it.");
  }
  const auto any_id = [&](std::string_view word) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return id.find(word) != std::string::npos; });
  };
  if (any_id("PerDay")) {
    const std::string more = any_id("FreeTier") ? ", or set up billing in Google AI Studio to carry on now" : "";
    return make<QuotaExceeded>(who + "out of credits or quota for today. Google's daily limit for this model starts "
                                     "again at midnight Pacific time. Wait until then" + more + ".");
  }
  if (any_id("PerMinute")) {
    double delay = 20.0;
    for (const Json* r : rows) {
      const std::string d = truthy_member(*r, "retryDelay") ? base::plain_text((*r)["retryDelay"]) : "";
      if (auto m = delay_re().full(d)) {
        delay = std::strtod(m->group(1)->c_str(), nullptr) + 1.0;
        break;
      }
    }
    return make<RateLimited>(who + RATE_WORDS, delay);
  }
  return nullptr;
}

std::unique_ptr<ProviderError> classify(int status, const std::string& body, const std::string& label,
                                        const HeaderMap& headers) {
  const std::string who = label.empty() ? "" : label + ": ";
  std::set<std::string> codes;
  std::string detail = redact(base::decode_utf8_lossy(body));

  bool parsed = false;
  Json j;
  try {
    j = base::json_parse(detail, true);
    parsed = true;
  } catch (const base::Error&) {
    detail = tag_re().replace(detail, " ");
  }
  if (parsed) {
    codes = error_codes(j);
    if (status == 429) {
      if (auto g = google_quota(j, who)) return g;
    }
    Json msg = j.is_object() ? member_or_null(j, "error") : Json(nullptr);
    if (msg.is_object()) msg = truthy_member(msg, "message") ? msg["message"] : member_or_null(msg, "type");
    if (!msg.is_string() && j.is_object()) {
      if (truthy_member(j, "message")) {
        msg = j["message"];
      } else if (truthy_member(j, "err_msg")) {
        msg = j["err_msg"];
      } else {
        msg = member_or_null(j, "detail");
      }
      if (msg.is_object()) msg = truthy_member(msg, "message") ? msg["message"] : member_or_null(msg, "status");
      if (msg.is_array() && !msg.empty() && msg[0].is_object()) {
        const Json first = msg[0];
        msg = truthy_member(first, "msg") ? first["msg"] : member_or_null(first, "message");
      }
    }
    if (msg.is_string()) detail = msg.get<std::string>();
  }
  detail = base::cut_code_points(base::join(base::split_whitespace(detail), " "), DETAIL_CHARS);
  const std::string low = base::to_lower(detail);
  const std::string s = std::to_string(status);

  std::set<std::string> quota;
  for (const auto& c : codes) {
    if (QUOTA_CODES.count(c)) quota.insert(c);
  }
  if (status == 429 && quota == std::set<std::string>{"quota_exceeded"}) quota.clear();
  const auto quota_error = [&] { return make<QuotaExceeded>(trimmed(who + "out of credits or quota. " + detail)); };
  if ((!quota.empty() || balance_re().search(low)) && status >= 400 && status <= 499) return quota_error();

  const bool rate_code = std::any_of(codes.begin(), codes.end(), [](const std::string& c) { return RATE_CODES.count(c) > 0; });
  if (rate_code && (status == 400 || status == 401 || status == 403 || status == 429 || status == 503)) {
    return make<RateLimited>(who + RATE_WORDS, retry_after(headers));
  }
  if (status == 403 && bot_re().search(low)) {
    return make<Blocked>(who + "its website is blocking automated searches right now (" + s +
                         "). This isn't a key problem; Kestrio uses the other sources.");
  }
  const bool auth_code = std::any_of(codes.begin(), codes.end(), [](const std::string& c) { return AUTH_CODES.count(c) > 0; });
  if (status == 401 || status == 403 || (status == 400 && (auth_code || bad_key_re().search(low)))) {
    return make<AuthError>(who + "the key was rejected (" + s + "). Check it in Settings." + (detail.empty() ? "" : " " + detail));
  }
  const bool out_of_credit = billing_re().search(low) && low.find("per minute") == std::string::npos &&
                             low.find("perminute") == std::string::npos;
  if (status == 402 || status == 432 || status == 433 || ((status == 400 || status == 429) && out_of_credit)) {
    return quota_error();
  }
  if (status == 429) return make<RateLimited>(who + RATE_WORDS, retry_after(headers));
  if (status == 404) return make<NotFound>(trimmed(who + "not found (404). " + detail));
  if (status == 400 || status == 405 || status == 409 || status == 410 || status == 413 || status == 415 || status == 422) {
    return make<BadRequest>(trimmed(who + "the request was refused (" + s + "). " + detail));
  }
  if (status >= 500 || status == 434) {
    return make<Unavailable>(who + "the service is having trouble (" + s + "). Try again later.");
  }
  return make<ProviderError>(trimmed(who + "request failed (" + s + "). " + detail));
}

}  // namespace kestrio::providers::net
