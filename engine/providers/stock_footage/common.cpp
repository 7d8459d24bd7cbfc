#include "providers/stock_footage/common.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/numbers.hpp"
#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "core/catalog.hpp"
#include "core/pagescan.hpp"

namespace kestrio::providers::stock_footage {

namespace {

bool falsy(const Json& v) { return !base::truthy(v); }

}  // namespace

std::string query_of(const Json& request) {
  if (!request.is_object() || !request.contains("query")) throw base::KeyError("query");
  return base::plain_text(request["query"]);
}

long long limit_of(const Json& request, long long fallback) {
  if (!request.is_object() || !request.contains("limit") || request["limit"].is_null()) return fallback;
  return int_of(request["limit"]);
}

long long bounded(long long v, long long lo, long long hi) { return std::max(lo, std::min(v, hi)); }


long long int_of(const Json& v) {
  if (falsy(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) throw base::ValueError("not a whole number: " + v.dump());
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    const std::string s = base::strip(v.get_ref<const std::string&>());
    if (const auto n = base::whole_number_text(s)) return *n;
    throw base::ValueError("not a whole number: '" + base::cut_code_points(s, 40) + "'");
  }
  throw base::ValueError("not a whole number: " + base::cut_code_points(v.dump(), 40));
}

double float_of(const Json& v) {
  if (falsy(v)) return 0.0;
  if (v.is_boolean()) return 1.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s = base::strip(v.get_ref<const std::string&>());
    char* end = nullptr;
    errno = 0;
    const double d = std::strtod(s.c_str(), &end);
    const bool hex = base::ascii_lower(s).find("0x") != std::string::npos;
    if (s.empty() || end != s.c_str() + s.size() || hex || !std::isfinite(d)) {
      throw base::ValueError("not a number: '" + base::cut_code_points(s, 40) + "'");
    }
    return d;
  }
  throw base::ValueError("not a number: " + base::cut_code_points(v.dump(), 40));
}

Json field(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

Json first_of(const Json& obj, std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    Json v = dig(obj, path);
    if (base::truthy(v)) return v;
  }
  return "";
}

bool Reported::add(const std::string& id) {
  std::lock_guard hold(lock_);
  return ids_.insert(id).second;
}

void Reported::clear() {
  std::lock_guard hold(lock_);
  ids_.clear();
}

TestResult check(const std::string& message, const std::function<void()>& call) {
  try {
    call();
  } catch (const ProviderError& e) {
    return TestResult{false, e.sentence()};
  }
  return TestResult{true, message};
}

bool address_ok(const std::string& url, std::map<std::string, bool>& seen) {
  if (url.empty()) return true;
  const std::string low = base::ascii_lower(url.substr(0, 8));
  if (low.rfind("https://", 0) != 0 && low.rfind("http://", 0) != 0) return false;
  std::string host;
  try {
    host = base::split_url(url).host;
  } catch (const base::Error&) {
    return false;
  }
  host = base::ascii_lower(host);
  if (host.empty()) return false;
  const auto known = seen.find(host);
  if (known != seen.end()) return known->second;
  bool ok = true;
  try {
    core::pagescan::check_url(url);
  } catch (const base::ValueError&) {
    ok = false;  // refused: this computer, the local network, or no address at all
  } catch (const core::pagescan::Unreachable&) {
    // The name can't be looked up now; the download goes through the same checks later.
  }
  seen[host] = ok;
  return ok;
}

Json finish(const std::vector<Candidate>& items) {
  Json out = Json::array();
  std::map<std::string, bool> seen;
  for (const Candidate& c : items) {
    if (!address_ok(c.url, seen) || !address_ok(c.preview_url, seen)) continue;
    out.push_back(c.to_dict());
  }
  return out;
}

Json collect_candidates(const Json& rows, const std::function<std::optional<Candidate>(const Json&)>& make) {
  return finish(net::collect<Candidate>(rows, make).items);
}

std::string endpoint(const std::string& pid, const std::string& name, const std::string& fallback) {
  std::string base = core::catalog::endpoint(pid, name, fallback);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace kestrio::providers::stock_footage
