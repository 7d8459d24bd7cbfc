#pragma once
// A scripted stand-in for an outside web service, listening on 127.0.0.1 on a free port. Tests
// script answers per method and path (queued in order: e.g. a 429 with Retry-After, then a 200),
// or answer with a callback, and afterwards look at every request the fake received. Callers reach
// it only through url(), so a TLS variant can slot in later without changing them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.hpp"

namespace kestrio::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // the target up to '?', not decoded
  std::string query;   // after '?', not decoded; "" when there is none
  base::http::Headers headers;
  std::string body;
};

struct FakeAnswer {
  int status = 200;
  // Sent in order; Content-Length is added unless given here.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Waited before answering (cut short when the fake is destroyed).
  std::chrono::milliseconds delay{0};
  // Sends no Content-Length: the body ends when the connection closes.
  bool no_length = false;
  // Reads the whole request, then closes the connection without any answer: a service that took
  // the request and then went away.
  bool drop = false;

  static FakeAnswer json(int status, std::string body);
  static FakeAnswer text(int status, std::string body);
  static FakeAnswer dropped();
  // A file as a media host serves it: 200 with all of `content`, or, for a "Range: bytes=a-b"
  // (or "bytes=a-", or "bytes=-n") header, 206 with that part and its Content-Range; 416 with
  // "Content-Range: bytes */<size>" when the range starts past the end.
  static FakeAnswer file(const FakeRequest& request, const std::string& content,
                         const std::string& type = "application/octet-stream");
};

class FakeHttp {
 public:
  using Responder = std::function<FakeAnswer(const FakeRequest&)>;
  enum class Scheme { http, https };

  // With Scheme::https the fake speaks TLS with a certificate of the test CA (support/test_ca.hpp);
  // clients trust it through SSL_CERT_FILE (TrustTestCa).
  explicit FakeHttp(Scheme scheme = Scheme::http);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (or https), without a trailing slash.
  std::string url() const;

  // Appends an answer to the queue of `method` `path` (path without query). Each request takes
  // the next queued answer; the last one keeps answering once the others are used up.
  FakeHttp& on(std::string method, std::string path, FakeAnswer answer);
  // Same, with a callback that makes the answer from the request.
  FakeHttp& on(std::string method, std::string path, Responder responder);
  // Answers requests that match no script. Without one they get a 404 naming method and path.
  FakeHttp& otherwise(Responder responder);
  // Reads every later request body `piece` bytes at a time with `pause` after each piece, like a
  // service on a slow line: the upload keeps flowing but takes its time.
  FakeHttp& read_slowly(std::size_t piece, std::chrono::milliseconds pause);

  // Every request received so far, in arrival order (recorded before the answer is sent).
  std::vector<FakeRequest> requests() const;
  // Those with this method and path.
  std::vector<FakeRequest> requests(std::string_view method, std::string_view path) const;
  // The most requests that were being answered at one moment so far.
  int max_in_flight() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<base::http::Server> server_;
  Scheme scheme_;
};

}  // namespace kestrio::testing
