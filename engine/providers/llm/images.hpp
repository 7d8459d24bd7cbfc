#pragma once
// Pictures for vision models: the bytes an adapter embeds in a request, and their media type.
// Pictures are sent as they are when they are small enough in pixels and bytes and in a format
// every vision API takes; otherwise they are shrunk to 1568 px on the long side (what the models
// look at anyway) and re-saved as JPEG, so a 15 MB photo goes out as a few hundred kilobytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/errors.hpp"

namespace kestrio::providers::llm::images {

inline constexpr int MAX_SIDE = 1568;
inline constexpr std::size_t KEEP_BYTES = 1500000;
// The most pixels a picture may have: its size is read from its header, and a larger one is
// refused before anything is decoded (a small file can unpack into gigabytes).
inline constexpr std::uint64_t MAX_PIXELS = 100000000;

// A picture that can't be sent: the file can't be read, or it has too many pixels. A customer's
// matter, worded for the customer.
class PictureError : public base::ValueError {
 public:
  using base::ValueError::ValueError;
  const char* kind() const noexcept override { return "PictureError"; }
};

// "image/png", "image/webp", "image/gif" or "image/jpeg" (anything else) from the first bytes.
std::string media_type(std::string_view data);

// The bytes to send for the picture file at `path`: the file itself, or a JPEG (quality 85) of it
// fitted into MAX_SIDE x MAX_SIDE. A picture the decoder can't handle goes as it is. Throws
// PictureError when the file can't be read or the picture has more than MAX_PIXELS pixels.
std::string prepared(const std::filesystem::path& path);

// Width and height from a picture's header without decoding it (JPEG, PNG, GIF, WebP, BMP);
// false when the header is not one of these or can't be read.
bool header_size(std::string_view data, std::uint32_t& width, std::uint32_t& height, std::string& format);

}  // namespace kestrio::providers::llm::images
