#include "base/http_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/threads.hpp"

namespace kestrio::base::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// When the client may still be sending (an unread body, a refused head), the server stops sending
// and reads what comes for a short while before closing: closing with unread input makes the
// kernel reset the connection, and a reset can destroy an answer the client has not read yet.
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_bytes = 1024 * 1024;

constexpr std::size_t read_chunk = 16 * 1024;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// RFC 7231 IMF-fixdate, always in English and GMT whatever the process locale.
std::string http_date(std::time_t when) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm t{};
  gmtime_r(&when, &t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[t.tm_wday], t.tm_mday,
                     months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

bool has_control_break(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string peer_of(int fd) {
  asio::ip::tcp::endpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  if (::getpeername(fd, endpoint.data(), &length) != 0) return "?";
  endpoint.resize(length);
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

void set_cloexec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void default_error_report(const Request& request, std::exception_ptr error) {
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown error";
  }
  // The path only: a query string can carry a credential (the file routes take the token there).
  const std::string_view target = request.target;
  const std::string line = fmt::format("http: {} {} {} failed: {}\n", request.peer, request.method,
                                       target.substr(0, target.find('?')), text);
  std::fputs(line.c_str(), stderr);
}

struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

std::shared_ptr<SSL_CTX> make_tls_context(const ServerOptions& o) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SslCtxDeleter{});
  if (!ctx) throw std::runtime_error("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.tls_cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), o.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    throw std::runtime_error(fmt::format("cannot load the TLS certificate {} with key {}", o.tls_cert_file, o.tls_key_file));
  }
  return ctx;
}

// What connection threads share with the server; it outlives the Server object while any
// connection still runs.
struct Shared {
  ServerOptions options;
  std::shared_ptr<SSL_CTX> tls;  // null for plain HTTP
  Handler handler;
  ErrorHook on_error;

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t active = 0;  // connections being handled
  bool stopping = false;
  bool running = false;  // the accept loop is running
};

// Result of a raw receive: bytes read, the end of the stream, or nothing usable in time.
enum class Received { data, closed, failed, timed_out };

