#include "shell/engine_launch.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace kestrio::shell {

namespace fs = std::filesystem;

EngineInfo parse_engine_info(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(e.what());
  }
  nlohmann::json port;
  nlohmann::json token;
  if (doc.is_object()) {
    if (!doc.contains("port")) throw std::runtime_error("missing field `port`");
    if (!doc.contains("token")) throw std::runtime_error("missing field `token`");
    port = doc["port"];
    token = doc["token"];
  } else if (doc.is_array()) {
    if (doc.size() != 2) throw std::runtime_error(fmt::format("invalid length {}, expected 2 elements", doc.size()));
    port = doc[0];
    token = doc[1];
  } else {
    throw std::runtime_error("invalid type, expected struct EngineInfo");
  }
  if (!port.is_number_integer() && !port.is_number_unsigned()) throw std::runtime_error("invalid type for `port`, expected u16");
  const auto value = port.get<long long>();
  if (value < 0 || value > std::numeric_limits<std::uint16_t>::max()) {
    throw std::runtime_error(fmt::format("invalid value: integer `{}`, expected u16", value));
  }
  if (!token.is_string()) throw std::runtime_error("invalid type for `token`, expected a string");
  return EngineInfo{static_cast<std::uint16_t>(value), token.get<std::string>()};
}

std::string engine_info_json(const EngineInfo& info) {
  nlohmann::ordered_json doc;
  doc["port"] = info.port;
  doc["token"] = info.token;
  return doc.dump();
}

std::string edition_of(std::string_view identifier) {
  return identifier.ends_with(".trell") ? "trell" : "full";
}

EngineCommand engine_command(const std::optional<std::string>& override_cmd, const fs::path& exe_dir,
                             const fs::path& fallback, const fs::path& fallback_cwd) {
  if (override_cmd) {
    std::vector<std::string> words = base::split_whitespace(*override_cmd);
    if (words.empty()) throw std::runtime_error("empty PRAMBLE_ENGINE_CMD");
    return EngineCommand{std::move(words), std::nullopt};
  }
  if (!exe_dir.empty()) {
    for (const fs::path& candidate : {exe_dir / ".." / "Resources" / "engine" / "kestrio-engine",
                                      exe_dir / "engine" / "kestrio-engine", exe_dir / "kestrio-engine"}) {
      std::error_code ec;
      // Anything whose metadata can be read counts, as the packaged layouts promise.
      const fs::file_status found = fs::status(candidate, ec);
      if (!ec && fs::exists(found)) return EngineCommand{{candidate.string()}, candidate.parent_path()};
    }
  }
  return EngineCommand{{fallback.string()}, fallback_cwd};
}

std::string read_first_line(int fd) {
  std::string line;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::system_category().message(errno));
    if (n == 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    const std::size_t end = chunk.find('\n');
    if (end != std::string_view::npos) {
      line.append(chunk.substr(0, end + 1));
      break;
    }
    line.append(chunk);
  }
  if (!base::valid_utf8(line)) throw std::runtime_error("stream did not contain valid UTF-8");
  return line;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

EngineInfo read_handshake(int fd) {
  std::string line;
  try {
    line = read_first_line(fd);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("engine handshake failed: {}", e.what()));
  }
  std::string_view trimmed = line;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!trimmed.empty() && blank(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && blank(trimmed.back())) trimmed.remove_suffix(1);
  try {
    return parse_engine_info(trimmed);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("bad engine handshake {}: {}", debug_quoted(line), e.what()));
  }
}

namespace {

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

std::string signal_text(int sig) {
  const char* name = signal_name(sig);
  return name ? fmt::format("{} ({})", sig, name) : std::to_string(sig);
}

}  // namespace

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return fmt::format("signal: {}{}", signal_text(WTERMSIG(status)), WCOREDUMP(status) ? " (core dumped)" : "");
  }
  if (WIFSTOPPED(status)) return fmt::format("stopped (not terminated) by signal: {}", signal_text(WSTOPSIG(status)));
  if (WIFCONTINUED(status)) return "continued (WIFCONTINUED)";
  return fmt::format("unrecognized wait status: {} {:#x}", status, status);
}

}  // namespace kestrio::shell
