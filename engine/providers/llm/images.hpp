#pragma once
// Pictures for vision models: the bytes an adapter embeds in a request, and their media type.
// Pictures are sent as they are when they are small enough in pixels and bytes and in a format
// every vision API takes; otherwise they are shrunk to 1568 px on the long side (what the models
// look at anyway) and re-saved as JPEG, so a 15 MB photo goes out as a few hundred kilobytes.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrio::providers::llm::images {

inline constexpr int MAX_SIDE = 1568;
inline constexpr std::size_t KEEP_BYTES = 1500000;

// "image/png", "image/webp", "image/gif" or "image/jpeg" (anything else) from the first bytes.
std::string media_type(std::string_view data);

// The bytes to send for the picture file at `path`: the file itself, or a JPEG (quality 85) of it
// fitted into MAX_SIDE x MAX_SIDE. A picture the decoder can't handle goes as it is. Throws
// core::picture::PictureError, worded for the customer, when the file can't be read or its header
// declares more than core::picture::MAX_PIXELS pixels (refused before anything is decoded: a small
// file can unpack into gigabytes).
std::string prepared(const std::filesystem::path& path);

}  // namespace kestrio::providers::llm::images
