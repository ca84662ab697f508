#pragma once
// What both platforms' AppendOnce do to a line that follows a fragment.

#include <string>
#include <string_view>

namespace kesto::client {

// data as it is appended to a file that ends inside a line (a fragment of an append that
// failed part-way): with a line feed of its own first, so that it never joins the
// fragment. storage holds the mended text while the view is used.
inline std::string_view AfterFragment(std::string_view data, std::string& storage) {
  storage.reserve(data.size() + 1);
  storage = '\n';
  storage += data;
  return storage;
}

}  // namespace kesto::client
