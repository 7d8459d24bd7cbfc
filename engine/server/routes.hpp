#pragma once
// The engine's API vocabulary: one ordered table of (method, path pattern, handler). The
// dispatcher walks it for every request that passed the token check; the first row whose method
// is equal and whose pattern matches the whole path wins.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrio::server {

using Json = nlohmann::ordered_json;
using Query = std::map<std::string, std::string>;
using Groups = std::vector<std::optional<std::string>>;

// A route handler: the parsed body (null for GET), the query map and the pattern's groups. It
// returns the JSON value answered with 200 and signals failure by throwing.
using RouteHandler = std::function<Json(const Json& body, const Query& query, const Groups& groups)>;

// A path pattern: a plain path in which "(\w+)" stands for one group of word characters (ASCII
// letters, digits, "_"). Matching is against the whole raw path, case-sensitive, no decoding.
class PathPattern {
 public:
  explicit PathPattern(std::string pattern);
  // The groups on a full match, else nothing.
  std::optional<Groups> match(std::string_view path) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> literals_;  // literal runs around the groups; groups sit between them
};

struct Route {
  std::string method;
  PathPattern pattern;
  RouteHandler handler;
  std::size_t max_body = 0;  // the largest body this route reads; 0: the server's default
};

// The table, built once before the server starts and never changed afterwards.
const std::vector<Route>& routes();

// The first row fitting `method` and `path`, with its groups; nothing when no row fits.
struct RouteMatch {
  const Route* route;
  Groups groups;
};
std::optional<RouteMatch> find_route(const std::vector<Route>& table, std::string_view method, std::string_view path);

}  // namespace kestrio::server
