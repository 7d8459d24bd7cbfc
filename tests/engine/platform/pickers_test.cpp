#include "platform/pickers.hpp"

#include "base/errors.hpp"
#include "support/env.hpp"
#include "support/fake_picker.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace kestrio::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::ElementsAre;

// A stand-in zenity on PATH: records its arguments (one per line) and answers with the given
// output and exit status, as if the customer had chosen (or cancelled).
class Pickers : public ::testing::Test {
 protected:
  void answer(const std::string& out, int status) { picker_.answer(out, status); }
  std::vector<std::string> args() const { return picker_.args(); }

  testing::FakePicker picker_;
};

TEST_F(Pickers, FileOfAKind) {
  answer("  /home/me/My Pictures/cat one.png \n", 0);
  EXPECT_EQ(pick_file("image", "Pick a \"cover\""), "/home/me/My Pictures/cat one.png");
  EXPECT_THAT(args(), ElementsAre("--file-selection", "--title=Pick a 'cover'",
                                  "--file-filter=Images | *.jpg *.jpeg *.png *.webp *.heic *.JPG *.JPEG *.PNG *.WEBP *.HEIC"));

  // An unknown kind is "any": no filter at all.
  pick_file("spreadsheet", "x");
  EXPECT_THAT(args(), ElementsAre("--file-selection", "--title=x"));
}

TEST_F(Pickers, LongPromptIsCut) {
  answer("", 1);
  const std::string prompt = std::string(119, 'a') + "é" + std::string(80, 'b');
  pick_file("video", prompt);
  EXPECT_EQ(args().at(1), "--title=" + std::string(119, 'a') + "é");
}

TEST_F(Pickers, CancelIsAnEmptyAnswer) {
  answer("/should/not/count\n", 1);
  EXPECT_EQ(pick_file("video", "x"), "");
  EXPECT_TRUE(pick_media("x").empty());
  answer("", 255);  // the dialog could not appear
  EXPECT_EQ(pick_file("audio", "x"), "");
}

TEST_F(Pickers, SeveralMediaInTheChoosersOrder) {
  answer("/m/b clip.mp4\n\n  /m/a.png  \n/m/c.MOV\n", 0);
  EXPECT_THAT(pick_media("Choose"), ElementsAre("/m/b clip.mp4", "/m/a.png", "/m/c.MOV"));
  const auto a = args();
  EXPECT_THAT(a, ::testing::Contains("--multiple"));
  EXPECT_THAT(a, ::testing::Contains(::testing::StartsWith("--file-filter=Pictures and videos | *.mp4 ")));
}

TEST_F(Pickers, NoDisplayAnswersCancelledAtOnce) {
  answer("/never\n", 0);
  ScopedEnv display("DISPLAY", std::nullopt);
  EXPECT_EQ(pick_file("video", "x"), "");
  EXPECT_TRUE(pick_media("x").empty());
  EXPECT_FALSE(picker_.ran());
}

TEST_F(Pickers, NoChooserInstalledIsSaidPlainly) {
  try {
    pick_file("video", "x");
    ADD_FAILURE() << "no error";
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(e.sentence(), "No file chooser can be shown on this computer; install zenity and try again.");
  }
}

}  // namespace
}  // namespace kestrio::platform
