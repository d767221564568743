#pragma once
// Bit-level reading and writing of one H.264 RBSP, with the Exp-Golomb codes of
// ITU-T H.264 clause 9.1 (ue(v), se(v)) and the trailing bits of 7.3.2.11.
// Pure code: no platform, no allocation beyond the writer's own vector.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qrvl::sps {

// Reads bits most significant first: bit p is bit 7 - (p mod 8) of byte p div 8.
// `data` is borrowed and must outlive the reader.
struct BitReader {
  std::span<const uint8_t> data;
  uint64_t position = 0;  // bits consumed so far

  explicit BitReader(std::span<const uint8_t> bytes) : data(bytes) {}

  uint64_t length() const { return data.size(); }

  // Fails (nothing) once every bit has been read; the position then stays put.
  std::optional<bool> read_bit();
  // ue(v), 9.1: at most 31 leading zero bits; a 32nd zero bit in a row fails the read.
  std::optional<uint32_t> read_ue();
  // se(v), 9.1.1: k = 0, 1, 2, 3, 4 gives 0, 1, -1, 2, -2.
  std::optional<int32_t> read_se();
};

// Builds one RBSP. Invariant: `bytes` holds exactly ceil(bit_count / 8) bytes and every bit
// not yet written is 0.
class BitWriter {
 public:
  void write_bit(bool bit);
  // Appends bits n - 1 down to 0 of `value`; n is 1 to 32.
  void write_bits(uint32_t value, unsigned n);
  // ue(v) of `value` (the code of 2^32 - 1, which `read_ue` never gives, is 65 bits long).
  void write_ue(uint32_t value);
  // Appends rbsp_stop_one_bit and the rbsp_alignment_zero_bits (7.3.2.11) and hands out the
  // bytes; the writer is spent afterwards.
  std::vector<uint8_t> finish_rbsp() &&;

  uint64_t bit_count() const { return bit_count_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t bit_count_ = 0;
};

// Reads one bit and writes it back; false, with nothing written, when no bit is left.
bool copy_bit(BitReader& reader, BitWriter& writer);
// Reads one ue(v) and writes the same code back; gives the value.
std::optional<uint32_t> copy_ue(BitReader& reader, BitWriter& writer);

}  // namespace qrvl::sps
