// Every error kind the engine defines, through the one failure classifier as its two users see it:
// the HTTP dispatcher's answer and the job runner's outcome. The table is checked against the
// engine's sources, so a new error class without a row fails here.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/errors.hpp"
#include "base/process.hpp"
#include "base/record.hpp"
#include "base/regex.hpp"
#include "base/sqlite.hpp"
#include "core/crash.hpp"
#include "core/jobs.hpp"
#include "core/library.hpp"
#include "core/media_tools.hpp"
#include "core/models.hpp"
#include "core/pagescan.hpp"
#include "core/picture.hpp"
#include "core/signing.hpp"
#include "core/spend.hpp"
#include "core/stack.hpp"
#include "core/storage.hpp"
#include "core/uninstall.hpp"
#include "durvex/build.hpp"
#include "durvex/own_voice.hpp"
#include "durvex/writer.hpp"
#include "platform/keychain.hpp"
#include "platform/trash.hpp"
#include "providers/llm/adapter.hpp"
#include "providers/net/errors.hpp"
#include "render/ffrun.hpp"
#include "server/dispatch.hpp"
#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace kestrio::server {
namespace {

namespace fs = std::filesystem;
using base::Failure;

// Where the class is declared (relative to engine/) and its name there.
using Declared = std::pair<std::string, std::string>;

struct Row {
  Declared where;
  std::function<void()> raise;
  Failure failure;
  int status;             // the dispatcher's answer
  std::string sentence;   // its "error" for a 400 or 403; "" for a 500
};

template <class E, class... A>
std::function<void()> raising(A... args) {
  return [=] { throw E(args...); };
}

std::vector<Row> rows() {
  namespace net = providers::net;
  using namespace core;
  const std::string unset;
  return {
      {{"base/errors.hpp", "Error"}, raising<base::Error>("Plain."), Failure::unexpected, 500, unset},
      {{"base/errors.hpp", "ValueError"}, raising<base::ValueError>("\"Pick one.\""), Failure::expected, 400, "Pick one."},
      {{"base/errors.hpp", "KeyError"}, raising<base::KeyError>("dir"), Failure::expected, 400, "Missing or unknown: 'dir'"},
      {{"base/errors.hpp", "PermissionError"}, raising<base::PermissionError>("Not yours."), Failure::refused, 403, "Not yours."},
      {{"base/errors.hpp", "FileExistsError"}, raising<base::FileExistsError>("'Taken.'"), Failure::expected, 400, "Taken."},
      {{"base/errors.hpp", "RuntimeError"}, raising<base::RuntimeError>("Disk on fire."), Failure::unexpected, 500, unset},
      {{"base/errors.hpp", "Cancelled"}, raising<base::Cancelled>(), Failure::expected, 400, "Cancelled."},
      {{"base/record.hpp", "RecordError"},
       [] { throw base::RecordError("plan", {base::RecordIssue{"x", {"x"}, "must be a number", "float_type"}}); },
       Failure::expected, 400, unset},
      {{"base/sqlite.hpp", "SqliteError"}, raising<base::sqlite::SqliteError>(5, "database is locked"),
       Failure::unexpected, 500, unset},
      {{"base/process.hpp", "ProcessStartError"},
       raising<base::ProcessStartError>(std::string("ffmpeg"), 2, std::string("Couldn't start ffmpeg.")),
       Failure::unexpected, 500, unset},
      {{"platform/keychain.hpp", "KeychainError"},
       raising<platform::KeychainError>(std::string("The keychain refused."), std::string("detail")),
       Failure::unexpected, 500, unset},
      {{"platform/trash.hpp", "TrashError"}, raising<platform::TrashError>("Couldn't move it to the Trash."),
       Failure::expected, 400, "Couldn't move it to the Trash."},
      {{"core/storage.hpp", "NotEnoughSpace"}, raising<storage::NotEnoughSpace>("Free up 2 GB."), Failure::expected, 400,
       "Free up 2 GB."},
      {{"core/picture.hpp", "PictureError"}, raising<picture::PictureError>("Not a picture."), Failure::expected, 400,
       "Not a picture."},
      {{"core/signing.hpp", "BadSignature"}, raising<signing::BadSignature>("Bad signature."), Failure::expected, 400,
       "Bad signature."},
      {{"core/spend.hpp", "OverCap"}, raising<spend::OverCap>("Limit passed."), Failure::expected, 400, "Limit passed."},
      {{"core/stack.hpp", "SlotMissing"}, raising<stack::SlotMissing>("No such slot."), Failure::expected, 400,
       "No such slot."},
      {{"core/library.hpp", "RightsRequired"}, raising<library::RightsRequired>(), Failure::refused, 403, unset},
      {{"core/library.hpp", "LinkNotAllowed"}, raising<library::LinkNotAllowed>("Not that link."), Failure::expected, 400,
       "Not that link."},
      {{"core/uninstall.hpp", "Refused"}, raising<uninstall::Refused>("Not now."), Failure::expected, 400, "Not now."},
      {{"core/models.hpp", "ModelError"}, raising<models::ModelError>("The model is missing."), Failure::expected, 400,
       "The model is missing."},
      {{"core/models.hpp", "DownloadFailed"}, raising<models::DownloadFailed>(std::string("The download failed."), 404),
       Failure::expected, 400, "The download failed."},
      {{"core/pagescan.hpp", "Refused"}, raising<pagescan::Refused>("Not that page."), Failure::expected, 400,
       "Not that page."},
      {{"core/pagescan.hpp", "Unreachable"}, raising<pagescan::Unreachable>("No route."), Failure::unexpected, 500, unset},
      {{"core/pagescan.hpp", "HttpStatusError"}, raising<pagescan::HttpStatusError>(502), Failure::unexpected, 500, unset},
      {{"core/media_tools.hpp", "MissingTool"}, raising<media_tools::MissingTool>("Install FFmpeg."), Failure::expected,
       400, "Install FFmpeg."},
      {{"core/media_tools.hpp", "FetchFailed"}, raising<media_tools::FetchFailed>("Fetch failed."), Failure::unexpected,
       500, unset},
      {{"providers/net/errors.hpp", "ProviderError"}, raising<net::ProviderError>("Acme failed."), Failure::expected,
       400, "Acme failed."},
      {{"providers/net/errors.hpp", "AuthError"}, raising<net::AuthError>("Acme: the key was rejected (401)."),
       Failure::expected, 400, "Acme: the key was rejected (401)."},
      {{"providers/net/errors.hpp", "RateLimited"}, raising<net::RateLimited>(std::string("Acme: slow down.")),
       Failure::expected, 400, "Acme: slow down."},
      {{"providers/net/errors.hpp", "QuotaExceeded"}, raising<net::QuotaExceeded>("Acme: no credit."), Failure::expected,
       400, "Acme: no credit."},
      {{"providers/net/errors.hpp", "NotFound"}, raising<net::NotFound>("Acme: not found."), Failure::expected, 400,
       "Acme: not found."},
      {{"providers/net/errors.hpp", "BadRequest"}, raising<net::BadRequest>("Acme: bad request."), Failure::expected, 400,
       "Acme: bad request."},
      {{"providers/net/errors.hpp", "Unavailable"}, raising<net::Unavailable>("Acme is down."), Failure::expected, 400,
       "Acme is down."},
      {{"providers/net/errors.hpp", "Blocked"}, raising<net::Blocked>("Site: blocked (403)."), Failure::expected, 400,
       "Site: blocked (403)."},
      {{"providers/net/errors.hpp", "BadResponse"}, raising<net::BadResponse>("Acme: odd answer."), Failure::expected, 400,
       "Acme: odd answer."},
      {{"providers/net/errors.hpp", "TooLarge"}, raising<net::TooLarge>("Acme: too large."), Failure::expected, 400,
       "Acme: too large."},
      {{"providers/net/errors.hpp", "Cancelled"}, raising<net::Cancelled>(), Failure::expected, 400, "Cancelled."},
      {{"providers/llm/adapter.hpp", "LLMError"}, raising<providers::llm::LLMError>(std::string("The writer failed.")),
       Failure::expected, 400, "The writer failed."},
      {{"durvex/writer.hpp", "ScriptLocked"},
       raising<durvex::writer::ScriptLocked>("Unlock the script before starting over."), Failure::expected, 400,
       "Unlock the script before starting over."},
      {{"durvex/build.hpp", "BuildError"}, raising<durvex::build::BuildError>("Approve the script before building."),
       Failure::expected, 400, "Approve the script before building."},
      {{"durvex/own_voice.hpp", "OwnVoiceError"},
       raising<durvex::own_voice::OwnVoiceError>("That file isn't there any more. Choose it again."), Failure::expected,
       400, "That file isn't there any more. Choose it again."},
      {{"render/ffrun.hpp", "RenderError"}, raising<render::ffrun::RenderError>(std::string("FFmpeg failed.")),
       Failure::unexpected, 500, unset},
  };
}

std::exception_ptr caught(const std::function<void()>& raise) {
  try {
    raise();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

class ErrorKinds : public ::testing::Test {
 protected:
  void TearDown() override { core::crash::detail::wait_idle(); }
  testing::TempDir data_{"kestrio-error-kinds"};
  testing::ScopedEnv data_env_{"PRAMBLE_DATA", data_.path().string()};
};

TEST_F(ErrorKinds, EachKindIsToldTheSameWayByTheDispatcherAndTheJobRunner) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.where.first + " " + row.where.second);
    const std::exception_ptr error = caught(row.raise);
    ASSERT_TRUE(error);
    EXPECT_EQ(base::classify_failure(error), row.failure);

    const ErrorAnswer answer = answer_for_error(error, "GET /kinds");
    EXPECT_EQ(answer.status, row.status);
    EXPECT_EQ(answer.report.has_value(), row.status == 500);
    if (!row.sentence.empty()) {
      EXPECT_EQ(answer.error, row.sentence);
    }

    const bool is_stop = row.where.second == "Cancelled";
    const auto outcome = core::jobs::classify(error, false);
    if (is_stop && row.where.first == "base/errors.hpp") {
      EXPECT_EQ(outcome, core::jobs::Outcome::cancelled);
    } else {
      EXPECT_EQ(outcome, row.failure == Failure::unexpected ? core::jobs::Outcome::unexpected
                                                            : core::jobs::Outcome::expected);
    }
    if (is_stop) {
      EXPECT_EQ(core::jobs::classify(error, true), core::jobs::Outcome::cancelled);
    }
  }
  // What comes from outside the engine is a fault, whatever it says.
  const auto outside = caught([] { throw std::out_of_range("Pick one."); });
  EXPECT_EQ(base::classify_failure(outside), Failure::unexpected);
  EXPECT_EQ(answer_for_error(outside, "GET /kinds").status, 500);
  EXPECT_EQ(core::jobs::classify(outside, false), core::jobs::Outcome::unexpected);
}