class Connection final : public Exchange {
 public:
  Connection(Shared& shared, int fd) : shared_(shared), options_(shared.options), fd_(fd) {
    request_.peer = peer_of(fd);
  }
  ~Connection() override {
    if (ssl_) {
      // close_notify, so a client reading to the end of the stream sees a clean end.
      ERR_clear_error();
      if (!(SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN)) SSL_shutdown(ssl_);
      ERR_clear_error();
      SSL_free(ssl_);
    }
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void run() {
    if (shared_.tls && !handshake()) return;
    switch (read_head()) {
      case Head::ok:
        break;
      case Head::too_large:
        answer_plainly(431);
        return;
      case Head::malformed:
        answer_plainly(400);
        return;
      case Head::gone:
        return;
    }
    try {
      shared_.handler(*this);
    } catch (const ClientGone&) {
      return;
    } catch (...) {
      report(std::current_exception());
      return;
    }
    if (body_left_unread()) linger_and_close();
  }

  const Request& request() const override { return request_; }

  std::string read_body(std::size_t n) override {
    std::string out;
    const std::size_t from_head = std::min(n, pending_.size());
    out.assign(pending_, 0, from_head);
    pending_.erase(0, from_head);
    body_taken_ += from_head;
    // Grow with what arrives rather than trusting n for the allocation.
    out.reserve(std::min<std::size_t>(n, 1024 * 1024));
    while (out.size() < n) {
      const std::size_t have = out.size();
      const std::size_t want = std::min<std::size_t>(n - have, 64 * 1024);
      out.resize(have + want);
      std::size_t got = 0;
      const Received r = receive(out.data() + have, want, Clock::now() + options_.stall_timeout, got);
      out.resize(have + got);
      body_taken_ += got;
      switch (r) {
        case Received::data:
          break;
        case Received::closed:
          throw ClientGone(fmt::format("client closed after {} of {} body bytes", have, n));
        case Received::timed_out:
          throw ClientGone("client stalled while sending the body");
        case Received::failed:
          throw ClientGone(fmt::format("client connection failed: {}", std::strerror(errno_)));
      }
    }
    return out;
  }

  void begin(int status, const std::vector<std::pair<std::string, std::string>>& headers) override {
    if (started_) throw std::logic_error("the answer was already begun");
    for (const auto& [name, value] : headers) {
      if (name.empty() || has_control_break(name) || has_control_break(value)) {
        throw std::invalid_argument(fmt::format("header '{}' cannot be sent: it is empty or holds CR, LF or NUL", name));
      }
    }
    std::string head = fmt::format("HTTP/1.0 {} {}\r\nServer: {}\r\nDate: {}\r\n", status,
                                   reason_phrase(status), options_.server_name, http_date(std::time(nullptr)));
    for (const auto& [name, value] : headers) {
      head += name;
      head += ": ";
      head += value;
      head += "\r\n";
    }
    head += "\r\n";
    started_ = true;
    send_all(head);
  }

  void write(std::string_view bytes) override {
    if (!started_) throw std::logic_error("write() before begin()");
    send_all(bytes);
  }

  bool started() const override { return started_; }

 private:
  enum class Head { ok, too_large, malformed, gone };

  // The server side of the TLS handshake, bounded by the head time-out.
  bool handshake() {
    // OpenSSL writes with plain write(): a client that hung up must give EPIPE on this thread,
    // not a SIGPIPE that ends the process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    ssl_ = SSL_new(shared_.tls.get());
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return false;
    const auto deadline = Clock::now() + options_.head_timeout;
    for (;;) {
      ERR_clear_error();
      const int r = SSL_accept(ssl_);
      if (r == 1) return true;
      const int error = SSL_get_error(ssl_, r);
      if (error == SSL_ERROR_WANT_READ) {
        if (!wait_for(POLLIN, deadline)) return false;
      } else if (error == SSL_ERROR_WANT_WRITE) {
        if (!wait_for(POLLOUT, deadline)) return false;
      } else {
        ERR_clear_error();
        return false;
      }
    }
  }

  Received tls_receive(char* data, std::size_t size, Clock::time_point deadline, std::size_t& got) {
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, std::numeric_limits<int>::max())));
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Received::data;
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ) {
        if (!wait_for(POLLIN, deadline)) return Received::timed_out;
        continue;
      }
      if (error == SSL_ERROR_WANT_WRITE) {
        if (!wait_for(POLLOUT, deadline)) return Received::timed_out;
        continue;
      }
      const int saved = errno;
      ERR_clear_error();
      if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && saved == 0)) return Received::closed;
      errno_ = saved ? saved : EPROTO;
      return Received::failed;
    }
  }

  void tls_send_all(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(left, 1 << 20)));
      if (n > 0) {
        p += n;
        left -= static_cast<std::size_t>(n);
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
        if (!wait_for(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, Clock::now() + options_.stall_timeout)) {
          throw ClientGone("client stopped taking the answer");
        }
        continue;
      }
      ERR_clear_error();
      throw ClientGone("client hung up during TLS");
    }
  }

  Head read_head() {
    beast_http::request_parser<beast_http::empty_body> parser;
    const std::size_t limit = std::clamp<std::size_t>(options_.max_head_bytes, 1, std::numeric_limits<std::uint32_t>::max());
    parser.header_limit(static_cast<std::uint32_t>(limit));
    // The handler reads the body itself; the parser only has to find where the head ends. (No
    // limit is spelled as the largest value: this Beast compares a length against an empty
    // optional limit as "over the limit".)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);

    const auto deadline = Clock::now() + options_.head_timeout;
    std::string buffer;
    std::size_t consumed = 0;  // head bytes the parser has taken and we have dropped
    for (;;) {
      if (!buffer.empty()) {
        boost::beast::error_code ec;
        const std::size_t used = parser.put(asio::buffer(buffer), ec);
        buffer.erase(0, used);
        consumed += used;
        if (parser.is_header_done()) {
          // Beast limits the request line and the fields each on their own; the limit is for both.
          if (consumed > limit) return Head::too_large;
          break;
        }
        if (ec == beast_http::error::header_limit) return Head::too_large;
        if (ec && ec != beast_http::error::need_more) return Head::malformed;
        if (consumed + buffer.size() > limit) return Head::too_large;
      }
      const std::size_t have = buffer.size();
      buffer.resize(have + read_chunk);
      std::size_t got = 0;
      const Received r = receive(buffer.data() + have, read_chunk, deadline, got);
      buffer.resize(have + got);
      if (r != Received::data) return Head::gone;
    }

    pending_ = std::move(buffer);
    chunked_ = parser.chunked();
    if (const auto length = parser.content_length()) announced_ = *length;
    const auto& head = parser.get();
    request_.method = std::string(head.method_string());
    request_.target = std::string(head.target());
    request_.version = fmt::format("HTTP/{}.{}", head.version() / 10, head.version() % 10);
    for (const auto& field : head) {
      request_.headers.items.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return Head::ok;
  }

  // The server's own short answer to a request it could not read.
  void answer_plainly(int status) {
    const std::string body = fmt::format("{}\n", reason_phrase(status));
    try {
      begin(status, {{"Content-Type", "text/plain; charset=utf-8"},
                     {"Content-Length", std::to_string(body.size())},
                     {"Connection", "close"}});
      write(body);
    } catch (const ClientGone&) {
      return;
    }
    linger_and_close();
  }

  bool body_left_unread() const { return chunked_ || body_taken_ < announced_; }

  void report(std::exception_ptr error) {
    if (shared_.on_error) {
      try {
        shared_.on_error(request_, error);
        return;
      } catch (...) {
        // A failing hook must not take the connection thread down; fall back to the plain line.
      }
    }
    default_error_report(request_, error);
  }

  // Waits until the socket is ready for `events` or the deadline passes. False on time-out.
  bool wait_for(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int timeout = static_cast<int>(std::min<long long>(left.count() + 1, std::numeric_limits<int>::max()));
      const int r = ::poll(&p, 1, timeout);
      if (r > 0) return true;  // readable, writable, or an error the next call reports
      if (r < 0 && errno != EINTR) return true;
    }
  }

  Received receive(char* data, std::size_t size, Clock::time_point deadline, std::size_t& got) {
    got = 0;
    if (ssl_) return tls_receive(data, size, deadline, got);
    for (;;) {
      const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
      if (n > 0) {
        got = static_cast<std::size_t>(n);
        return Received::data;
      }
      if (n == 0) return Received::closed;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        errno_ = errno;
        return Received::failed;
      }
      if (!wait_for(POLLIN, deadline)) return Received::timed_out;
    }
  }

  void send_all(std::string_view bytes) {
    if (ssl_) return tls_send_all(bytes);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      // MSG_NOSIGNAL: a client that hung up gives EPIPE here instead of a SIGPIPE for the process.
      const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        p += n;
        left -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_for(POLLOUT, Clock::now() + options_.stall_timeout)) {
          throw ClientGone("client stopped taking the answer");
        }
        continue;
      }
      throw ClientGone(fmt::format("client hung up: {}", std::strerror(errno)));
    }
  }

  void linger_and_close() {
    if (ssl_) {
      // Tell the client the answer is complete; one try is enough, the close follows anyway.
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    if (::shutdown(fd_, SHUT_WR) != 0) return;
    const auto deadline = Clock::now() + linger_time;
    char sink[read_chunk];
    std::size_t drained = 0;
    while (drained < linger_bytes) {
      std::size_t got = 0;
      if (receive(sink, sizeof sink, deadline, got) != Received::data) return;
      drained += got;
    }
  }

  Shared& shared_;
  const ServerOptions& options_;
  int fd_;
  int errno_ = 0;
  SSL* ssl_ = nullptr;
  Request request_;
  std::string pending_;  // body bytes that arrived with the head
  std::uint64_t announced_ = 0;  // Content-Length of the request
  std::uint64_t body_taken_ = 0;  // body bytes handed to the handler
  bool chunked_ = false;
  bool started_ = false;
};

