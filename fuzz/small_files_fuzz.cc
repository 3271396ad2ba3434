// Fuzzes the small-file readers. A batch that decodes must survive writing and reading again
// unchanged; query and acknowledgement readers must return a value or an error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/small_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zl::protocol;
  std::span<const std::uint8_t> bytes(data, size);
  {
    zl::MemoryReader in(bytes);
    auto batch = ReadSmallFileBatch(in);
    if (batch) {
      for (const auto& e : *batch) {
        if (e.Data.size() != (e.Size > 0 ? static_cast<std::size_t>(e.Size) : 0)) std::abort();
      }
      zl::VectorWriter out;
      if (!WriteSmallFileBatch(out, *batch)) std::abort();
      zl::MemoryReader again(std::span(out.bytes).subspan(1));
      auto back = ReadSmallFileBatch(again);
      if (!back || *back != *batch) std::abort();
    }
    // The viewing reader agrees with the copying one, also when it reads into a buffer kept
    // from a batch before.
    SmallFileBatchView view;
    view.payload.assign(size % 97, 0xAA);
    for (int round = 0; round < 2; ++round) {
      zl::MemoryReader again(bytes);
      auto read = ReadSmallFileBatchInto(again, view);
      if (read.has_value() != batch.has_value()) std::abort();
      if (!read) {
        if (!view.entries.empty()) std::abort();
        continue;
      }
      if (view.entries.size() != batch->size()) std::abort();
      for (std::size_t i = 0; i < view.entries.size(); ++i) {
        const auto& v = view.entries[i];
        const auto& e = (*batch)[i];
        if (v.Path != e.Path || v.Size != e.Size || v.ModTime != e.ModTime ||
            v.Permissions != e.Permissions ||
            !std::equal(v.Data.begin(), v.Data.end(), e.Data.begin(), e.Data.end())) {
          std::abort();
        }
      }
    }
  }
  {
    zl::MemoryReader in(bytes);
    (void)ReadSmallFileQuery(in);
  }
  {
    zl::MemoryReader in(bytes);
    (void)ReadSmallFileQueryAck(in);
  }
  {
    zl::MemoryReader in(bytes);
    (void)ReadSmallFileQueryAckDrain(in);
  }
  return 0;
}
