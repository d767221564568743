#pragma once
// Rewrites the VUI of every H.264 sequence parameter set in an Annex B access unit so that it
// announces limited-range BT.709 colour and nothing else (ITU-T H.264 7.3.2.1.1, Annex E.1.1,
// Annex B.1). Pure code: no platform, no state between calls.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qrvl::sps {

// nal_unit_type of a sequence parameter set (H.264 Table 7-1).
inline constexpr uint8_t kNalTypeSps = 7;

// True when the unit holds a NAL unit of type 7 behind a 00 00 01 or 00 00 00 01 start code.
// A start code with no header byte behind it starts no NAL unit.
bool contains_sps(std::span<const uint8_t> unit);

// The unit with every SPS that parses rebuilt with the new VUI; bytes in front of the first
// start code, start codes, other NAL units and SPS units that do not parse (empty, cut short,
// scaling matrices, a ue(v) with 32 leading zeros) come out byte for byte. Never fails; always
// a new vector.
std::vector<uint8_t> rewrite_sps_vui(std::span<const uint8_t> unit);

// Parses one unescaped SPS payload (the bytes behind the header), copies every field in front
// of vui_parameters_present_flag bit for bit and appends the new VUI and the trailing bits.
// Nothing when the SPS cannot be parsed.
std::optional<std::vector<uint8_t>> rewrite_sps_rbsp(std::span<const uint8_t> rbsp);

// Removes emulation_prevention_three_byte (H.264 7.4.1): 00 00 03 becomes 00 00.
std::vector<uint8_t> unescape_rbsp(std::span<const uint8_t> payload);
// Inserts emulation_prevention_three_byte in front of 00..03 after two zero bytes.
std::vector<uint8_t> escape_rbsp(std::span<const uint8_t> rbsp);

// The encoder's per-unit SPS step. When the unit holds an SPS it is replaced by its rewrite;
// the first time for one encoder instance (`sps_reported` false) the flag is set and the
// status message to print is returned: "цветовая разметка SPS: BT.709" when the rewrite
// changed the unit, "цветовая разметка SPS: НЕ изменена" when it did not.
std::optional<std::string> apply_sps_step(std::vector<uint8_t>& unit, bool& sps_reported);

}  // namespace qrvl::sps