void serve_connection(const std::shared_ptr<Shared>& shared, int fd) {
  try {
    Connection connection(*shared, fd);
    connection.run();
  } catch (...) {
    // Only allocation failures can land here; the connection is closed either way.
  }
  // OpenSSL keeps per-thread state (its random generators); give it back now rather than at
  // thread exit, which may come after the process has begun to end.
  if (shared->tls) OPENSSL_thread_stop();
  {
    std::lock_guard lock(shared->mutex);
    --shared->active;
  }
  shared->changed.notify_all();
}

}  // namespace

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [key, value] : items) {
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: break;
  }
  if (status >= 100 && status < 200) return "Informational";
  if (status >= 200 && status < 300) return "Success";
  if (status >= 300 && status < 400) return "Redirection";
  if (status >= 400 && status < 500) return "Client Error";
  return "Server Error";
}

struct Server::Impl {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  int wake_read = -1;
  int wake_write = -1;
  std::mutex control;  // serialises start() and stop()
  std::thread background;

  ~Impl() {
    if (wake_read >= 0) ::close(wake_read);
    if (wake_write >= 0) ::close(wake_write);
  }
};

Server::Server(ServerOptions options, Handler handler, ErrorHook on_error) : impl_(std::make_unique<Impl>()) {
  options.max_connections = std::max<std::size_t>(options.max_connections, 1);
  Shared& shared = *impl_->shared;
  shared.options = std::move(options);
  shared.handler = std::move(handler);
  shared.on_error = std::move(on_error);
  const ServerOptions& o = shared.options;
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) shared.tls = make_tls_context(o);
  const std::string where = fmt::format("cannot listen on {} port {}", o.host, o.port);

  boost::system::error_code ec;
  const auto fail = [&where](int code) { throw std::system_error(code, std::system_category(), where); };
  const auto address = asio::ip::make_address(o.host, ec);
  if (ec) fail(EINVAL);
  const asio::ip::tcp::endpoint endpoint(address, o.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) fail(ec.value());
  // The engine starts child programs; they must not inherit the listening socket.
  set_cloexec(acceptor.native_handle());
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (ec) fail(ec.value());
  acceptor.bind(endpoint, ec);
  if (ec) fail(ec.value());
  acceptor.listen(o.backlog, ec);
  if (ec) fail(ec.value());
  // Accepting never blocks: the loop polls first, and a connection that vanished in between
  // just gives EAGAIN.
  acceptor.native_non_blocking(true, ec);
  if (ec) fail(ec.value());
  impl_->port = acceptor.local_endpoint(ec).port();
  if (ec) fail(ec.value());

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) fail(errno);
  impl_->wake_read = pipe_fds[0];
  impl_->wake_write = pipe_fds[1];
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

