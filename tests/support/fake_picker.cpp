#include "support/fake_picker.hpp"

#include <fstream>

namespace kestrio::testing {

void FakePicker::answer(const std::string& out, int status) {
  const auto script = tmp_ / "bin" / "zenity";
  std::filesystem::create_directories(script.parent_path());
  std::ofstream(script) << "#!/bin/sh\n"
                        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << (tmp_ / "args").string() << "'\n"
                        << "printf '%s' '" << out << "'\nexit " << status << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  std::filesystem::remove(tmp_ / "args");
}

bool FakePicker::ran() const { return std::filesystem::exists(tmp_ / "args"); }

std::vector<std::string> FakePicker::args() const {
  std::vector<std::string> lines;
  std::ifstream in(tmp_ / "args");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace kestrio::testing
