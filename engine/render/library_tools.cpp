#include "render/library_tools.hpp"

#include "core/library.hpp"
#include "render/ffrun.hpp"

namespace kestrio::render {

void install_library_tools() {
  core::library::set_media_tools({
      .probe =
          [](const std::string& path) {
            const auto info = ffrun::media_info(path);
            return core::library::ProbeFacts{info.duration, info.width, info.height, info.has_audio};
          },
      .run = [](const std::vector<std::string>& args) { ffrun::run(args); },
  });
}

}  // namespace kestrio::render
