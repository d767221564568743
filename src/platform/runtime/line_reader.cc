/*
 * Splits bytes read from a descriptor into lines. next_line first takes a buffered line; otherwise
 * it starts a blocking read on the pool that hands its chunk over through a Cell, awaits it, and
 * appends it to the LineBuffer, whose start_ and searched_ let each search resume where the last
 * one stopped.
 */
#include "platform/runtime/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qrvl::runtime {

void LineBuffer::append(std::string_view bytes) {
  // Drop what was handed out. The reader appends only once no line is left, so what moves here is
  // the start of one line, and it moves once.
  if (start_ > 0) {
    bytes_.erase(0, start_);
    // searched_ counts from start_, so it stays valid when the handed-out bytes are dropped.
    start_ = 0;
  }
  bytes_ += bytes;
}

std::optional<std::string> LineBuffer::take_line() {
  // Example: after append("ab") a search covers 2 bytes and leaves searched_ at 2; after
  // append("c\nd") it starts at 2, finds the line feed at 3, so end is 4, the line is "abc\n" and
  // searched_total_ becomes 4.
  const size_t from = start_ + searched_;
  const size_t n = bytes_.size() - from;
  const void* nl = n == 0 ? nullptr : std::memchr(bytes_.data() + from, '\n', n);
  if (nl == nullptr) {
    searched_ += n;
    searched_total_ += n;
    return std::nullopt;
  }
  const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - bytes_.data()) + 1;
  searched_total_ += end - from;
  std::string line = bytes_.substr(start_, end - start_);
  start_ = end;
  searched_ = 0;
  return line;
}

std::string LineBuffer::take_rest() {
  std::string rest = bytes_.substr(start_);
  bytes_.clear();
  start_ = 0;
  searched_ = 0;
  return rest;
}

LineReader::LineReader(BlockingPool& pool, int fd, size_t buffer_size)
    : pool_(pool), fd_(fd), buffer_size_(buffer_size == 0 ? 1 : buffer_size) {}

LineReader::~LineReader() = default;

boost::asio::awaitable<LineOrEnd> LineReader::next_line() {
  for (;;) {
    if (auto line = buffered_.take_line()) co_return std::move(*line);
    if (!pending_) {
      pending_ = std::make_shared<ChunkCell>();
      pool_.execute([cell = pending_, fd = fd_, size = buffer_size_] {
        Chunk c;
        c.bytes.resize(size);
        for (;;) {
          ssize_t n = ::read(fd, c.bytes.data(), size);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) {
            c.error = errno;
            c.bytes.clear();
          } else {
            c.bytes.resize(static_cast<size_t>(n));
          }
          break;
        }
        cell->set(std::move(c));
      });
    }
    // A cancelled await throws here and leaves pending_ set, so the next call awaits the same read
    // instead of starting another.
    std::optional<Chunk> chunk = co_await detail::async_take(pending_, boost::asio::use_awaitable);
    pending_.reset();
    if (chunk->error != 0) co_return ReadError{std::strerror(chunk->error)};
    if (chunk->bytes.empty()) {
      if (buffered_.empty()) co_return EndOfInput{};
      co_return buffered_.take_rest();
    }
    buffered_.append(chunk->bytes);
  }
}

std::unique_ptr<LineReader> stdin_line_reader(BlockingPool& pool) {
  return std::make_unique<LineReader>(pool, STDIN_FILENO);
}

}  // namespace qrvl::runtime
