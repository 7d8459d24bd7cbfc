#include <nlohmann/json.hpp>

#include "core/catalog.hpp"
#include "server/handlers.hpp"

namespace kestrio::server {

Json h_catalog_refresh(const Json&, const Query&) { return core::catalog::refresh(std::nullopt, core::catalog::FEED_TIMEOUT); }

}  // namespace kestrio::server
