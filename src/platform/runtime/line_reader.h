#pragma once
// Buffered line reading of a file descriptor (standard input). Each read is an ordinary blocking
// read on a thread of the blocking pool and cannot be cancelled: a cancelled next_line() or a
// released reader leaves the read pending in its thread, and its bytes are dropped.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/runtime/blocking_pool.h"

namespace qrvl::runtime {

struct EndOfInput {};
struct ReadError {
  std::string message;
};
// A line's bytes with its line feed (missing on a last line cut by the end of input), the end of
// input, or a read error.
using LineOrEnd = std::variant<std::string, EndOfInput, ReadError>;

inline constexpr size_t kLineReaderBufferSize = 8192;

// The bytes read but not yet handed out, cut into lines. Each byte is searched for a line feed
// once, so a line costs time in proportion to its length however many reads it took.
class LineBuffer {
 public:
  void append(std::string_view bytes);
  // The next complete line with its line feed, when one is buffered.
  std::optional<std::string> take_line();
  // What is left (a last line without a line feed); the buffer is empty afterwards.
  std::string take_rest();
  bool empty() const { return start_ == bytes_.size(); }
  // Bytes looked at for a line feed so far.
  size_t searched_bytes() const { return searched_total_; }

 private:
  std::string bytes_;
  size_t start_ = 0;     // the first byte not handed out
  size_t searched_ = 0;  // bytes from start_ on known to hold no line feed
  size_t searched_total_ = 0;
};

class LineReader {
 public:
  // Reads `fd` (not owned, not closed) in pieces of at most `buffer_size` bytes.
  LineReader(BlockingPool& pool, int fd, size_t buffer_size = kLineReaderBufferSize);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Lines may be longer than the buffer. Cancellable (the pending read goes on and a later call
  // takes its bytes). One call at a time.
  boost::asio::awaitable<LineOrEnd> next_line();

 private:
  struct Chunk {
    std::string bytes;  // empty: end of input
    int error = 0;      // errno of a failed read
  };
  using ChunkCell = detail::Cell<Chunk>;

  BlockingPool& pool_;
  int fd_;
  size_t buffer_size_;
  LineBuffer buffered_;
  std::shared_ptr<ChunkCell> pending_;  // the read in flight, if any
};

// A reader of standard input.
std::unique_ptr<LineReader> stdin_line_reader(BlockingPool& pool);

}  // namespace qrvl::runtime
