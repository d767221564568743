/*
 * Saves an RGBA buffer with stb_image_write, choosing the encoder from the file's extension.
 * save_rgba checks the extension, the size and the buffer length before creating the file. It then
 * streams the encoder's output through a callback that records the first write error. The file is
 * closed in every case, and encoder, write and close failures are reported in that order. One
 * saver object with no state serves all callers.
 */
#include "platform/image/image.h"

#include <stb_image_write.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace qrvl::image {
namespace {

enum class Format { kPng, kJpeg, kBmp, kTga };

constexpr int kJpegQuality = 90;

// Lowers ASCII letters only, independent of the C locale: ".PNG" becomes ".png", and non-ASCII
// bytes pass through unchanged.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return s;
}

Result<Format> format_of(const std::string& path) {
  // Only the last extension counts: "a.tar.png" is PNG and "shot.JPEG" is JPEG. A file named just
  // ".png" has no extension under std::filesystem's rules.
  const std::string ext = lower(std::filesystem::path(path).extension().string());
  if (ext == ".png") return Format::kPng;
  if (ext == ".jpg" || ext == ".jpeg") return Format::kJpeg;
  if (ext == ".bmp") return Format::kBmp;
  if (ext == ".tga") return Format::kTga;
  const std::string what = ext.empty() ? "no file extension" : "unknown image file extension \"" + ext + "\"";
  return Error("cannot save image " + path + ": " + what + " (use .png, .jpg, .jpeg, .bmp or .tga)");
}

struct Sink {
  std::FILE* file;
  bool failed = false;
  int error = 0;
};

// stb's callback cannot return an error, so the first failure is recorded with its errno. Later
// chunks are skipped, which keeps that errno.
void write_to(void* context, void* data, int size) {
  auto* sink = static_cast<Sink*>(context);
  if (sink->failed || size <= 0) return;
  if (std::fwrite(data, 1, static_cast<size_t>(size), sink->file) != static_cast<size_t>(size)) {
    sink->failed = true;
    sink->error = errno;
  }
}

// An errno of 0, such as a short write that set none, gets a generic text.
std::string describe(int error) { return error ? std::strerror(error) : "write failed"; }

class StbImageSaver final : public ImageSaver {
 public:
  Status save_rgba(const std::string& path, std::span<const uint8_t> rgba, uint32_t width,
                   uint32_t height) override {
    Result<Format> format = format_of(path);
    if (!format) return std::move(format).error();
    if (width == 0 || height == 0) return Error("cannot save image " + path + ": the picture is empty");
    // stb takes int sizes and an int row stride.
    if (width > INT_MAX / 4 || height > INT_MAX) {
      return Error("cannot save image " + path + ": the picture is too large");
    }
    // Computed in 64 bits so it cannot wrap: 100000 × 100000 × 4 = 40 000 000 000. Bytes beyond
    // this count are ignored.
    const uint64_t needed = uint64_t{width} * height * 4;
    if (rgba.size() < needed) {
      return Error("cannot save image " + path + ": " + std::to_string(rgba.size()) + " bytes for a " +
                   std::to_string(width) + " x " + std::to_string(height) + " RGBA picture, " +
                   std::to_string(needed) + " needed");
    }

    // errno is cleared so that a fopen failure which sets none reads "write failed" rather than an
    // old cause.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return Error("cannot create " + path + ": " + describe(errno));

    Sink sink{file};
    const int w = static_cast<int>(width);
    const int h = static_cast<int>(height);
    const void* pixels = rgba.data();
    int ok = 0;
    switch (*format) {
      // Only PNG is given the stride; the other writers assume packed rows of w × 4 bytes.
      case Format::kPng: ok = stbi_write_png_to_func(write_to, &sink, w, h, 4, pixels, w * 4); break;
      case Format::kJpeg: ok = stbi_write_jpg_to_func(write_to, &sink, w, h, 4, pixels, kJpegQuality); break;
      case Format::kBmp: ok = stbi_write_bmp_to_func(write_to, &sink, w, h, 4, pixels); break;
      case Format::kTga: ok = stbi_write_tga_to_func(write_to, &sink, w, h, 4, pixels); break;
    }
    // The file is closed even when encoding failed, and the close's own errno is kept separately.
    errno = 0;
    const bool closed = std::fclose(file) == 0;
    const int close_error = errno;
    if (!ok) return Error("cannot write " + path + ": the image encoder failed");
    if (sink.failed) return Error("cannot write " + path + ": " + describe(sink.error));
    if (!closed) return Error("cannot write " + path + ": " + describe(close_error));
    return {};
  }
};

}  // namespace

// A function-local static, built on the first call (thread-safe under C++ rules) and shared by all
// callers.
ImageSaver& file_image_saver() {
  static StbImageSaver saver;
  return saver;
}

}  // namespace qrvl::image
