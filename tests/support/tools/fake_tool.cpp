// A stand-in for the outside programs the engine drives (ffmpeg, yt-dlp, whisper-cli ...). It does
// what its actions say, in order. The actions are its arguments, or, when KESTRIO_FAKE_TOOL_SCRIPT
// is set, the lines of a script file (then the arguments are left alone for `args` to report). The
// variable names the script file itself, or a folder holding `<program name>.script`, so copies
// of the tool under several names in one folder each follow their own script.
//
// Actions (TEXT takes the escapes \n \r \t \\ \xHH):
//   out=TEXT / err=TEXT      write TEXT to stdout / stderr
//   out-bytes=N / err-bytes=N  write N bytes, byte i being i % 251 (covers every value 0..250)
//   progress=N               write "progress i/N\r" for i = 1..N to stderr, then "\n"
//   echo-stdin               copy stdin to stdout until it ends
//   sleep=MS                 sleep
//   ignore-term              ignore SIGTERM from now on
//   grandchild               start a child that sleeps 60 s; print "grandchild=<pid>\n" to stdout
//   exit=N                   exit with status N (the default end is status 0)
//   signal=N                 end by signal N
//   env=NAME                 print "NAME=value\n", or "NAME unset\n"
//   cwd / nice / fds         print the working folder / the niceness / the open descriptors
//   args                     print every argument (argv[0] too), one per line
//   args-to=PATH             write the same to a file
//   write-last-arg=TEXT      write TEXT to the file named by the last argument (an output file)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void put(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(120);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    }
  }
  return out;
}

void put_bytes(int fd, long long count) {
  std::string chunk;
  long long i = 0;
  while (i < count) {
    chunk.clear();
    for (int k = 0; k < 65536 && i < count; ++k, ++i) chunk += static_cast<char>(i % 251);
    put(fd, chunk);
  }
}

std::string joined_args(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += arg + "\n";
  return text;
}

std::string open_fds() {
  std::string text;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?\n";
  std::vector<int> fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (std::size_t i = 0; i < fds.size(); ++i) text += (i ? " " : "") + std::to_string(fds[i]);
  return text + "\n";
}

std::vector<std::string> script_actions(const char* setting, const std::string& program) {
  std::string path = setting;
  if (::access((path + "/.").c_str(), F_OK) == 0) {
    std::string name = program.substr(program.rfind('/') + 1);
    path += "/" + name + ".script";
  }
  std::ifstream in(path);
  if (!in) {
    put(2, "fake_tool: no script at " + path + "\n");
    std::exit(99);
  }
  std::vector<std::string> actions;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') actions.push_back(line);
  }
  return actions;
}

int run(const std::string& action, const std::vector<std::string>& args) {
  std::size_t eq = action.find('=');
  std::string name = action.substr(0, eq);
  std::string value = eq == std::string::npos ? "" : action.substr(eq + 1);
  if (name == "out" || name == "err") {
    put(name == "out" ? 1 : 2, unescape(value));
  } else if (name == "out-bytes" || name == "err-bytes") {
    put_bytes(name == "out-bytes" ? 1 : 2, std::stoll(value));
  } else if (name == "progress") {
    int total = std::stoi(value);
    for (int i = 1; i <= total; ++i) put(2, "progress " + std::to_string(i) + "/" + value + "\r");
    put(2, "\n");
  } else if (name == "echo-stdin") {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 121;
      put(1, std::string(buffer, static_cast<std::size_t>(n)));
    }
  } else if (name == "sleep") {
    ::usleep(static_cast<useconds_t>(std::stoll(value) * 1000));
  } else if (name == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
  } else if (name == "grandchild") {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::sleep(60);
      std::_Exit(0);
    }
    put(1, "grandchild=" + std::to_string(pid) + "\n");
  } else if (name == "exit") {
    std::exit(std::stoi(value));
  } else if (name == "signal") {
    int sig = std::stoi(value);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  } else if (name == "env") {
    const char* found = std::getenv(value.c_str());
    put(1, found ? value + "=" + found + "\n" : value + " unset\n");
  } else if (name == "cwd") {
    char buffer[4096];
    put(1, std::string(::getcwd(buffer, sizeof buffer) ? buffer : "?") + "\n");
  } else if (name == "nice") {
    put(1, std::to_string(::getpriority(PRIO_PROCESS, 0)) + "\n");
  } else if (name == "fds") {
    put(1, open_fds());
  } else if (name == "args") {
    put(1, joined_args(args));
  } else if (name == "args-to") {
    std::ofstream(value, std::ios::binary) << joined_args(args);
  } else if (name == "write-last-arg") {
    std::ofstream(args.back(), std::ios::binary) << unescape(value);
  } else {
    put(2, "fake_tool: unknown action " + action + "\n");
    return 98;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> actions;
  if (const char* script = std::getenv("KESTRIO_FAKE_TOOL_SCRIPT")) {
    actions = script_actions(script, args[0]);
  } else {
    actions.assign(args.begin() + 1, args.end());
  }
  for (const auto& action : actions) {
    if (int code = run(action, args)) return code;
  }
  return 0;
}
