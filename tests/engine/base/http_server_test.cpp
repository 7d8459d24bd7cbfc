#include "base/http_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/threads.hpp"
#include "support/http_client.hpp"

namespace kestrio::base::http {
namespace {

using namespace std::chrono_literals;
using kestrio::testing::RawConnection;
using kestrio::testing::RawResponse;

// Counts events from handler threads and lets the test wait for a number of them.
class Counter {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// Holds handlers until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

ServerOptions test_options() {
  ServerOptions options;
  options.server_name = "kestrio-test";
  return options;
}

void answer_text(Exchange& exchange, int status, const std::string& body) {
  exchange.begin(status, {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(body.size())}});
  exchange.write(body);
}

std::string get_request(const std::string& target = "/") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

TEST(HttpServer, AnswersWithExactStatusLineServerDateAndHeadersInOrder) {
  std::mutex mutex;
  Request seen;
  Server server(test_options(), [&](Exchange& exchange) {
    {
      std::lock_guard lock(mutex);
      seen = exchange.request();
    }
    exchange.begin(200, {{"Content-Type", "text/plain"}, {"X-Second", "2"}});
    exchange.write("hel");
    exchange.write("lo");
  });
  server.start();

  const std::time_t before = std::time(nullptr);
  const RawResponse r = kestrio::testing::request(server.port(), "GET", "/a/b?x=1&y=%20",
                                                  {{"x-dup", "first"}, {"X-Dup", "second"}});
  const std::time_t after = std::time(nullptr);

  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.status, 200);
  // Server and Date come first, then the handler's headers in its order, then the body as written.
  ASSERT_EQ(r.headers.items.size(), 4u) << r.raw;
  EXPECT_EQ(r.headers.items[0], (std::pair<std::string, std::string>("Server", "kestrio-test")));
  EXPECT_EQ(r.headers.items[1].first, "Date");
  EXPECT_EQ(r.headers.items[2], (std::pair<std::string, std::string>("Content-Type", "text/plain")));
  EXPECT_EQ(r.headers.items[3], (std::pair<std::string, std::string>("X-Second", "2")));
  EXPECT_EQ(r.body, "hello");

  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT", the current time.
  const std::string date = r.headers.items[1].second;
  std::tm parts{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  ASSERT_NE(end, nullptr) << date;
  EXPECT_EQ(*end, '\0') << date;
  EXPECT_EQ(date.size(), 29u) << date;
  const std::time_t stamp = timegm(&parts);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/a/b?x=1&y=%20");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.headers.get("X-DUP"), "first");  // any case, first one wins
  EXPECT_EQ(seen.headers.get("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(seen.headers.get("X-Missing").has_value());
  EXPECT_EQ(seen.peer.rfind("127.0.0.1:", 0), 0u) << seen.peer;
}

TEST(HttpServer, ReadsBodyBytesThatCameWithTheHeadFirstThenTheRest) {
  Server server(test_options(), [](Exchange& exchange) {
    const std::size_t n = std::stoull(exchange.request().headers.value("Content-Length"));
    const std::string first = exchange.read_body(3);
    const std::string rest = exchange.read_body(n - 3);
    const std::string nothing = exchange.read_body(0);
    answer_text(exchange, 200, first + "|" + std::to_string(rest.size()) + "|" + rest.substr(0, 3) + "|" +
                                   rest.substr(rest.size() - 3) + "|" + nothing);
  });
  server.start();

  // The first piece arrives with the head; the rest comes later, larger than one read.
  const std::string later(200000, 'x');
  const std::string body = "abcdef" + later.substr(0, later.size() - 3) + "xyz";
  RawConnection client(server.port());
  ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                          body.substr(0, 6)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send(body.substr(6)));
  const RawResponse r = kestrio::testing::parse_response(client.read_all());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abc|" + std::to_string(body.size() - 3) + "|def|xyz|");
}

TEST(HttpServer, AnswerToABodyLeftUnreadReachesTheClient) {
  // The handler refuses before reading; the client is still sending when the answer goes out.
  Server server(test_options(), [](Exchange& exchange) { answer_text(exchange, 413, "too big"); });
  server.start();
  const std::string body(512 * 1024, 'b');
  const RawResponse r = kestrio::testing::send_raw(
      server.port(), "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status_line, "HTTP/1.0 413 Request Entity Too Large");
  EXPECT_EQ(r.body, "too big");
}

TEST(HttpServer, ClientGoneWhenTheBodyStopsShortAndNothingReachesTheErrorHook) {
  struct Case {
    const char* name;
    bool hang_up;  // else the client stalls and the stall time-out ends the wait
  };
  for (const Case c : {Case{"hang-up", true}, Case{"stall", false}}) {
    SCOPED_TRACE(c.name);
    Counter gone;
    Counter hook_calls;
    ServerOptions options = test_options();
    options.stall_timeout = 200ms;
    // One connection at a time: the follow-up request is served only once the first has ended.
    options.max_connections = 1;
    Server server(
        options,
        [&](Exchange& exchange) {
          if (exchange.request().target == "/after") return answer_text(exchange, 200, "ok");
          try {
            exchange.read_body(100);
          } catch (const ClientGone&) {
            gone.add();
            throw;
          }
          answer_text(exchange, 200, "unexpected");
        },
        [&](const Request&, std::exception_ptr) { hook_calls.add(); });
    server.start();

    RawConnection client(server.port());
    ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"));
    if (c.hang_up) {
      client.close();
    } else {
      EXPECT_EQ(client.read_some(5s), std::optional<std::string>("")) << "closed without an answer";
    }
    EXPECT_TRUE(gone.wait_for(1));
    EXPECT_EQ(kestrio::testing::request(server.port(), "GET", "/after").body, "ok");
    EXPECT_EQ(hook_calls.count(), 0u);
  }
}

TEST(HttpServer, ClientHangingUpDuringALargeStreamedAnswerLeavesNoTraceAndServingGoesOn) {
  Counter gone;
  Server server(test_options(), [&](Exchange& exchange) {
    if (exchange.request().target == "/small") return answer_text(exchange, 200, "still here");
    exchange.begin(200, {{"Content-Type", "application/octet-stream"}});
    const std::string chunk(64 * 1024, 'z');
    try {
      for (int i = 0; i < 16 * 1024; ++i) exchange.write(chunk);  // 1 GiB: far more than sockets buffer
    } catch (const ClientGone&) {
      gone.add();
      throw;
    }
  });
  server.start();

  ::testing::internal::CaptureStderr();
  {
    RawConnection client(server.port());
    ASSERT_TRUE(client.send(get_request("/big")));
    const auto first = client.read_some(5s);
    ASSERT_TRUE(first && !first->empty());
    client.close();  // with unread bytes: the server sees a reset or a broken pipe
  }
  EXPECT_TRUE(gone.wait_for(1));
  const RawResponse r = kestrio::testing::request(server.port(), "GET", "/small");
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.body, "still here");
  EXPECT_EQ(errors, "");
}

TEST(HttpServer, AFailedHandlerIsReportedByItsPathWithoutTheQuery) {
  // The engine's file routes take its token in the query, so the plain report line never
  // carries one.
  Server server(test_options(), [&](Exchange& exchange) {
    exchange.begin(200, {{"Content-Type", "video/mp4"}});
    throw std::runtime_error("the file could not be read");
  });
  server.start();

  ::testing::internal::CaptureStderr();
  {
    RawConnection client(server.port());
    ASSERT_TRUE(client.send(get_request("/files?path=/x/clip.mp4&token=secret-launch-token")));
    client.read_all();
  }
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find(" GET /files failed: the file could not be read\n"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("secret-launch-token"), std::string::npos) << errors;
  EXPECT_EQ(errors.find("clip.mp4"), std::string::npos) << errors;
}

TEST(HttpServer, HeadTimeOutDisconnectsWithoutAnAnswer) {
  Counter handled;
  ServerOptions options = test_options();
  options.head_timeout = 200ms;
  Server server(options, [&](Exchange& exchange) {
    handled.add();
    answer_text(exchange, 200, "ok");
  });
  server.start();

  for (const std::string sent : {"", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"}) {
    SCOPED_TRACE(sent);
    const RawResponse r = kestrio::testing::send_raw(server.port(), sent, 5s);
    EXPECT_FALSE(r.answered) << r.raw;
  }
  EXPECT_EQ(handled.count(), 0u);
}

TEST(HttpServer, AnswersUnreadableHeadsItselfWith400Or431) {
  struct Case {
    const char* name;
    std::string sent;
    int status;
  };
  const std::vector<Case> cases = {
      {"not a request line", "garbage\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"bad version", "GET / HTTX/1.1\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"head over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(1500, 'a') + "\r\n\r\n", 431},
      // Still sending when the answer goes out: the answer must not be lost to a reset.
      {"head far over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(300000, 'a') + "\r\n\r\n", 431},
      {"endless head line", "GET /" + std::string(5000, 'a'), 431},
      {"line and fields each under the limit, together over it",
       "GET /" + std::string(600, 'a') + " HTTP/1.1\r\nX-Big: " + std::string(600, 'b') + "\r\n\r\n", 431},
  };
  Counter handled;
  ServerOptions options = test_options();
  options.max_head_bytes = 1024;
  Server server(options, [&](Exchange& exchange) {
    handled.add();
    answer_text(exchange, 200, "ok");
  });
  server.start();

  ::testing::internal::CaptureStderr();
  std::vector<RawResponse> answers;
  for (const Case& c : cases) answers.push_back(kestrio::testing::send_raw(server.port(), c.sent, 5s));
  const std::string errors = ::testing::internal::GetCapturedStderr();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const RawResponse& r = answers[i];
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.status_line, "HTTP/1.0 " + std::to_string(cases[i].status) + " " +
                                 std::string(reason_phrase(cases[i].status)));
    EXPECT_EQ(r.headers.get("Server"), "kestrio-test");
    EXPECT_EQ(r.headers.value("Content-Type").rfind("text/plain", 0), 0u);
    EXPECT_EQ(r.body, std::string(reason_phrase(cases[i].status)) + "\n");
  }
  EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(handled.count(), 0u);
  EXPECT_EQ(errors, "");
}

TEST(HttpServer, HandlerEndingsThatGiveNoAnswerCloseTheConnection) {
  struct Case {
    const char* name;
    std::function<void(Exchange&)> handler;
    const char* reported;  // error text the hook sees; nullptr: the hook is not called
  };
  const std::vector<Case> cases = {
      {"returns without an answer", [](Exchange&) {}, nullptr},
      {"throws", [](Exchange&) { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"header with a line break",
       [](Exchange& exchange) { exchange.begin(200, {{"X-Name", "a\r\nSet-Cookie: evil=1"}}); },
       "header 'X-Name' cannot be sent: it is empty or holds CR, LF or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> reports;  // (target, text)
    Server server(test_options(), c.handler, [&](const Request& request, std::exception_ptr error) {
      std::string text;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        text = e.what();
      }
      std::lock_guard lock(mutex);
      reports.emplace_back(request.target, text);
    });
    server.start();

    // The hook runs before the connection closes, so the reports are complete once this returns.
    const RawResponse r = kestrio::testing::send_raw(server.port(), get_request("/job?id=7"));
    EXPECT_FALSE(r.answered) << r.raw;
    std::lock_guard lock(mutex);
    if (c.reported) {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0].first, "/job?id=7");
      EXPECT_EQ(reports[0].second, c.reported);
    } else {
      EXPECT_TRUE(reports.empty());
    }
  }
}

TEST(HttpServer, DefaultErrorReportIsOneStderrLineWithPeerAndError) {
  Server server(test_options(), [](Exchange&) { throw std::runtime_error("disk on fire"); });
  server.start();
  ::testing::internal::CaptureStderr();
  const RawResponse r = kestrio::testing::send_raw(server.port(), get_request("/job"));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
  EXPECT_NE(errors.find("127.0.0.1:"), std::string::npos) << errors;
  EXPECT_NE(errors.find("/job"), std::string::npos) << errors;
  EXPECT_NE(errors.find("disk on fire"), std::string::npos) << errors;
}

TEST(HttpServer, ConnectionsBeyondTheCapWaitUntilOneEnds) {
  Counter entered;
  Gate gate;
  ServerOptions options = test_options();
  options.max_connections = 2;
  Server server(options, [&](Exchange& exchange) {
    entered.add();
    gate.wait();
    answer_text(exchange, 200, "ok");
  });
  server.start();

  std::vector<std::unique_ptr<RawConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(clients.back()->send(get_request()));
  }
  ASSERT_TRUE(entered.wait_for(2));
  // The third waits: not handled, and neither answered nor refused.
  for (auto& client : clients) EXPECT_EQ(client->read_some(300ms), std::nullopt);
  EXPECT_EQ(entered.count(), 2u);

  gate.open();
  for (auto& client : clients) EXPECT_EQ(kestrio::testing::parse_response(client->read_all()).body, "ok");
  EXPECT_EQ(entered.count(), 3u);
}

TEST(HttpServer, ServesAConnectionMadeBeforeServingStarts) {
  Server server(test_options(), [](Exchange& exchange) { answer_text(exchange, 200, "ok"); });
  RawConnection client(server.port());
  ASSERT_TRUE(client.send(get_request()));
  EXPECT_EQ(client.read_some(100ms), std::nullopt);
  server.start();
  EXPECT_EQ(kestrio::testing::parse_response(client.read_all()).body, "ok");
}

TEST(HttpServer, StopEndsServingFromAnotherThreadAndRefusesLaterConnections) {
  Server server(test_options(), [](Exchange& exchange) { answer_text(exchange, 200, "ok"); });
  std::thread serving = start_thread("serve-test", [&] { server.serve_forever(); });
  EXPECT_EQ(kestrio::testing::request(server.port(), "GET", "/").body, "ok");
  server.stop();  // returns only once serve_forever has
  serving.join();
  EXPECT_THROW(RawConnection{server.port()}, std::system_error);

  // Stopped before serving: serving returns at once.
  Server idle(test_options(), [](Exchange&) {});
  idle.stop();
  idle.serve_forever();
}

TEST(HttpServer, ConstructionFailsWithSystemErrorWhenTheAddressCannotBeBound) {
  Server first(test_options(), [](Exchange&) {});
  ServerOptions taken = test_options();
  taken.port = first.port();
  ServerOptions not_an_address = test_options();
  not_an_address.host = "not-an-address";
  for (const ServerOptions& options : {taken, not_an_address}) {
    SCOPED_TRACE(options.host);
    EXPECT_THROW(Server(options, [](Exchange&) {}), std::system_error);
  }
}

TEST(HttpServer, AnswersManyConcurrentRequests) {
  Server server(test_options(), [](Exchange& exchange) {
    const std::size_t n = std::stoull(exchange.request().headers.value("Content-Length"));
    answer_text(exchange, 200, "echo " + exchange.read_body(n));
  });
  server.start();

  constexpr int clients = 64;
  std::vector<RawResponse> answers(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.push_back(start_thread("client", [&answers, &server, i] {
      answers[i] = kestrio::testing::request(server.port(), "POST", "/echo", {}, "n=" + std::to_string(i));
    }));
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < clients; ++i) {
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_EQ(answers[i].body, "echo n=" + std::to_string(i));
  }
}

}  // namespace
}  // namespace kestrio::base::http
