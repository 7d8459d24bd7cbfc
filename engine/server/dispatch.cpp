#include "server/dispatch.hpp"

#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>

#include "base/errors.hpp"
#include "base/http_server.hpp"
#include "base/json_text.hpp"
#include "base/url.hpp"
#include "core/crash.hpp"
#include "core/diag.hpp"
#include "core/uninstall.hpp"
#include "platform/keychain.hpp"
#include "providers/net/errors.hpp"
#include "server/files.hpp"
#include "server/reply.hpp"

namespace kestrio::server {
namespace {

// The origins under which the desktop program's web view shows the UI, and the UI's local
// development server.
constexpr const char* kBuiltInOrigins[] = {"kestrio://localhost", "http://kestrio.localhost",
                                           "http://localhost:5173"};

bool is_dev_origin(std::string_view origin) {
  for (std::string_view host : {"http://localhost:", "http://127.0.0.1:"}) {
    if (!origin.starts_with(host)) continue;
    const std::string_view port = origin.substr(host.size());
    if (port.size() < 2 || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

std::string strip_quotes(const std::string& text) {
  const std::size_t first = text.find_first_not_of("'\"");
  if (first == std::string::npos) return "";
  const std::size_t last = text.find_last_not_of("'\"");
  return text.substr(first, last - first + 1);
}

constexpr const char* kRemoved = "Kestrio was removed from this computer. Quit the app.";

// A failure before the handler runs that the customer's client caused: answered 400 with one
// sentence instead of a trace.
struct BadRequest {
  int status;
  std::string sentence;
};

// Reads the body of a POST or PUT as JSON; an empty body counts as the empty object.
Json read_json_body(base::http::Exchange& ex, std::size_t max_bytes) {
  std::string length = ex.request().headers.value("Content-Length");
  const std::size_t a = length.find_first_not_of(" \t");
  const std::size_t b = length.find_last_not_of(" \t");
  length = a == std::string::npos ? "" : length.substr(a, b - a + 1);
  std::size_t n = 0;
  if (!length.empty()) {
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc::result_out_of_range) throw BadRequest{413, "The request is too large."};
    if (ec != std::errc() || end != length.data() + length.size()) {
      throw BadRequest{400, "The request's Content-Length is not a whole number."};
    }
  }
  if (n > max_bytes) throw BadRequest{413, "The request is too large."};
  const std::string bytes = ex.read_body(n);
  if (bytes.empty()) return Json::object();
  try {
    return base::json_parse(bytes);
  } catch (const base::ValueError&) {
    throw BadRequest{400, "The request body is not valid JSON."};
  }
}

void send_plain_error(base::http::Exchange& ex, int status, const std::string& text) {
  try {
    ex.begin(status, {{"Connection", "close"},
                      {"Content-Type", "text/plain; charset=utf-8"},
                      {"Content-Length", std::to_string(text.size())}});
    ex.write(text);
  } catch (const base::http::ClientGone&) {
  }
}

}  // namespace

std::set<std::string> allowed_origins(std::string_view dev_origins) {
  std::set<std::string> out(std::begin(kBuiltInOrigins), std::end(kBuiltInOrigins));
  std::size_t start = 0;
  while (start <= dev_origins.size()) {
    std::size_t end = dev_origins.find(',', start);
    if (end == std::string_view::npos) end = dev_origins.size();
    const std::string_view entry = dev_origins.substr(start, end - start);
    if (is_dev_origin(entry)) out.emplace(entry);
    start = end + 1;
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length of the token is no secret; its contents are.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> record_unexpected(const std::string& where, std::exception_ptr error) {
  std::optional<std::string> report;
  try {
    report = core::diag::record(where, error);
  } catch (...) {
    // Without a data folder there is no log to write to; stderr still tells the story.
    const base::ErrorDetails d = base::describe_error(error);
    std::fprintf(stderr, "%s failed: %s: %s\n", where.c_str(), d.type.c_str(), d.message.c_str());
    std::fflush(stderr);
  }
  core::crash::Fields fields;
  fields.where = where;
  fields.report_id = report.value_or("");
  core::crash::capture("request", error, fields);  // never throws
  return report;
}

ErrorAnswer answer_for_error(std::exception_ptr error, const std::string& where) {
  const base::Failure failure = base::classify_failure(error);
  if (failure != base::Failure::unexpected) {
    try {
      std::rethrow_exception(error);
    } catch (const base::KeyError& e) {
      return {400, e.sentence(), std::nullopt};  // the missing-key reply, quotes and all
    } catch (const base::Error& e) {
      if (failure == base::Failure::refused) return {403, e.sentence(), std::nullopt};
      return {400, strip_quotes(e.sentence()), std::nullopt};
    }
  }
  return unexpected_answer(where, error);
}

ErrorAnswer unexpected_answer(const std::string& where, std::exception_ptr error) {
  const auto report = record_unexpected(where, error);
  if (!report) return {500, "Something went wrong inside Kestrio.", std::nullopt};
  return {500, "Something went wrong inside Kestrio. Report " + *report + " saved.", report};
}

Json ErrorAnswer::body() const {
  Json out = Json::object();
  out["error"] = error;
  if (report) out["report"] = *report;
  return out;
}

Dispatcher::Dispatcher(std::string token, std::set<std::string> origins, const std::vector<Route>& table)
    : token_(std::move(token)), origins_(std::move(origins)), table_(table) {}

void Dispatcher::handle(base::http::Exchange& ex) const {
  const auto& req = ex.request();
  const Reply reply(ex, origins_);
  const std::string& method = req.method;

  if (method == "OPTIONS") {
    try {
      ex.begin(204, reply.cors());
    } catch (const base::http::ClientGone&) {
    }
    return;
  }
  if (method != "GET" && method != "POST" && method != "PUT") {
    send_plain_error(ex, 501, "Unsupported method ('" + method + "')");
    return;
  }

  const std::size_t qmark = req.target.find('?');
  const std::string path = req.target.substr(0, qmark);
  const Query query = qmark == std::string::npos ? Query{} : base::parse_query(req.target.substr(qmark + 1));

  if (method == "GET") {
    const auto& files = file_routes();
    if (auto it = files.find(path); it != files.end()) {
      serve_file(reply, query, it->second, token_);
      return;
    }
  }

  if (!reply.has_bearer(token_)) {
    reply.send_json(401, Json{{"error", "unauthorized"}});
    return;
  }
  const auto found = find_route(table_, method, path);
  if (!found) {
    reply.send_json(404, Json{{"error", "not found"}});
    return;
  }
  if (core::uninstall::removed().load() && path != "/health") {
    reply.send_json(410, Json{{"error", kRemoved}});
    return;
  }

  Json body;  // null for GET
  if (method != "GET") {
    try {
      body = read_json_body(ex, found->route->max_body ? found->route->max_body : kMaxBodyBytes);
    } catch (const BadRequest& bad) {
      reply.send_json(bad.status, Json{{"error", bad.sentence}});
      return;
    }
  }

  const std::string where = method + " " + path;
  // However many keys one request reads or writes, a locked keychain asks to be unlocked once.
  const platform::KeychainPromptScope one_prompt;
  try {
    const Json result = found->route->handler(body, query, found->groups);
    reply.send_json(200, result);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (...) {
    const ErrorAnswer answer = answer_for_error(std::current_exception(), where);
    reply.send_json(answer.status, answer.body());
  }
}

}  // namespace kestrio::server
