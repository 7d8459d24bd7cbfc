#pragma once
// Ordinary working copies of phone clips. Many phones record HDR (HLG or PQ in BT.2020), which
// reads flat and washed out as ordinary video; such a clip, or one the customer wants un-mirrored,
// gets a working copy in BT.709, 8-bit 4:2:0, with its sound and its rotation note kept, made once
// and kept in the project's cache folder as "sdr_<key>.mov". An ordinary clip is used directly. If
// the conversion can't run, the recorded clip is used and the log says why.
//
// HDR goes through software tone mapping (zscale and tonemap) when this FFmpeg has zscale; the
// copy step runs FFmpeg and ffprobe itself, each with a time-out, with no progress or cancel.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/cancel.hpp"

namespace kestrio::render::sdr {

// The transfer names that make a clip HDR: HLG and PQ.
inline const std::set<std::string> HDR_TRANSFERS = {"arib-std-b67", "smpte2084"};

struct Probe {
  std::string transfer;  // the first video stream's color_transfer, "" when missing
  int rotation = 0;      // its display rotation in whole degrees, 0 without one
  int bits = 8;          // 10 when its pixel format's name holds "10"
};

// The first video stream's facts. Unreadable output gives {"", 0, 8}; an ffprobe that can't be
// started or times out throws.
Probe probe(const std::string& clip);
// Whether the clip's transfer is HDR; false when ffprobe can't be run. A missing ffprobe's
// MissingTool passes through.
bool is_hdr(const std::string& clip);

// The path to cut from: `clip` itself for ordinary video without `flip`; else the working copy in
// `cache_dir` (made now or found there), or `clip` again when making it failed (logged).
std::string working_copy(const std::string& clip, const std::filesystem::path& cache_dir,
                         const base::LogFn& log = {}, bool flip = false);

namespace detail {
// The copy's key: 12 hex digits over "<clip>|<size>|<mtime>|sdr2|<hdr>|<flip>".
std::string key(const std::string& clip, bool hdr, bool flip);
// The filter that mirrors the picture left-right as the viewer sees it: "vflip" for a clip stored
// sideways (rotation 90 or 270), "hflip" otherwise.
std::string flip_filter(int rotation);
// The re-encode of the picture (and copied sound) to `raw`, before the remux; throws when this
// FFmpeg can't convert HDR.
std::vector<std::string> encode_command(const std::string& ffmpeg, const std::string& clip, const std::string& raw,
                                        bool hdr, bool flip, int rotation, const std::string& filters);
// The remux of `raw` into `out` with the clip's rotation note.
std::vector<std::string> remux_command(const std::string& ffmpeg, const std::string& raw, const std::string& out,
                                       int rotation);
}  // namespace detail

}  // namespace kestrio::render::sdr
