#include "sps/bit_io.h"

#include <bit>
#include <utility>

namespace qrvl::sps {

std::optional<bool> BitReader::read_bit() {
  const uint64_t byte = position / 8;
  if (byte >= data.size()) return std::nullopt;
  const bool bit = (data[byte] >> (7 - position % 8)) & 1;
  ++position;
  return bit;
}

// H.264 9.1: leadingZeroBits zero bits, a 1, then leadingZeroBits bits of suffix.
std::optional<uint32_t> BitReader::read_ue() {
  unsigned leading_zeros = 0;
  for (;;) {
    const auto bit = read_bit();
    if (!bit) return std::nullopt;
    if (*bit) break;
    // A 32nd zero would need a 33-bit value; such a code is not valid for this reader.
    if (++leading_zeros == 32) return std::nullopt;
  }
  uint32_t suffix = 0;
  for (unsigned i = 0; i < leading_zeros; ++i) {
    const auto bit = read_bit();
    if (!bit) return std::nullopt;
    suffix = (suffix << 1) | (*bit ? 1u : 0u);
  }
  // 2^lz - 1 + suffix; at most 2^32 - 2 for lz = 31.
  return static_cast<uint32_t>((uint64_t{1} << leading_zeros) - 1 + suffix);
}

// H.264 9.1.1, Table 9-3.
std::optional<int32_t> BitReader::read_se() {
  const auto k = read_ue();
  if (!k) return std::nullopt;
  if (*k % 2 == 1) return static_cast<int32_t>((uint64_t{*k} + 1) / 2);
  return -static_cast<int32_t>(*k / 2);
}

void BitWriter::write_bit(bool bit) {
  if (bit_count_ % 8 == 0) bytes_.push_back(0);
  if (bit) bytes_.back() |= static_cast<uint8_t>(1u << (7 - bit_count_ % 8));
  ++bit_count_;
}

void BitWriter::write_bits(uint32_t value, unsigned n) {
  for (unsigned i = n; i-- > 0;) write_bit((value >> i) & 1);
}

void BitWriter::write_ue(uint32_t value) {
  // 64-bit so that 2^32 - 1 (which no ue(v) read here produces) still gets its 65-bit code.
  const uint64_t x = uint64_t{value} + 1;
  const unsigned m = static_cast<unsigned>(std::bit_width(x)) - 1;  // floor(log2 x)
  for (unsigned i = 0; i < m; ++i) write_bit(false);
  for (unsigned i = m + 1; i-- > 0;) write_bit((x >> i) & 1);
}

// H.264 7.3.2.11 rbsp_trailing_bits().
std::vector<uint8_t> BitWriter::finish_rbsp() && {
  if (bit_count_ % 8 == 0) bytes_.push_back(0);
  bytes_.back() |= static_cast<uint8_t>(1u << (7 - bit_count_ % 8));
  bit_count_ = 0;
  return std::exchange(bytes_, {});
}

bool copy_bit(BitReader& reader, BitWriter& writer) {
  const auto bit = reader.read_bit();
  if (!bit) return false;
  writer.write_bit(*bit);
  return true;
}

std::optional<uint32_t> copy_ue(BitReader& reader, BitWriter& writer) {
  const auto value = reader.read_ue();
  if (value) writer.write_ue(*value);
  return value;
}

}  // namespace qrvl::sps
