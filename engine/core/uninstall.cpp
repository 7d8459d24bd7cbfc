#include "core/uninstall.hpp"

namespace kestrio::core::uninstall {

std::atomic<bool>& removed() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace kestrio::core::uninstall
