#include "providers/stock_footage/openverse.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "base/text.hpp"
#include "base/timefmt.hpp"
#include "providers/stock_footage/common.hpp"

namespace kestrio::providers::stock_footage {

namespace {

constexpr const char* kId = "openverse";
constexpr const char* kLabel = "Openverse";
// A token this close to its end is renewed before it is used, so a search never goes out with one
// that runs out on the way.
constexpr double kRenewBefore = 60.0;

struct Token {
  std::string value;
  std::optional<double> expires_at;  // system-clock seconds; none when Openverse gave no lifetime
};

struct Tokens {
  std::mutex lock;
  std::map<std::string, Token> by_client;  // by client ID alone
};

Tokens& tokens() {
  static Tokens t;
  return t;
}

std::string base_url() { return endpoint(kId, "base", Openverse::API); }

std::string config_text(const Json& config, const char* key) {
  const Json v = field(config, key);
  return v.is_null() ? "" : base::plain_text(v);
}

// Asks Openverse for a client-credentials token and stores it.
std::string fetch_token(const std::string& client_id, const std::string& secret) {
  HttpJsonOptions o;
  o.form = Json{{"grant_type", "client_credentials"}, {"client_id", client_id}, {"client_secret", secret}};
  o.provider = kId;
  o.label = kLabel;
  const Json answer = http_json(base_url() + "/auth_tokens/token/", o);
  const Json token = dig(answer, "access_token");
  if (!base::truthy(token)) throw AuthError("Openverse didn't accept the client ID and secret.");
  Token t{base::plain_text(token), std::nullopt};
  const Json lifetime = dig(answer, "expires_in");
  if (lifetime.is_number()) t.expires_at = base::unix_now() + lifetime.get<double>();
  std::lock_guard hold(tokens().lock);
  tokens().by_client[client_id] = t;
  return t.value;
}

// Drops the stored token of the client ID when it is still `value` (another search may have
// renewed it meanwhile).
void drop_token(const std::string& client_id, const std::string& value) {
  std::lock_guard hold(tokens().lock);
  auto it = tokens().by_client.find(client_id);
  if (it != tokens().by_client.end() && it->second.value == value) tokens().by_client.erase(it);
}

// One GET of the picture search with the account's token, when there is one. A search refused
// with the account's token is tried once more with a fresh one: Openverse's tokens expire, and one
// can run out earlier than its stated lifetime says.
Json search(const Json& params, const Json& config, int attempts) {
  HttpJsonOptions o;
  o.params = params;
  o.provider = kId;
  o.label = kLabel;
  o.attempts = attempts;
  o.headers = Openverse::headers(config);
  try {
    return http_json(base_url() + "/images/", o);
  } catch (const AuthError&) {
    if (o.headers.empty()) throw;
    const std::string client_id = config_text(config, "client_id");
    drop_token(client_id, o.headers[0].second.substr(7));
    o.headers = Openverse::headers(config);
    return http_json(base_url() + "/images/", o);
  }
}

std::optional<Candidate> make(const Json& row) {
  const std::string code = base::to_lower(base::plain_text(field(row, "license")));
  std::string license;
  for (const auto& [c, id] : Openverse::LICENSES) {
    if (c == code) license = id;
  }
  if (license.empty() || !base::truthy(field(row, "url"))) return std::nullopt;
  std::string label;
  if (license.rfind("cc-", 0) == 0) {
    label = base::strip("CC " + base::to_upper(base::plain_text(field(row, "license"))) + " " +
                        base::plain_text(field(row, "license_version")));
  } else if (license == "cc0") {
    label = "CC0";
  } else {
    label = "Public domain";
  }
  const std::string creator = base::strip(base::plain_text(field(row, "creator")));
  const std::string title = base::strip(base::plain_text(field(row, "title")));
  std::string attribution = base::plain_text(field(row, "attribution"));
  if (attribution.empty()) {
    attribution = "\"" + title + "\"" + (creator.empty() ? "" : " by " + creator) + " (" + label + ")";
  }
  Json c = Json::object();
  c["source"] = kId;
  c["asset_id"] = base::plain_text(row.at("id"));
  c["kind"] = "image";
  c["url"] = field(row, "url");
  c["page_url"] = base::plain_text(field(row, "foreign_landing_url"));
  c["license"] = license;
  c["author"] = base::cut_code_points(creator, 120);
  c["attribution"] = base::cut_code_points(attribution, 300);
  c["width"] = int_of(field(row, "width"));
  c["height"] = int_of(field(row, "height"));
  c["preview_url"] = base::plain_text(field(row, "thumbnail"));
  c["title"] = title;
  return Candidate::make(c);
}

}  // namespace

const std::string Openverse::API = "https://api.openverse.org/v1";

const std::vector<std::pair<std::string, std::string>> Openverse::LICENSES = {
    {"cc0", "cc0"}, {"pdm", "public-domain"}, {"by", "cc-by"}, {"by-sa", "cc-by-sa"}};

const ProviderInfo& Openverse::INFO() {
  static const ProviderInfo info = [] {
    ProviderInfo i;
    i.id = kId;
    i.slot = "stock_footage";
    i.display_name = "Openverse (Creative Commons images)";
    i.signup_url = "https://api.openverse.org/v1/#tag/auth";
    i.free = true;
    i.fields = {Field("client_id", "Client ID (optional)", "text", false, nullptr, {},
                      "Without one, searches are rate-limited."),
                Field("client_secret", "Client secret (optional)", "secret")};
    i.license_info = Json{{"license", "varies"}, {"attribution", "Per-image credit from Openverse"}};
    return i;
  }();
  return info;
}

std::vector<std::pair<std::string, std::string>> Openverse::headers(const Json& config) {
  const std::string client_id = config_text(config, "client_id");
  const std::string secret = config_text(config, "client_secret");
  if (client_id.empty() || secret.empty()) return {};
  std::string token;
  {
    std::lock_guard hold(tokens().lock);
    auto it = tokens().by_client.find(client_id);
    if (it != tokens().by_client.end() &&
        (!it->second.expires_at || base::unix_now() < *it->second.expires_at - kRenewBefore)) {
      token = it->second.value;
    }
  }
  // Not sent under the lock: two first searches may both ask, and the last answer stays.
  if (token.empty()) token = fetch_token(client_id, secret);
  return {{"Authorization", "Bearer " + token}};
}

void Openverse::forget_tokens() {
  std::lock_guard hold(tokens().lock);
  tokens().by_client.clear();
}

TestResult Openverse::test(const Json& config) {
  return check("Openverse is reachable.", [&] { search(Json{{"q", "tree"}, {"page_size", 1}}, config, 1); });
}

Json Openverse::run(const Json& request, const Json& config, const RunContext&) {
  const std::string query = query_of(request);
  std::vector<std::string> codes;
  for (const auto& [code, id] : LICENSES) codes.push_back(code);
  Json params = Json::object();
  params["q"] = query;
  params["license"] = base::join(codes, ",");
  params["page_size"] = bounded(limit_of(request), 1, 20);
  params["mature"] = "false";
  const Json answer = search(params, config, 3);
  return collect_candidates(dig(answer, "results", Json::array()), make);
}

KESTRIO_PROVIDER(Openverse)

}  // namespace kestrio::providers::stock_footage
