#pragma once
// Request handling for the engine API: CORS, the bearer token, the route table, the uninstall
// state, JSON bodies, and turning a handler's result or failure into a JSON answer.
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "server/routes.hpp"

namespace kestrio::base::http {
class Exchange;
}

namespace kestrio::server {

// The origins whose requests get CORS headers: the desktop program's web view and the web UI's
// local development server, plus each entry of `dev_origins` (comma-separated, not trimmed) that
// is exactly "http://localhost:<2-5 digits>" or "http://127.0.0.1:<2-5 digits>".
std::set<std::string> allowed_origins(std::string_view dev_origins);

// Compares two texts in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// What an error raised by a handler is answered with.
struct ErrorAnswer {
  int status;
  std::string error;                  // the sentence under "error"
  std::optional<std::string> report;  // the report number under "report", for 500 answers
  Json body() const;
};
// Maps a handler's failure as base::classify_failure() tells it: 403 with the sentence for refused
// access, 400 with the sentence (quotes around it removed; a missing key as the missing-key reply)
// for the customer's and outside services' failures, else 500 with a report number after the
// failure was recorded. `where` is "<METHOD> <path>".
ErrorAnswer answer_for_error(std::exception_ptr error, const std::string& where);

// The 500 answer: records the failure first, then names its report number.
ErrorAnswer unexpected_answer(const std::string& where, std::exception_ptr error);

// Records an unexpected failure and returns its report number when one was made.
std::optional<std::string> record_unexpected(const std::string& where, std::exception_ptr error);

// The largest request body read unless the route allows more (Route::max_body); larger ones are
// refused before they are read. Far more than any request of the UI needs.
inline constexpr std::size_t kMaxBodyBytes = 16u * 1024 * 1024;

class Dispatcher {
 public:
  Dispatcher(std::string token, std::set<std::string> origins, const std::vector<Route>& table);
  // Answers one request on its connection.
  void handle(base::http::Exchange& exchange) const;

  const std::string& token() const { return token_; }

 private:
  std::string token_;
  std::set<std::string> origins_;
  const std::vector<Route>& table_;
};

}  // namespace kestrio::server
