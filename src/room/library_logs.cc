// The libraries under the room client log to standard error on their own (protobuf on every message
// it cannot parse, GLib and libnice on network trouble), without our prefix and as often as the
// trouble comes. They get handlers here instead.

#include <glib.h>
#include <google/protobuf/stubs/logging.h>

#include <mutex>
#include <string>

#include "base/status_line.h"
#include "base/utf8.h"
#include "room/room.h"

namespace qrvl::room {
namespace {

// A message that fails to parse is skipped like any other bad message; only a fatal one (protobuf
// ends the process right after) is worth a line.
void on_protobuf_log(google::protobuf::LogLevel level, const char*, int, const std::string& message) {
  if (level == google::protobuf::LOGLEVEL_FATAL) status_line("protobuf: " + escape_text(message));
}

GLogWriterOutput on_glib_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  // A developer who asks GLib for its messages gets them all, the GLib way.
  if (g_getenv("G_MESSAGES_DEBUG")) return g_log_writer_default(level, fields, n_fields, nullptr);
  if (level & G_LOG_LEVEL_ERROR) {  // GLib aborts right after: say why
    std::string domain = "GLib", text;
    for (gsize i = 0; i < n_fields; ++i) {
      const std::string_view key = fields[i].key;
      if (fields[i].length >= 0 || fields[i].value == nullptr) continue;  // only text fields
      if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
      if (key == "MESSAGE") text = static_cast<const char*>(fields[i].value);
    }
    status_line(escape_text(domain) + ": " + escape_text(text));
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void keep_library_logs_off_stderr() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(&on_protobuf_log);
    g_log_set_writer_func(on_glib_log, nullptr, nullptr);
  });
}

}  // namespace qrvl::room
