#include "render/sdr.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <system_error>

#include "base/errors.hpp"
#include "base/hashing.hpp"
#include "base/json_text.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/media_tools.hpp"
#include "core/system.hpp"
#include "render/ffrun.hpp"

namespace kestrio::render::sdr {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr std::chrono::seconds PROBE_TIMEOUT{60};
constexpr std::chrono::seconds ENCODE_TIMEOUT{3600};
constexpr std::chrono::seconds REMUX_TIMEOUT{600};

// Runs one command to the end; a time-out or a non-zero exit throws with FFmpeg's last error line.
void run(const std::vector<std::string>& cmd, std::chrono::seconds timeout) {
  base::ProcessOptions options;
  options.timeout = timeout;
  const base::ProcessResult r = base::run_process(cmd, options);
  if (r.timed_out) throw base::RuntimeError(fmt::format("FFmpeg took longer than {} s", timeout.count()));
  if (r.exit_code == 0) return;
  const std::string err = base::strip(r.err);
  if (err.empty()) throw base::RuntimeError("ffmpeg failed");
  const auto cut = err.find_last_of('\n');
  throw base::RuntimeError(cut == std::string::npos ? err : err.substr(cut + 1));
}

// x264 at CRF 16 when this FFmpeg has it, else the machine's own encoder for cuts of footage.
std::vector<std::string> sw_h264() {
  if (core::media_tools::encoders().count("libx264")) return {"-c:v", "libx264", "-crf", "16", "-preset", "fast"};
  return core::system::h264_args("clip");
}

}  // namespace

Probe probe(const std::string& clip) {
  base::ProcessOptions options;
  options.timeout = PROBE_TIMEOUT;
  const base::ProcessResult r = base::run_process(
      {core::media_tools::ffprobe(), "-v", "error", "-select_streams", "v:0", "-show_entries",
       "stream=color_transfer,pix_fmt:stream_side_data=rotation", "-of", "json", clip},
      options);
  if (r.timed_out) throw base::RuntimeError(fmt::format("Reading {} took longer than {} s", clip, PROBE_TIMEOUT.count()));
  Json stream = Json::object();
  try {
    const Json doc = base::json_parse(r.out);
    if (doc.is_object() && doc.contains("streams") && doc["streams"].is_array() && !doc["streams"].empty() &&
        doc["streams"][0].is_object())
      stream = doc["streams"][0];
  } catch (const std::exception&) {
  }
  Probe p;
  if (stream.contains("color_transfer") && stream["color_transfer"].is_string())
    p.transfer = stream["color_transfer"].get<std::string>();
  if (stream.contains("side_data_list") && stream["side_data_list"].is_array()) {
    for (const Json& side : stream["side_data_list"]) {
      if (!side.is_object() || !side.contains("rotation")) continue;
      const Json& v = side["rotation"];
      const double deg = v.is_number() ? v.get<double>() : std::stod(v.get<std::string>());
      p.rotation = static_cast<int>(base::round_half_even(deg));
    }
  }
  const std::string fmt_name = stream.contains("pix_fmt") && stream["pix_fmt"].is_string() ? stream["pix_fmt"].get<std::string>() : "";
  p.bits = fmt_name.find("10") != std::string::npos ? 10 : 8;
  return p;
}

bool is_hdr(const std::string& clip) {
  try {
    return HDR_TRANSFERS.count(probe(clip).transfer) > 0;
  } catch (const core::media_tools::MissingTool&) {
    throw;
  } catch (const std::exception&) {
    return false;
  }
}

