// Nested values and row collection.
#include <cstdlib>

#include "base/errors.hpp"
#include "providers/net/net.hpp"

namespace kestrio::providers::net {

Json dig(const Json& obj, std::string_view path, const Json& fallback) {
  const Json* current = &obj;
  std::size_t start = 0;
  for (;;) {
    const auto dot = path.find('.', start);
    const std::string_view part = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (current->is_object()) {
      auto it = current->find(std::string(part));
      if (it == current->end()) return fallback;
      current = &*it;
    } else if (current->is_array()) {
      std::string_view digits = part;
      bool negative = false;
      while (!digits.empty() && digits.front() == '-') {
        negative = !negative;  // each minus flips the sign, as repeated unary minus does
        digits.remove_prefix(1);
      }
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return fallback;
      if (digits.size() > 18) return fallback;
      long long i = std::strtoll(std::string(digits).c_str(), nullptr, 10);
      if (negative) i = -i;
      const long long n = static_cast<long long>(current->size());
      if (i < -n || i >= n) return fallback;
      current = &(*current)[static_cast<std::size_t>(i < 0 ? n + i : i)];
    } else {
      return fallback;
    }
    if (current->is_null()) return fallback;
    if (dot == std::string_view::npos) return *current;
    start = dot + 1;
  }
}

namespace detail {

std::optional<std::string> row_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const base::KeyError& e) {
    return "KeyError: " + e.sentence();
  } catch (const base::ValueError& e) {
    return "ValueError: " + e.sentence();
  } catch (const nlohmann::json::type_error& e) {
    return std::string("TypeError: ") + e.what();
  } catch (const nlohmann::json::out_of_range& e) {
    // 403: a missing key; 401: an index past the end.
    return std::string(e.id == 403 ? "KeyError: " : "IndexError: ") + e.what();
  } catch (const nlohmann::json::invalid_iterator& e) {
    return std::string("AttributeError: ") + e.what();
  } catch (const std::out_of_range& e) {
    return std::string("IndexError: ") + e.what();
  } catch (const std::invalid_argument& e) {
    return std::string("ValueError: ") + e.what();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail
}  // namespace kestrio::providers::net
