#include "sps/sps_rewrite.h"

#include <algorithm>

#include "sps/bit_io.h"

namespace qrvl::sps {
namespace {

// Annex B.1 start-code scan from `from`: the position of the header byte behind the next
// 00 00 01 or 00 00 00 01 whose header byte lies inside the unit, or nothing.
std::optional<size_t> next_nal_header(std::span<const uint8_t> unit, size_t from) {
  const size_t n = unit.size();
  for (size_t i = from; i + 3 < n; ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) return i + 3;
    if (i + 4 < n && unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 0 && unit[i + 3] == 1) {
      return i + 4;
    }
  }
  return std::nullopt;
}

// End of the NAL unit whose header byte is at `header`: the next start code (even one with no
// header byte behind it), or the end of the unit.
size_t nal_end(std::span<const uint8_t> unit, size_t header) {
  const size_t n = unit.size();
  for (size_t p = header + 1; p + 2 < n; ++p) {
    if (unit[p] == 0 && unit[p + 1] == 0 && unit[p + 2] == 1) return p;
    if (p + 3 < n && unit[p] == 0 && unit[p + 1] == 0 && unit[p + 2] == 0 && unit[p + 3] == 1) {
      return p;
    }
  }
  return n;
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool is_sps_header(uint8_t header) { return (header & 0x1F) == kNalTypeSps; }

// Profiles whose SPS carries chroma_format_idc and the bit depths (H.264 7.3.2.1.1).
bool has_chroma_info(uint8_t profile_idc) {
  switch (profile_idc) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122:
    case 128: case 134: case 135: case 138: case 139: case 244:
      return true;
    default:
      return false;
  }
}

// Writes back the se(v) code of `v` (inverse of Table 9-3), in 32-bit arithmetic.
void write_se(BitWriter& writer, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  writer.write_ue(v > 0 ? 2 * u - 1 : 0u - 2 * u);
}

bool copy_se(BitReader& reader, BitWriter& writer) {
  const auto v = reader.read_se();
  if (!v) return false;
  write_se(writer, *v);
  return true;
}

// Copies one flag and gives its value.
std::optional<bool> copy_flag(BitReader& reader, BitWriter& writer) {
  const auto bit = reader.read_bit();
  if (bit) writer.write_bit(*bit);
  return bit;
}

bool copy_bits(BitReader& reader, BitWriter& writer, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    if (!copy_bit(reader, writer)) return false;
  }
  return true;
}

// vui_parameters() of Annex E.1.1 announcing limited-range BT.709 and nothing else.
void write_bt709_vui(BitWriter& w) {
  w.write_bit(true);      // vui_parameters_present_flag
  w.write_bit(false);     // aspect_ratio_info_present_flag
  w.write_bit(false);     // overscan_info_present_flag
  w.write_bit(true);      // video_signal_type_present_flag
  w.write_bits(5, 3);     // video_format: unspecified
  w.write_bit(false);     // video_full_range_flag: limited range
  w.write_bit(true);      // colour_description_present_flag
  w.write_bits(1, 8);     // colour_primaries: BT.709
  w.write_bits(1, 8);     // transfer_characteristics: BT.709
  w.write_bits(1, 8);     // matrix_coefficients: BT.709
  w.write_bit(false);     // chroma_loc_info_present_flag
  w.write_bit(false);     // timing_info_present_flag
  w.write_bit(false);     // nal_hrd_parameters_present_flag
  w.write_bit(false);     // vcl_hrd_parameters_present_flag
  w.write_bit(false);     // pic_struct_present_flag
  w.write_bit(false);     // bitstream_restriction_flag
}

}  // namespace

bool contains_sps(std::span<const uint8_t> unit) {
  for (auto h = next_nal_header(unit, 0); h; h = next_nal_header(unit, *h)) {
    if (is_sps_header(unit[*h])) return true;
  }
  return false;
}

