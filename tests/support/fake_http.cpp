#include "support/fake_http.hpp"

#include "support/test_ca.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <variant>

namespace kestrio::testing {

using Step = std::variant<FakeAnswer, FakeHttp::Responder>;

// Lives as long as any connection thread of the fake still runs, so a late request never reaches
// a destroyed fake.
struct FakeHttp::State {
  mutable std::mutex mutex;
  std::condition_variable closing_changed;
  bool closing = false;
  std::map<std::pair<std::string, std::string>, std::deque<Step>> scripts;
  Responder fallback;
  std::vector<FakeRequest> received;
  int in_flight = 0;
  int max_in_flight = 0;
  std::size_t read_piece = 0;  // 0: bodies are read at once
  std::chrono::milliseconds read_pause{0};

  // The step that answers `request`: the next queued one, the fallback, or none.
  std::optional<Step> next_step(const FakeRequest& request) {
    std::lock_guard lock(mutex);
    auto it = scripts.find({request.method, request.path});
    if (it != scripts.end() && !it->second.empty()) {
      Step step = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return step;
    }
    if (fallback) return Step(fallback);
    return std::nullopt;
  }

  void record(const FakeRequest& request) {
    std::lock_guard lock(mutex);
    received.push_back(request);
  }

  // Waits `span`, cut short when the fake is destroyed.
  void pause(std::chrono::milliseconds span) {
    std::unique_lock lock(mutex);
    closing_changed.wait_for(lock, span, [this] { return closing; });
  }

  std::string read_body(base::http::Exchange& exchange, std::size_t n) {
    std::size_t piece = 0;
    std::chrono::milliseconds gap{0};
    {
      std::lock_guard lock(mutex);
      piece = read_piece;
      gap = read_pause;
    }
    if (piece == 0) return exchange.read_body(n);
    std::string body;
    while (body.size() < n) {
      body += exchange.read_body(std::min(piece, n - body.size()));
      pause(gap);
    }
    return body;
  }

  void serve(base::http::Exchange& exchange) {
    {
      std::lock_guard lock(mutex);
      max_in_flight = std::max(max_in_flight, ++in_flight);
    }
    // A request stops counting as in flight just before its answer goes out: once the last byte is
    // written the client may start its next request before this call has returned.
    struct Leave {
      State& s;
      bool done = false;
      void now() {
        if (done) return;
        done = true;
        std::lock_guard lock(s.mutex);
        --s.in_flight;
      }
      ~Leave() { now(); }
    } leave{*this};
    const auto& incoming = exchange.request();
    FakeRequest request;
    request.method = incoming.method;
    request.target = incoming.target;
    const auto question = incoming.target.find('?');
    request.path = incoming.target.substr(0, question);
    if (question != std::string::npos) request.query = incoming.target.substr(question + 1);
    request.headers = incoming.headers;

    FakeAnswer answer;
    const auto encoding = incoming.headers.get("Transfer-Encoding");
    if (encoding && *encoding != "identity") {
      // Real services take chunked uploads, but the fake reads bodies by length only; say so
      // plainly rather than answer as if the body were empty.
      record(request);
      answer = FakeAnswer::text(411, "The fake service needs a Content-Length.\n");
    } else {
      const std::string length = incoming.headers.value("Content-Length");
      if (!length.empty()) request.body = read_body(exchange, std::stoull(length));
      record(request);
      std::optional<Step> step = next_step(request);
      if (!step) {
        answer = FakeAnswer::text(404, "No scripted answer for " + request.method + " " + request.path + ".\n");
      } else if (auto* fixed = std::get_if<FakeAnswer>(&*step)) {
        answer = *fixed;
      } else {
        answer = std::get<Responder>(*step)(request);
      }
    }
    if (answer.delay.count() > 0) pause(answer.delay);
    // Returning without beginning an answer closes the connection.
    if (answer.drop) return;

    base::http::Headers answer_headers{answer.headers};
    if (!answer.no_length && !answer_headers.get("Content-Length")) {
      answer.headers.emplace_back("Content-Length", std::to_string(answer.body.size()));
    }
    leave.now();
    exchange.begin(answer.status, answer.headers);
    if (request.method != "HEAD") exchange.write(answer.body);
  }
};

FakeAnswer FakeAnswer::json(int status, std::string body) {
  return FakeAnswer{status, {{"Content-Type", "application/json"}}, std::move(body), {}, false};
}

FakeAnswer FakeAnswer::text(int status, std::string body) {
  return FakeAnswer{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body), {}, false};
}

