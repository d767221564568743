/*
 * Sends every status write through one process-wide mutex, so a line goes out whole, either to the
 * installed sink or straight to file descriptor 2, and a sink swap waits for any write in
 * progress.
 */
#include "base/status_line.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qrvl {
namespace {

std::mutex& writer_lock() {
  static std::mutex m;
  return m;
}

StatusSink& sink() {
  static StatusSink s;
  return s;
}

// Calls write again until every byte is out, because write may accept only part of the text; an
// interrupted call is simply retried.
void write_all_fd2(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard error absent or failing: the line is dropped
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void write_stderr_whole(std::string_view text) {
  std::lock_guard lock(writer_lock());
  if (sink()) {
    sink()(text);
  } else {
    write_all_fd2(text);
  }
}

void status_line(std::string_view message) {
  std::string line;
  line.reserve(kStatusPrefix.size() + message.size() + 1);
  line += kStatusPrefix;
  line += message;
  line += '\n';
  write_stderr_whole(line);
}

StatusSink set_status_sink(StatusSink s) {
  std::lock_guard lock(writer_lock());
  StatusSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

}  // namespace qrvl
