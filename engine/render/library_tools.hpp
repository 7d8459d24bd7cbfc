#pragma once
// Hands My Media's indexing the FFmpeg runner (probe and run), which lives in this layer.

namespace kestrio::render {

// Installs ffrun::media_info and ffrun::run as core::library's media tools. Idempotent.
void install_library_tools();

}  // namespace kestrio::render
