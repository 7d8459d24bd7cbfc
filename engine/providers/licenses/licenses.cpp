#include "providers/licenses/licenses.hpp"

#include "base/text.hpp"

namespace kestrio::providers::licenses {

const std::map<std::string, std::string> RS_FREE = {{"noc-us", "public-domain"}};
const std::set<std::string> RS_BLOCKED = {"inc", "inc-ow-eu", "inc-edu", "inc-nc", "inc-ruu", "noc-cr",
                                          "noc-nc", "noc-oklr", "cne", "und", "nkc"};

namespace {

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }
bool starts(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// The vocabulary's web site.
constexpr std::string_view RIGHTS_HOST = "rightsstatements.org";

}  // namespace

std::string from_cc_url(const std::optional<std::string>& url) {
  const std::string u = base::to_lower(url.value_or(""));
  if (u.empty()) return "unknown";
  if (has(u, "publicdomain/mark") || has(u, "licenses/publicdomain")) return "public-domain";
  if (has(u, "publicdomain/zero")) return "cc0";
  if (has(u, "-nc") || has(u, "/nc") || has(u, "-nd") || has(u, "/nd")) return "disallowed";
  if (has(u, "/by-sa/")) return "cc-by-sa";
  if (has(u, "/by/")) return "cc-by";
  return "unknown";
}

std::string from_label(const std::optional<std::string>& label) {
  const std::string s = base::strip(base::replace_all(base::to_lower(label.value_or("")), "_", " "));
  if (s.empty()) return "unknown";
  for (const auto& piece : base::split(s, "-")) {
    if (piece == "nc") return "disallowed";
  }
  if (has(s, " nc") || has(s, "-nc") || has(s, "-nd") || has(s, " nd")) return "disallowed";
  if (starts(s, "cc0") || has(s, "cc-zero")) return "cc0";
  if (has(s, "public domain") || s == "pd" || starts(s, "pd-")) return "public-domain";
  if (has(s, "by-sa")) return "cc-by-sa";
  if (starts(s, "cc by") || starts(s, "cc-by")) return "cc-by";
  return "unknown";
}

std::string from_rights_url(const std::optional<std::string>& url) {
  std::string u = base::strip(base::to_lower(url.value_or("")));
  if (!has(u, RIGHTS_HOST)) return from_cc_url(u);
  while (!u.empty() && u.back() == '/') u.pop_back();
  const auto vocab = u.rfind("/vocab/");
  std::string id = vocab == std::string::npos ? u : u.substr(vocab + 7);
  id = id.substr(0, id.find('/'));
  if (auto it = RS_FREE.find(id); it != RS_FREE.end()) return it->second;
  if (RS_BLOCKED.count(id)) return "disallowed";
  return "unknown";
}

}  // namespace kestrio::providers::licenses
