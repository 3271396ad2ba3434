// Fuzzes the file-stream readers the way the two ends use them: the sender's reply readers on
// the whole input, and the receiver's dispatch loop (type byte, then the body reader).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/aligned_buffer.h"
#include "protocol/file_stream.h"
#include "protocol/peer_error.h"
#include "protocol/small_files.h"

namespace {

using namespace zl::protocol;

void replies(std::span<const std::uint8_t> bytes) {
  {
    zl::MemoryReader in(bytes);
    (void)ReadFileAck(in);
  }
  {
    zl::MemoryReader in(bytes);
    (void)ReadFileAckDrain(in);
  }
  {
    zl::MemoryReader in(bytes);
    (void)ReadChunkAck(in);
  }
  {
    zl::MemoryReader in(bytes);
    (void)ReadTransferAck(in);
  }
  {
    zl::MemoryReader in(bytes);
    (void)ReadTransferAckDrain(in);
  }
}

// The receiver's loop: FileStart, then FileData until another type, FileEnd, and so on; with
// a plain and with a page-aligned payload buffer.
template <typename Buffer>
void receiverLoop(std::span<const std::uint8_t> bytes) {
  zl::MemoryReader in(bytes, 7);
  Buffer buf;
  for (int i = 0; i < 64; ++i) {
    std::uint8_t type = 0;
    if (!zl::readFull(in, std::span(&type, 1))) return;
    switch (type) {
      case kMsgFileStart: {
        auto start = readFileStartBody(in);
        if (!start) return;
        for (;;) {
          auto t = ReadFileDataInto(in, buf);
          if (!t) return;
          if (buf.size() > static_cast<std::size_t>(kMaxFileDataLength)) std::abort();
          if (*t != kMsgFileData) {
            if (*t != kMsgFileEnd || !ReadFileEnd(in)) return;
            break;
          }
        }
        break;
      }
      case kMsgTransferComplete:
        if (!ReadTransferComplete(in)) return;
        break;
      case kMsgError:
        if (!ReadError(in)) return;
        break;
      case kMsgSmallFileQuery:
        if (!ReadSmallFileQuery(in)) return;
        break;
      case kMsgSmallFileBatch:
        if (!ReadSmallFileBatch(in)) return;
        break;
      default:
        return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  replies(bytes);
  receiverLoop<std::vector<std::uint8_t>>(bytes);
  receiverLoop<zl::AlignedBuffer>(bytes);
  return 0;
}
