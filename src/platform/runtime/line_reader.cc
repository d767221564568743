#include "platform/runtime/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qrvl::runtime {

LineReader::LineReader(BlockingPool& pool, int fd, size_t buffer_size)
    : pool_(pool), fd_(fd), buffer_size_(buffer_size == 0 ? 1 : buffer_size) {}

LineReader::~LineReader() = default;

boost::asio::awaitable<LineOrEnd> LineReader::next_line() {
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl + 1);
      buffered_.erase(0, nl + 1);
      co_return line;
    }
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
    std::optional<Chunk> chunk = co_await detail::async_take(pending_, boost::asio::use_awaitable);
    pending_.reset();
    if (chunk->error != 0) co_return ReadError{std::strerror(chunk->error)};
    if (chunk->bytes.empty()) {
      if (buffered_.empty()) co_return EndOfInput{};
      std::string last = std::move(buffered_);
      buffered_.clear();
      co_return last;
    }
    buffered_ += chunk->bytes;
  }
}

std::unique_ptr<LineReader> stdin_line_reader(BlockingPool& pool) {
  return std::make_unique<LineReader>(pool, STDIN_FILENO);
}

}  // namespace qrvl::runtime
