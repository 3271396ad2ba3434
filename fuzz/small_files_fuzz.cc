// Fuzzes the small-file readers. A batch that decodes must survive writing and reading again
// unchanged; query and acknowledgement readers must return a value or an error.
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
