#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kestrio::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

RawResponse parse_response(std::string raw) {
  RawResponse out;
  out.answered = !raw.empty();
  out.raw = std::move(raw);
  const std::string_view all = out.raw;
  auto head_end = all.find("\r\n\r\n");
  const std::string_view head = all.substr(0, head_end);
  out.body = head_end == std::string_view::npos ? "" : std::string(all.substr(head_end + 4));

  std::size_t line_end = head.find("\r\n");
  out.status_line = std::string(head.substr(0, line_end));
  const auto space = out.status_line.find(' ');
  if (space != std::string::npos) {
    try {
      out.status = std::stoi(out.status_line.substr(space + 1, 3));
    } catch (const std::exception&) {
      out.status = 0;
    }
  }
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end == std::string_view::npos ? head.npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.items.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return out;
}

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::system_error(errno, std::system_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::system_error(error, std::system_category(), "connect to 127.0.0.1:" + std::to_string(port));
  }
}

RawConnection::~RawConnection() { close(); }

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> RawConnection::read_some(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  char buffer[16 * 1024];
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::string();  // closed or reset
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string RawConnection::read_all(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto piece = read_some(std::max(left, std::chrono::milliseconds(0)));
    if (!piece) {
      throw std::runtime_error("the server did not close the connection within " +
                               std::to_string(timeout.count()) + " ms; received so far: " + out);
    }
    if (piece->empty()) return out;
    out += *piece;
  }
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

RawResponse send_raw(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
  RawConnection connection(port);
  // A server that answers early (a refused head) may stop reading; its answer still counts.
  connection.send(bytes);
  return parse_response(connection.read_all(timeout));
}

RawResponse request(std::uint16_t port, std::string method, std::string target,
                    std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> body) {
  const auto has = [&headers](std::string_view name) {
    base::http::Headers view{headers};
    return view.get(name).has_value();
  };
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  if (!has("Host")) text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (body && !has("Content-Length")) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  if (!has("Connection")) text += "Connection: close\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  if (body) text += *body;
  return send_raw(port, text);
}

}  // namespace kestrio::testing
