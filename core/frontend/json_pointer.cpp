#include "core/frontend/json_pointer.hpp"

namespace velquarix {

std::string json_pointer_child(std::string_view parent, std::string_view token) {
  std::size_t escapes = 0;
  for (const char c : token) escapes += (c == '~' || c == '/') ? 1 : 0;
  std::string out;
  out.reserve(parent.size() + 1 + token.size() + escapes);
  out.append(parent);
  out.push_back('/');
  for (const char c : token) {
    if (c == '~') {
      out.append("~0");
    } else if (c == '/') {
      out.append("~1");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace velquarix
