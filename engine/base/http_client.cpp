#include "base/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <mutex>

#include "base/cancel.hpp"

namespace kestrio::base::http {
namespace {

using Clock = std::chrono::steady_clock;

// How often the transfer loop looks at the cancel token and the idle clock while nothing happens.
constexpr auto poll_slice = std::chrono::milliseconds(50);

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> last_header(const HeaderList& headers, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) found = value;
  }
  return found;
}

// Why our own callbacks ended a transfer early.
enum class Stop { none, enough, skip_body, too_large_declared, too_large_read, bad_length, peer_refused, cancelled, timeout };

// The state of one hop, shared with libcurl's callbacks.
struct Hop {
  const ClientRequest& request;
  std::uint64_t body_size = 0;

  int status = 0;
  HeaderList headers;
  bool head_done = false;
  bool keep_body = true;  // a 2xx whose body is wanted
  std::string body;
  std::uint64_t total = 0;
  std::uint64_t declared = 0;
  Stop stop = Stop::none;
  bool prereq_called = false;
  bool head_only = false;  // a HEAD request: no body follows, so a declared length is no concern
  std::exception_ptr sink_error;
  Clock::time_point last_activity = Clock::now();
  // Bytes the transfer had sent and received when last seen, so progress either way counts.
  curl_off_t sent_seen = 0;
  curl_off_t got_seen = 0;

  explicit Hop(const ClientRequest& r) : request(r) {}

  bool success() const { return status >= 200 && status < 300; }

  // The blank line after a head: decide what to do with the body.
  bool on_head_end() {
    if (status >= 100 && status < 200) {
      // An interim answer (100 Continue): the real one follows.
      status = 0;
      headers.clear();
      return true;
    }
    head_done = true;
    if (!success()) return true;
    if (request.read_body_if) {
      bool wanted = true;
      try {
        wanted = request.read_body_if(status, headers);
      } catch (...) {
        sink_error = std::current_exception();
        return false;
      }
      if (!wanted) {
        keep_body = false;
        stop = Stop::skip_body;
        return false;
      }
    }
    const auto length = last_header(headers, "content-length");
    if (length && !head_only) {
      const std::string_view text = trim(*length);
      if (!text.empty()) {
        std::uint64_t value = 0;
        for (char c : text) {
          if (c < '0' || c > '9' || value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
            stop = Stop::bad_length;
            return false;
          }
          value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        declared = value;
        if (value > 0 && value > request.max_bytes) {
          stop = Stop::too_large_declared;
          return false;
        }
      }
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  hop.last_activity = Clock::now();
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    hop.status = 0;
    hop.headers.clear();
    hop.head_done = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int status = 0;
      for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
      hop.status = status;
    }
    return n;
  }
  if (trim(line).empty()) return hop.on_head_end() ? n : 0;
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    hop.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t n = size * count;
  hop.last_activity = Clock::now();
  if (!hop.success()) {
    const std::uint64_t room = hop.request.error_bytes > hop.body.size() ? hop.request.error_bytes - hop.body.size() : 0;
    hop.body.append(data, static_cast<std::size_t>(std::min<std::uint64_t>(room, n)));
    if (hop.body.size() >= hop.request.error_bytes) {
      hop.stop = Stop::enough;
      return 0;
    }
    return n;
  }
  if (!hop.keep_body) return 0;
  hop.total += n;
  if (hop.total > hop.request.max_bytes) {
    hop.stop = Stop::too_large_read;
    return 0;
  }
  if (!hop.request.sink) {
    hop.body.append(data, n);
    return n;
  }
  // An exception must not unwind through libcurl's C frames: keep it and end the transfer.
  try {
    hop.request.sink(std::string_view(data, n));
  } catch (...) {
    hop.sink_error = std::current_exception();
    return 0;
  }
  return n;
}

// libcurl's progress report: any byte that went out or came in since the last report restarts the
// idle clock, so a slow upload that keeps flowing is never taken for a stall.
int on_transfer(void* user, curl_off_t, curl_off_t got, curl_off_t, curl_off_t sent) {
  Hop& hop = *static_cast<Hop*>(user);
  if (sent != hop.sent_seen || got != hop.got_seen) {
    hop.sent_seen = sent;
    hop.got_seen = got;
    hop.last_activity = Clock::now();
  }
  return 0;
}

int on_prereq(void* user, char* primary_ip, char*, int, int) {
  Hop& hop = *static_cast<Hop*>(user);
  hop.prereq_called = true;
  hop.last_activity = Clock::now();
  if (hop.request.peer_ok) {
    const std::string ip = primary_ip ? primary_ip : "";
    bool ok = false;
    try {
      ok = hop.request.peer_ok(ip);
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      hop.stop = Stop::peer_refused;
      return CURL_PREREQFUNC_ABORT;
    }
  }
  return CURL_PREREQFUNC_OK;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool connect_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP3:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

// One request, no redirect followed.
// The resolver's fixed answer for `url`: "host:port:addr,addr" with the host and port as libcurl
// reads them from the address (the scheme's port when none is written); nullopt when nothing is
// pinned or the address can't be read.
std::optional<std::string> pin_line(const std::string& url, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto part = [&](CURLUPart which, unsigned int flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  const std::string host = part(CURLUPART_HOST, 0);
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (host.empty() || port.empty()) return std::nullopt;
  std::string line = host + ":" + port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string bare = addresses[i].substr(0, addresses[i].find('%'));
    if (i) line += ",";
    line += bare.find(':') != std::string::npos ? "[" + bare + "]" : bare;
  }
  return line;
}

ClientResponse exchange(const ClientRequest& request, const std::string& url, const std::string& method,
                        const HeaderList& headers, const std::optional<std::string>& body) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw ClientError(ClientError::Kind::other, "could not start the HTTP client", false);
  CURL* e = easy.get();
  Hop hop(request);
  hop.body_size = body ? body->size() : 0;
  hop.head_only = method == "HEAD";
  char errors[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, ListDeleter> header_list;
  std::unique_ptr<curl_slist, ListDeleter> resolve_list;
  const auto add = [](std::unique_ptr<curl_slist, ListDeleter>& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    list.release();
    list.reset(grown);
  };
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    add(header_list, value.empty() ? name + ";" : name + ": " + value);
  }
  // No "Expect: 100-continue" pause before a body.
  if (!last_header(headers, "expect")) add(header_list, "Expect:");
  if (auto line = pin_line(request.url, request.pinned)) add(resolve_list, *line);

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // ignore proxy settings of the environment
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
    curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
  }
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, request.connect_timeout.count())));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  if (resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &hop);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_transfer);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);

  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data());
  }

  curl_multi_add_handle(multi.get(), e);
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), e};

  // A cancel from another thread wakes the transfer loop at once.
  std::size_t cancel_id = 0;
  CURLM* m = multi.get();
  if (request.cancel) cancel_id = request.cancel->on_cancel([m] { curl_multi_wakeup(m); });
  struct Unregister {
    const CancelToken* token;
    std::size_t id;
    ~Unregister() {
      if (token && id) token->remove(id);
    }
  } unregister{request.cancel, cancel_id};

  CURLcode result = CURLE_OK;
  for (;;) {
    if (request.cancel && request.cancel->cancelled()) {
      hop.stop = Stop::cancelled;
      break;
    }
    int running = 0;
    curl_multi_perform(m, &running);
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    auto wait = poll_slice;
    if (hop.prereq_called && request.idle_timeout.count() > 0) {
      const auto idle = Clock::now() - hop.last_activity;
      if (idle >= request.idle_timeout) {
        hop.stop = Stop::timeout;
        break;
      }
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(request.idle_timeout - idle) +
                                std::chrono::milliseconds(1));
    }
    curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  if (hop.sink_error) std::rethrow_exception(hop.sink_error);

  curl_off_t sent = 0;
  curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &sent);
  const bool may_have_arrived = hop.prereq_called;
  const bool request_sent = hop.prereq_called && static_cast<std::uint64_t>(std::max<curl_off_t>(sent, 0)) >= hop.body_size;
  using Kind = ClientError::Kind;
  const std::string detail = errors[0] ? std::string(errors) : std::string(curl_easy_strerror(result));

  switch (hop.stop) {
    case Stop::none:
      break;
    case Stop::enough:
    case Stop::skip_body:
      result = CURLE_OK;
      break;
    case Stop::too_large_declared:
      throw ClientError(Kind::too_large_declared, fmt::format("declared length {} is over the cap", hop.declared),
                        may_have_arrived, hop.declared);
    case Stop::too_large_read:
      throw ClientError(Kind::too_large_read, "the body passed its cap", may_have_arrived);
    case Stop::bad_length:
      throw ClientError(Kind::bad_length, "the answer's Content-Length is not a whole number", may_have_arrived);
    case Stop::peer_refused:
      throw ClientError(Kind::peer_refused, "the connected address was refused", false);
    case Stop::cancelled:
      throw ClientError(Kind::cancelled, "cancelled", may_have_arrived);
    case Stop::timeout:
      if (!request_sent) throw ClientError(Kind::connect, "timed out sending the request", may_have_arrived);
      throw ClientError(Kind::timeout, "timed out waiting for the answer", true);
  }
  if (result != CURLE_OK) {
    if (connect_code(result) && !hop.head_done) throw ClientError(Kind::connect, detail, may_have_arrived);
    throw ClientError(Kind::other, detail, may_have_arrived);
  }

  ClientResponse out;
  out.status = hop.status;
  out.headers = std::move(hop.headers);
  out.body = std::move(hop.body);
  out.url = url;
  return out;
}

