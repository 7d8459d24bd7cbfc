#include "render/provider_media.hpp"

#include "providers/media.hpp"
#include "render/ffrun.hpp"

namespace kestrio::render {

void install_provider_media() {
  providers::media::Runner runner;
  runner.run = [](const std::vector<std::string>& args, const base::CancelToken& cancel) {
    ffrun::RunOptions options;
    options.cancel = cancel;
    ffrun::run(args, options);
  };
  runner.duration = [](const std::string& path) { return ffrun::media_info(path).duration; };
  runner.shape = [](const std::string& path, double timeout) {
    const auto info = ffrun::media_info(path, timeout);
    return providers::media::Shape{info.duration, info.width, info.height};
  };
  providers::media::install(std::move(runner));
}

}  // namespace kestrio::render
