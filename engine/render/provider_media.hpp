#pragma once
// Hands the FFmpeg runner to the providers layer (providers/media), which sits below it.
namespace kestrio::render {

// Installs ffrun::run and the probe's duration as the providers' media runner. Called once at
// start-up (and by tests that convert audio through an adapter); calling it again does no harm.
void install_provider_media();

}  // namespace kestrio::render
