#pragma once
// A provider registry for core tests that read the provider stack through the stack module (the
// real registry lives in the providers layer, which core tests don't link): the slots the test
// names, each provider id in its slot, nothing needing a key. Installed for the scope's life.
#include <string>
#include <utility>
#include <vector>

#include "core/stack.hpp"

namespace kestrio::core::testing_registry {

class StandInRegistry {
 public:
  // `slots`: (slot id, holds a list); `providers`: (provider id, slot id), in registration order.
  StandInRegistry(std::vector<std::pair<std::string, bool>> slots,
                  std::vector<std::pair<std::string, std::string>> providers) {
    stack::Providers p;
    for (auto& [id, multi] : slots) p.slots.push_back({id, id, multi});
    for (auto& [id, slot] : providers) p.providers.push_back({id, slot, id, {}, [] { return true; }});
    stack::set_provider_source([p] { return p; });
  }
  ~StandInRegistry() { stack::set_provider_source({}); }
  StandInRegistry(const StandInRegistry&) = delete;
  StandInRegistry& operator=(const StandInRegistry&) = delete;
};

}  // namespace kestrio::core::testing_registry