namespace detail {

std::string key(const std::string& clip, bool hdr, bool flip) {
  const auto size = fs::file_size(clip);
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(fs::last_write_time(clip).time_since_epoch()).count();
  const double mtime = static_cast<double>(ns) / 1e9;
  const std::string text = fmt::format("{}|{}|{}|sdr2|{}|{}", clip, size, base::float_text(mtime),
                                       hdr ? "True" : "False", flip ? "True" : "False");
  return base::sha1_hex(text).substr(0, 12);
}

std::string flip_filter(int rotation) { return std::abs(rotation) % 180 == 90 ? "vflip" : "hflip"; }

std::vector<std::string> encode_command(const std::string& ffmpeg, const std::string& clip, const std::string& raw,
                                        bool hdr, bool flip, int rotation, const std::string& filters) {
  const std::string fl = flip ? "," + flip_filter(rotation) : "";
  const std::vector<std::string> tags = {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};
  std::vector<std::string> cmd = {ffmpeg, "-v", "error", "-y", "-noautorotate"};
  auto add = [&](const std::vector<std::string>& more) { cmd.insert(cmd.end(), more.begin(), more.end()); };
  if (!hdr) {
    add({"-i", clip, "-map", "0:v:0", "-map", "0:a?", "-vf", flip_filter(rotation) + ",format=yuv420p"});
    const bool mac = core::media_tools::encoders().count("h264_videotoolbox") > 0;
    add(mac ? std::vector<std::string>{"-c:v", "h264_videotoolbox", "-b:v", "24M"} : sw_h264());
  } else if (filters.find("scale_vt") != std::string::npos) {
    add({"-hwaccel", "videotoolbox", "-hwaccel_output_format", "videotoolbox_vld", "-i", clip, "-map", "0:v:0",
         "-map", "0:a?", "-vf",
         "scale_vt=color_matrix=bt709:color_primaries=bt709:color_transfer=bt709,hwdownload,format=p010le,"
         "format=yuv420p" + fl,
         "-c:v", "h264_videotoolbox", "-b:v", "24M"});
    add(tags);
  } else if (filters.find("zscale") != std::string::npos) {
    add({"-i", clip, "-map", "0:v:0", "-map", "0:a?", "-vf",
         "zscale=t=linear:npl=203,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,zscale=t=bt709:m=bt709:"
         "r=tv,format=yuv420p" + fl});
    add(sw_h264());
    add(tags);
  } else {
    throw base::RuntimeError("this computer's video tools can't convert HDR");
  }
  add({"-c:a", "copy", raw});
  return cmd;
}

std::vector<std::string> remux_command(const std::string& ffmpeg, const std::string& raw, const std::string& out,
                                       int rotation) {
  std::vector<std::string> cmd = {ffmpeg, "-v", "error", "-y", "-i", raw, "-map", "0", "-c", "copy"};
  // This FFmpeg has no -display_rotation input option; the muxer's "rotate" tag writes the same
  // display matrix, and ffprobe reads it back as the same rotation (a tag of 270 as -90).
  if (rotation != 0) {
    cmd.push_back("-metadata:s:v:0");
    cmd.push_back(fmt::format("rotate={}", (rotation % 360 + 360) % 360));
  }
  for (const char* a : {"-movflags", "+faststart"}) cmd.emplace_back(a);
  cmd.push_back(out);
  return cmd;
}

}  // namespace detail

namespace {

std::string joined_filters(const std::string& ffmpeg) {
  std::string all;
  for (const auto& f : core::media_tools::list_filters(ffmpeg)) all += f + "\n";
  return all;
}

void convert(const std::string& clip, const fs::path& out, bool hdr, bool flip) {
  const std::string ff = core::media_tools::ffmpeg();
  const fs::path raw = out.parent_path() / (out.stem().string() + ".part.mov");
  const int rot = probe(clip).rotation;
  const std::string filters = hdr ? joined_filters(ff) : "";
  run(detail::encode_command(ff, clip, raw.generic_string(), hdr, flip, rot, filters), ENCODE_TIMEOUT);
  // The remux is written under a part name too: a cached name always holds a complete copy.
  const fs::path part = ffrun::part_path(out);
  try {
    run(detail::remux_command(ff, raw.generic_string(), part.generic_string(), rot), REMUX_TIMEOUT);
  } catch (...) {
    std::error_code ec;
    fs::remove(part, ec);
    throw;
  }
  ffrun::finish(part, out);
  std::error_code ec;
  fs::remove(raw, ec);
}

}  // namespace

std::string working_copy(const std::string& clip, const fs::path& cache_dir, const base::LogFn& log, bool flip) {
  const bool hdr = is_hdr(clip);
  if (!hdr && !flip) return clip;
  const fs::path out = cache_dir / ("sdr_" + detail::key(clip, hdr, flip) + ".mov");
  std::error_code ec;
  if (fs::exists(out, ec)) return out.string();
  fs::create_directories(cache_dir);
  const std::string name = fs::path(clip).filename().string();
  std::string what;
  if (hdr) what = "converting it from HDR to normal colour";
  if (flip) what += std::string(hdr ? " and " : "") + "un-mirroring it";
  if (log) log(fmt::format("{}: {} (once)", name, what));
  try {
    convert(clip, out, hdr, flip);
    return out.string();
  } catch (const std::exception& e) {
    fs::remove(out, ec);
    if (log) log(fmt::format("Couldn't prepare {} ({}); using it as recorded", name, e.what()));
    return clip;
  }
}

}  // namespace kestrio::render::sdr
