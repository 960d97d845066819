#pragma once
// Building JSON Pointer texts (RFC 6901). A pointer is the empty text (the whole document) or a
// sequence of tokens each preceded by "/", with "~" written "~0" and "/" written "~1" inside a
// token. Array elements are named by their decimal index.

#include <string>
#include <string_view>

namespace velquarix {

// parent + "/" + token, with every "~" of the token written "~0" and then every "/" written "~1"
// (so a "~1" made by the second step is never escaped again). Never fails.
[[nodiscard]] std::string json_pointer_child(std::string_view parent, std::string_view token);

}  // namespace velquarix
