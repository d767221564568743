/*
 * Starts COM and Media Foundation on the calling thread, then asks the platform layer for hardware
 * encoders that take NV12 in and give H.264 out. It keeps the first entry of the sorted list and
 * prints that encoder's friendly name, converted from UTF-16. Any failed step ends the probe with
 * an Error; a name that is missing or cannot be converted does not.
 */
#include "encoder/probe.h"

#include <cstdio>
#include <optional>
#include <string>

#include "base/status_line.h"

namespace qrvl::encoder {
namespace {

// UTF-16 up to the first zero, as UTF-8; nothing when it holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(const std::u16string& in) {
  std::string out;
  for (size_t i = 0; i < in.size() && in[i] != 0; ++i) {
    uint32_t c = in[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate needs a low one right after it; a zero there counts as missing, because
      // zero is below 0xDC00.
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return std::nullopt;
      // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the four-byte branch writes
      // as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

Result<mf::ActivatePtr> find_hardware_encoder(mf::Platform& platform) {
  const mf::RegisterTypeInfo input{mf::kMediaTypeVideo, mf::kVideoFormatNv12};
  const mf::RegisterTypeInfo output{mf::kMediaTypeVideo, mf::kVideoFormatH264};
  auto listed = platform.mft_enum_ex(mf::kCategoryVideoEncoder, mf::kEnumFlagHardware | mf::kEnumFlagSortAndFilter,
                                     &input, &output);
  if (!listed.ok()) return std::move(listed).error();
  // An absent array and an empty one both mean that no encoder matched.
  if (!listed->has_value() || (*listed)->empty()) return Error("аппаратный H.264-кодировщик не найден");
  // Keep the best ranked one; the others go with the array.
  mf::ActivatePtr first = std::move((*listed)->front());
  (*listed)->clear();
  if (!first) return Error("MFTEnumEx вернул пустой activate");
  return first;
}

Status probe_encoder(mf::Platform& platform) {
  // The CoInitializeEx result is spelled out here by hand as eight hex digits; Media Foundation
  // failures go through windows_error instead.
  mf::HResult hr = platform.co_initialize_ex(mf::kCoinitMultithreaded);
  if (mf::failed(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", hr);
    return Error(std::string("CoInitializeEx: ") + code);
  }
  hr = platform.mf_startup(mf::kMfVersion, mf::kMfStartupFull);
  if (mf::failed(hr)) return mf::windows_error(hr);

  auto found = find_hardware_encoder(platform);
  if (!found.ok()) return std::move(found).error();
  mf::ActivatePtr activate = std::move(found).value();

  std::string name = "<без имени>";
  auto wide = activate->get_allocated_string(mf::kFriendlyName);
  // A failed read keeps the placeholder; a name holding an unpaired surrogate becomes empty.
  if (wide.ok() && wide->has_value()) name = utf16_to_utf8(**wide).value_or("");
  status_line("аппаратный H.264-кодировщик: " + name);
  return {};
}

}  // namespace qrvl::encoder
