#include "platform/file_browser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/errors.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Stand-ins for gdbus and xdg-open on a private PATH: each records its arguments, one a line, in
// "<name>.args" and exits with the status it was given.
class Reveal : public ::testing::Test {
 protected:
  void program(const std::string& name, int status) {
    const fs::path script = bin_ / name;
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << (dir_ / (name + ".args")).string() << "'\nexit " << status << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  std::string args(const std::string& name) const {
    std::ifstream in(dir_ / (name + ".args"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  TempDir dir_{"kestrio-reveal"};
  fs::path bin_ = [this] {
    fs::create_directories(dir_ / "bin");
    return dir_ / "bin";
  }();
  ScopedEnv path_{"PATH", bin_.string()};
};

TEST_F(Reveal, TheFileManagerShowsTheItemSelected) {
  program("gdbus", 0);
  program("xdg-open", 0);
  reveal("/home/me/Videos/it's a test/cut.mp4");
  EXPECT_EQ(args("gdbus"),
            "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n/org/freedesktop/FileManager1\n"
            "--method\norg.freedesktop.FileManager1.ShowItems\n['file:///home/me/Videos/it%27s%20a%20test/cut.mp4']\n\n");
  EXPECT_EQ(args("xdg-open"), "") << "the file manager answered";
}

TEST_F(Reveal, WithoutAFileManagerTheFolderIsOpened) {
  program("gdbus", 1);
  program("xdg-open", 0);
  fs::create_directories(dir_ / "project");
  reveal(dir_ / "project" / "cut.mp4");
  EXPECT_EQ(args("xdg-open"), (dir_ / "project").string() + "\n");
  reveal(dir_ / "project");
  EXPECT_EQ(args("xdg-open"), (dir_ / "project").string() + "\n") << "a folder is opened itself";
}

TEST_F(Reveal, NothingToShowItIsOneSentence) {
  program("xdg-open", 3);
  try {
    reveal(dir_.path());
    ADD_FAILURE() << "no error";
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(e.sentence(), "No file browser can be shown on this computer.");
  }
}

}  // namespace
}  // namespace kestrio::platform