void Server::serve_forever() {
  const std::shared_ptr<Shared>& shared = impl_->shared;
  Shared& s = *shared;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    if (s.running) throw std::logic_error("the server is already serving");
    s.running = true;
  }
  struct Ended {
    Shared& s;
    ~Ended() {
      {
        std::lock_guard lock(s.mutex);
        s.running = false;
      }
      s.changed.notify_all();
    }
  } ended{s};

  const int listen_fd = impl_->acceptor.native_handle();
  for (;;) {
    {
      // Beyond the cap, connections wait in the listen backlog rather than being refused.
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&] { return s.stopping || s.active < s.options.max_connections; });
      if (s.stopping) return;
    }
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {impl_->wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::system_category(), "waiting for connections failed");
    }
    if (fds[1].revents != 0) continue;  // stop() was called; the check above ends the loop
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO) {
        continue;
      }
      // Out of descriptors or memory: pause instead of spinning, and try again.
      std::unique_lock lock(s.mutex);
      s.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return s.stopping; });
      continue;
    }
    const int one = 1;
    // Answers go out as written; without this a small write after the head waits for the
    // client's delayed acknowledgement.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(s.mutex);
      ++s.active;
    }
    try {
      start_daemon("http-conn", [shared, fd] { serve_connection(shared, fd); });
    } catch (...) {
      ::close(fd);
      {
        std::lock_guard lock(s.mutex);
        --s.active;
      }
      std::unique_lock lock(s.mutex);
      s.changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return s.stopping; });
    }
  }
}

void Server::start() {
  std::lock_guard control(impl_->control);
  if (impl_->background.joinable()) throw std::logic_error("the server was already started");
  impl_->background = start_thread("http-accept", [this] { serve_forever(); });
}

bool Server::wait_idle(std::chrono::milliseconds timeout) {
  Shared& s = *impl_->shared;
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&] { return s.active == 0; });
}

void Server::stop() {
  std::lock_guard control(impl_->control);
  Shared& s = *impl_->shared;
  {
    std::unique_lock lock(s.mutex);
    if (!s.stopping) {
      s.stopping = true;
      const char byte = 1;
      [[maybe_unused]] const auto written = ::write(impl_->wake_write, &byte, 1);
    }
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return !s.running; });
  }
  if (impl_->background.joinable()) impl_->background.join();
  // Later connections are refused at once instead of waiting in a backlog nobody reads.
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace kestrio::base::http