// Scheme, host and port of an address, as libcurl reads them ("" when it can't).
std::string origin(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
      char* text = nullptr;
      if (curl_url_get(u, part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK && text) {
        out += text;
        curl_free(text);
      }
      out += '|';
    }
  }
  curl_url_cleanup(u);
  for (char& c : out) c = lower(c);
  return out;
}

// Headers that carry credentials, which never follow a redirect to another origin.
bool credential_header(const std::string& name) {
  std::string n;
  for (char c : name) n += lower(c);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie") return true;
  for (std::string_view word : {"key", "token", "secret", "auth", "signature", "password"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
      out = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(u);
  return out;
}

ClientResponse send(const ClientRequest& request) {
  global_init();
  std::string url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  HeaderList headers = request.headers;
  for (int followed = 0;; ++followed) {
    ClientResponse response = exchange(request, url, method, headers, body);
    if (!is_redirect(response.status) || followed >= request.max_redirects) return response;
    const auto location = last_header(response.headers, "location");
    if (!location || trim(*location).empty()) return response;
    auto next = resolve_url(url, std::string(trim(*location)));
    if (!next) throw ClientError(ClientError::Kind::other, "the redirect target is not an address", true);
    if (request.on_redirect) request.on_redirect(*next);
    if (response.status == 303 || ((response.status == 301 || response.status == 302) && method == "POST")) {
      method = "GET";
      body.reset();
      std::erase_if(headers, [](const auto& h) {
        return iequal(h.first, "content-type") || iequal(h.first, "content-length");
      });
    }
    if (origin(*next) != origin(url)) {
      std::erase_if(headers, [](const auto& h) { return credential_header(h.first); });
    }
    url = std::move(*next);
  }
}

}  // namespace kestrio::base::http