FakeAnswer FakeAnswer::dropped() {
  FakeAnswer a;
  a.drop = true;
  return a;
}

FakeHttp& FakeHttp::read_slowly(std::size_t piece, std::chrono::milliseconds pause) {
  std::lock_guard lock(state_->mutex);
  state_->read_piece = piece;
  state_->read_pause = pause;
  return *this;
}

FakeAnswer FakeAnswer::file(const FakeRequest& request, const std::string& content, const std::string& type) {
  const std::string range = request.headers.value("Range");
  const std::size_t size = content.size();
  FakeAnswer whole{200, {{"Content-Type", type}, {"Accept-Ranges", "bytes"}}, content, {}, false};
  if (range.rfind("bytes=", 0) != 0) return whole;
  const std::string spec = range.substr(6);
  const auto dash = spec.find('-');
  if (dash == std::string::npos || spec.find(',') != std::string::npos) return whole;
  const std::string a = spec.substr(0, dash);
  const std::string b = spec.substr(dash + 1);
  const auto digits = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; };
  if ((!a.empty() && !digits(a)) || (!b.empty() && !digits(b)) || (a.empty() && b.empty())) return whole;
  std::size_t first = 0;
  std::size_t last = size == 0 ? 0 : size - 1;
  if (a.empty()) {
    const std::size_t n = std::stoull(b);
    first = n >= size ? 0 : size - n;
  } else {
    first = std::stoull(a);
    if (!b.empty()) last = std::min<std::size_t>(std::stoull(b), last);
  }
  if (first >= size || first > last) {
    return FakeAnswer{416, {{"Content-Range", "bytes */" + std::to_string(size)}}, "", {}, false};
  }
  return FakeAnswer{206,
                    {{"Content-Type", type},
                     {"Accept-Ranges", "bytes"},
                     {"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size)}},
                    content.substr(first, last - first + 1),
                    {},
                    false};
}

FakeHttp::FakeHttp(Scheme scheme) : state_(std::make_shared<State>()), scheme_(scheme) {
  base::http::ServerOptions options;
  options.server_name = "fake-http";
  if (scheme == Scheme::https) {
    options.tls_cert_file = test_ca().cert_file.string();
    options.tls_key_file = test_ca().key_file.string();
  }
  server_ = std::make_unique<base::http::Server>(
      options, [state = state_](base::http::Exchange& exchange) { state->serve(exchange); });
  server_->start();
}

FakeHttp::~FakeHttp() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->closing_changed.notify_all();
  server_->stop();
  // Answers cut short by the closing end quickly; waiting for them keeps a fake's connections from
  // outliving the test that made it.
  server_->wait_idle(std::chrono::seconds(10));
}

std::uint16_t FakeHttp::port() const { return server_->port(); }

std::string FakeHttp::url() const {
  return (scheme_ == Scheme::https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

int FakeHttp::max_in_flight() const {
  std::lock_guard lock(state_->mutex);
  return state_->max_in_flight;
}

FakeHttp& FakeHttp::on(std::string method, std::string path, FakeAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[{std::move(method), std::move(path)}].emplace_back(std::move(answer));
  return *this;
}

FakeHttp& FakeHttp::on(std::string method, std::string path, Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[{std::move(method), std::move(path)}].emplace_back(std::move(responder));
  return *this;
}

FakeHttp& FakeHttp::otherwise(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(responder);
  return *this;
}

std::vector<FakeRequest> FakeHttp::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<FakeRequest> FakeHttp::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<FakeRequest> out;
  for (const auto& r : state_->received) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

}  // namespace kestrio::testing
