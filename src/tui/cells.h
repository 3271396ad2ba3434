// Walking styled text by grapheme clusters: the pieces that StringWidth, ClipToWidth, the
// renderer and the widgets share.
#pragma once

#include <cstddef>
#include <string_view>

namespace zl::tui {

// The length of the SGR sequence ("\x1b[" digits and separators "m") at `i`, 0 when there is
// none.
std::size_t SgrLength(std::string_view s, std::size_t i);

struct Cluster {
  std::size_t bytes;  // at least 1
  int width;          // cells: 0, 1 or 2
};

// The grapheme cluster that starts at `i` (< s.size()). A byte that is not UTF-8 is a cluster
// of one cell; control characters take no cells.
Cluster NextCluster(std::string_view s, std::size_t i);

}  // namespace zl::tui
