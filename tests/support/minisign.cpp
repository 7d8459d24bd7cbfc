#include "support/minisign.hpp"

#include <stdexcept>
#include <vector>

#include "base/process.hpp"
#include "base/random.hpp"

namespace kestrio::testing {

namespace {

void run(const std::vector<std::string>& argv) {
  const auto result = base::run_process(argv);
  if (result.exit_code != 0) throw std::runtime_error("minisign failed: " + result.err);
}

}  // namespace

Minisign::Minisign() {
  run({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string Minisign::pubkey() const { return base::base64(read_file(dir_ / "key.pub")); }

std::string Minisign::sign_file(const std::string& data, const std::string& trusted, bool legacy) const {
  const auto file = dir_.write("data.bin", data);
  std::vector<std::string> argv{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-t", trusted};
  if (legacy) argv.push_back("-l");
  run(argv);
  return read_file(dir_ / "data.bin.minisig");
}

std::string Minisign::sign(const std::string& data, const std::string& trusted, bool legacy) const {
  return base::base64(sign_file(data, trusted, legacy));
}

}  // namespace kestrio::testing
