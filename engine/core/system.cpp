#include "core/system.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>

#include "base/errors.hpp"
#include "base/json_text.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/media_tools.hpp"
#include "platform/memory.hpp"


namespace kestrio::core::system {

namespace {

using media_tools::MissingTool;

constexpr const char* kNoEncoder = "This FFmpeg has no H.264 encoder this computer can use.";

struct Purpose {
  int videotoolbox_quality;  // higher is better
  int crf;                   // lower is better; NVENC's -cq is crf + 4
  const char* bitrate;       // for QSV, AMF and Media Foundation
};

const Purpose& purpose_settings(std::string_view purpose) {
  static const std::map<std::string, Purpose, std::less<>> table = {
      {"intermediate", {82, 12, "40M"}},  // pieces joined later: near-lossless
      {"clip", {75, 16, "20M"}},          // a cut of downloaded footage
      {"final", {68, 18, "12M"}},         // the delivered video
  };
  auto it = table.find(purpose);
  if (it == table.end()) throw base::KeyError(std::string(purpose));
  return it->second;
}

std::vector<std::string> with_pix_fmt(std::vector<std::string> args) {
  args.insert(args.end(), {"-pix_fmt", "yuv420p"});
  return args;
}

bool listed_and_working(const std::set<std::string>& listed, const std::string& encoder) {
  return listed.count(encoder) && encoder_works(encoder);
}

}  // namespace

std::int64_t memory_bytes() {
  // Several first callers may each read it; they get the same number and either is kept.
  static std::atomic<std::int64_t> kept{0};
  std::int64_t value = kept.load();
  if (value == 0) {
    value = platform::installed_memory().value_or(MEMORY_FALLBACK);
    kept.store(value);
  }
  return value;
}

double memory_gb() { return base::round_half_even(static_cast<double>(memory_bytes()) / 1073741824.0, 1); }

bool small_machine() {
  const char* forced = std::getenv("PRAMBLE_SMALL_MACHINE");
  const std::string_view text = forced ? forced : "";
  if (text == "1") return true;
  if (text == "0") return false;
  return memory_bytes() <= SMALL_MACHINE_LIMIT;
}

bool encoder_works(const std::string& encoder) {
  if (auto kept = media_tools::detail::cached_encoder_test(encoder)) return *kept;
  const std::string program = media_tools::ffmpeg();
  base::ProcessOptions options;
  options.timeout = std::chrono::seconds(60);
  // A start error passes to the caller: it is no verdict on the encoder.
  const auto result = base::run_process({program, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "color=c=black:s=256x256:r=30:d=0.2", "-c:v", encoder, "-f", "null", "-"},
                                        options);
  if (result.timed_out) {
    throw base::RuntimeError(fmt::format("The test encode with {} didn't finish within 60 seconds.", encoder));
  }
  const bool works = result.exit_code == 0;
  media_tools::detail::store_encoder_test(encoder, works);
  return works;
}

std::optional<std::string> hardware_h264() {
  for (const char* encoder : {"h264_videotoolbox", "h264_nvenc", "h264_qsv", "h264_amf"}) {
    if (listed_and_working(media_tools::encoders(), encoder)) return encoder;
  }
  return std::nullopt;
}

std::vector<std::string> h264_args(std::string_view purpose) {
  const Purpose& p = purpose_settings(purpose);
  const std::set<std::string> listed = media_tools::encoders();
  const char* forced = std::getenv("PRAMBLE_ENCODER");
  if (!(forced && std::string_view(forced) == "x264")) {
    const auto hardware = hardware_h264();
    if (hardware == "h264_videotoolbox") {
      // -allow_sw lets Apple's software encoder stand in for the chip.
      return with_pix_fmt({"-c:v", "h264_videotoolbox", "-q:v", std::to_string(p.videotoolbox_quality), "-allow_sw", "1"});
    }
    if (hardware == "h264_nvenc") {
      return with_pix_fmt({"-c:v", "h264_nvenc", "-preset", "p5", "-cq", std::to_string(p.crf + 4)});
    }
  }
  // Only VideoToolbox and NVENC are preferred to x264; QSV, AMF and MF serve builds without it.
  if (listed.count("libx264")) {
    return with_pix_fmt(
        {"-c:v", "libx264", "-preset", purpose == "final" ? "medium" : "veryfast", "-crf", std::to_string(p.crf)});
  }
  for (const char* encoder : {"h264_qsv", "h264_amf", "h264_mf"}) {
    if (listed_and_working(listed, encoder)) return with_pix_fmt({"-c:v", encoder, "-b:v", p.bitrate});
  }
  throw MissingTool(kNoEncoder);
}

}  // namespace kestrio::core::system