// Every class in the engine's sources that derives, directly or through another, from one of the
// base error kinds, with the file that declares it.
std::set<Declared> declared_error_classes() {
  const fs::path root = fs::path(KESTRIO_SOURCE_DIR) / "engine";
  const base::Regex declaration(R"((?:class|struct)\s+(\w+)\s*(?:final\s*)?:\s*(?:public\s+)?((?:\w+::)*(\w+))\s*\{)");
  struct Derived {
    Declared where;
    std::string base;
  };
  std::vector<Derived> all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".hpp" && ext != ".cpp")) continue;
    const auto text = base::read_file(entry.path());
    if (!text) continue;
    const std::string file = entry.path().lexically_relative(root).generic_string();
    for (const auto& m : declaration.find_all(*text)) all.push_back(Derived{{file, *m.group(1)}, *m.group(3)});
  }
  std::set<std::string> kinds = {"Error"};
  std::set<Declared> found = {{"base/errors.hpp", "Error"}};
  for (bool grew = true; grew;) {
    grew = false;
    for (const Derived& d : all) {
      if (!kinds.count(d.base) || found.count(d.where)) continue;
      found.insert(d.where);
      kinds.insert(d.where.second);
      grew = true;
    }
  }
  return found;
}

TEST(ErrorKindTable, HasARowForEveryErrorClassTheEngineDefines) {
  const std::set<Declared> declared = declared_error_classes();
  std::set<Declared> listed;
  for (const Row& row : rows()) listed.insert(row.where);
  for (const Declared& d : declared) {
    EXPECT_TRUE(listed.count(d)) << d.first << " declares " << d.second << ", which has no row in the table";
  }
  for (const Declared& d : listed) {
    EXPECT_TRUE(declared.count(d)) << d.first << " no longer declares " << d.second;
  }
  EXPECT_GE(declared.size(), 30u) << "the source scan found too little; is KESTRIO_SOURCE_DIR right?";
}

}  // namespace
}  // namespace kestrio::server