std::vector<uint8_t> unescape_rbsp(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size());
  int32_t zeros = 0;
  for (const uint8_t b : payload) {
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::vector<uint8_t> escape_rbsp(std::span<const uint8_t> rbsp) {
  std::vector<uint8_t> out;
  out.reserve(rbsp.size() + 8);
  int32_t zeros = 0;
  for (const uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 0x03) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// seq_parameter_set_data() of H.264 7.3.2.1.1, copied up to vui_parameters_present_flag.
std::optional<std::vector<uint8_t>> rewrite_sps_rbsp(std::span<const uint8_t> rbsp) {
  if (rbsp.empty()) return std::nullopt;
  BitReader r(rbsp);
  BitWriter w;
  const uint8_t profile_idc = rbsp[0];
  w.write_bits(profile_idc, 8);
  r.position = 8;

  // constraint_set0..5_flag, reserved_zero_2bits, level_idc
  if (!copy_bits(r, w, 16)) return std::nullopt;
  if (!copy_ue(r, w)) return std::nullopt;  // seq_parameter_set_id

  if (has_chroma_info(profile_idc)) {
    const auto chroma_format_idc = copy_ue(r, w);
    if (!chroma_format_idc) return std::nullopt;
    if (*chroma_format_idc == 3 && !copy_bit(r, w)) return std::nullopt;  // separate_colour_plane_flag
    if (!copy_ue(r, w)) return std::nullopt;                // bit_depth_luma_minus8
    if (!copy_ue(r, w)) return std::nullopt;                // bit_depth_chroma_minus8
    if (!copy_bit(r, w)) return std::nullopt;               // qpprime_y_zero_transform_bypass_flag
    const auto scaling_matrix_present = copy_flag(r, w);    // seq_scaling_matrix_present_flag
    // Scaling lists are not parsed: such an SPS is left as it is.
    if (!scaling_matrix_present || *scaling_matrix_present) return std::nullopt;
  }

  if (!copy_ue(r, w)) return std::nullopt;  // log2_max_frame_num_minus4
  const auto pic_order_cnt_type = copy_ue(r, w);
  if (!pic_order_cnt_type) return std::nullopt;
  if (*pic_order_cnt_type == 0) {
    if (!copy_ue(r, w)) return std::nullopt;  // log2_max_pic_order_cnt_lsb_minus4
  } else if (*pic_order_cnt_type == 1) {
    if (!copy_bit(r, w)) return std::nullopt;  // delta_pic_order_always_zero_flag
    if (!copy_se(r, w)) return std::nullopt;   // offset_for_non_ref_pic
    if (!copy_se(r, w)) return std::nullopt;   // offset_for_top_to_bottom_field
    const auto cycle = copy_ue(r, w);          // num_ref_frames_in_pic_order_cnt_cycle
    if (!cycle) return std::nullopt;
    // Bounded by the data: every se(v) takes at least one bit.
    for (uint32_t i = 0; i < *cycle; ++i) {
      if (!copy_se(r, w)) return std::nullopt;  // offset_for_ref_frame[i]
    }
  }

  if (!copy_ue(r, w)) return std::nullopt;   // max_num_ref_frames
  if (!copy_bit(r, w)) return std::nullopt;  // gaps_in_frame_num_value_allowed_flag
  if (!copy_ue(r, w)) return std::nullopt;   // pic_width_in_mbs_minus1
  if (!copy_ue(r, w)) return std::nullopt;   // pic_height_in_map_units_minus1
  const auto frame_mbs_only = copy_flag(r, w);  // frame_mbs_only_flag
  if (!frame_mbs_only) return std::nullopt;
  if (!*frame_mbs_only && !copy_bit(r, w)) return std::nullopt;  // mb_adaptive_frame_field_flag
  if (!copy_bit(r, w)) return std::nullopt;  // direct_8x8_inference_flag
  const auto frame_cropping = copy_flag(r, w);  // frame_cropping_flag
  if (!frame_cropping) return std::nullopt;
  if (*frame_cropping) {
    for (int i = 0; i < 4; ++i) {
      if (!copy_ue(r, w)) return std::nullopt;  // frame_crop_{left,right,top,bottom}_offset
    }
  }

  // The old vui_parameters_present_flag must be there; it and all behind it are replaced.
  if (r.position / 8 >= r.length()) return std::nullopt;

  write_bt709_vui(w);
  return std::move(w).finish_rbsp();
}

// Annex B.1 NAL walk: everything is copied through except the payload of each SPS that parses.
std::vector<uint8_t> rewrite_sps_vui(std::span<const uint8_t> unit) {
  std::vector<uint8_t> out;
  out.reserve(unit.size() + 16);
  size_t last = 0;  // unit bytes before this are in `out`
  for (auto h = next_nal_header(unit, 0); h;) {
    const size_t header = *h;
    const size_t end = nal_end(unit, header);
    if (is_sps_header(unit[header])) {
      const auto rbsp = unescape_rbsp(unit.subspan(header + 1, end - header - 1));
      if (const auto rebuilt = rewrite_sps_rbsp(rbsp)) {
        append(out, unit.subspan(last, header + 1 - last));
        append(out, escape_rbsp(*rebuilt));
        last = end;
      }
    }
    h = next_nal_header(unit, end);
  }
  append(out, unit.subspan(last));
  return out;
}

std::optional<std::string> apply_sps_step(std::vector<uint8_t>& unit, bool& sps_reported) {
  if (!contains_sps(unit)) return std::nullopt;
  std::vector<uint8_t> rewritten = rewrite_sps_vui(unit);
  std::optional<std::string> message;
  if (!sps_reported) {
    sps_reported = true;
    message = rewritten != unit ? "цветовая разметка SPS: BT.709" : "цветовая разметка SPS: НЕ изменена";
  }
  unit = std::move(rewritten);
  return message;
}

}  // namespace qrvl::sps
