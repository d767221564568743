#pragma once
// Status lines: "[quorval-screenshare] " + message + "\n", written whole under one lock to
// standard error (unbuffered; a failed write is dropped). Tests swap the sink.

#include <functional>
#include <string>
#include <string_view>

namespace qrvl {

inline constexpr std::string_view kStatusPrefix = "[quorval-screenshare] ";

void status_line(std::string_view message);

// Writes `text` to standard error in one piece under the status-line lock.
void write_stderr_whole(std::string_view text);

// Replaces where whole status lines go (the line includes prefix and "\n"); returns the old sink.
// An empty function restores standard error.
using StatusSink = std::function<void(std::string_view whole_line)>;
StatusSink set_status_sink(StatusSink sink);

}  // namespace qrvl
