#pragma once
// Saving an 8-bit RGBA picture to a file whose extension names the format.

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace qrvl::image {

// Writes images to files. Tests put a failing double in its place.
class ImageSaver {
 public:
  virtual ~ImageSaver() = default;

  // `rgba` holds height rows of 4 × width bytes (R, G, B, A), one after another. The format comes
  // from the extension of `path`, case-insensitive: .png, .jpg / .jpeg (quality 90, alpha
  // dropped), .bmp, .tga. The file is created or replaced. Errors: no or unknown extension, an
  // empty picture, too few bytes, a file that cannot be created or written; each text names the
  // path and the cause.
  virtual Status save_rgba(const std::string& path, std::span<const uint8_t> rgba, uint32_t width,
                           uint32_t height) = 0;
};

// The real saver (stb). Stateless and safe to use from any thread.
ImageSaver& file_image_saver();

}  // namespace qrvl::image
