/*
 * Implements the in-process objects behind the Media Foundation interface: a mutex-guarded
 * attribute map keyed by GUID, system-memory and texture-backed buffers, samples, and the device
 * manager's token check. A Sample inherits the attribute store but guards its buffer list, time
 * and duration with a second mutex, so the two parts lock independently. Absent values come back
 * as Windows statuses rather than defaults, so callers can tell a missing time or attribute from a
 * zero one. Memory buffers count their locks without blocking, and each lock is paired with an
 * unlock.
 */
#include <algorithm>
#include <cstring>

#include "platform/mf/mf.h"

namespace qrvl::mf {

// ---- Attributes

Status Attributes::set_uint32(const Guid& key, uint32_t value) {
  std::lock_guard lock(mutex_);
  // Assignment replaces whatever was stored under the key, of any type, so a later get of the old
  // type fails with the invalid-type status.
  items_[key] = value;
  return {};
}
Status Attributes::set_uint64(const Guid& key, uint64_t value) {
  std::lock_guard lock(mutex_);
  items_[key] = value;
  return {};
}
Status Attributes::set_guid(const Guid& key, const Guid& value) {
  std::lock_guard lock(mutex_);
  items_[key] = value;
  return {};
}
Status Attributes::set_blob(const Guid& key, std::span<const uint8_t> value) {
  std::lock_guard lock(mutex_);
  // The bytes are copied into the store, so the caller's span need not outlive the call.
  items_[key] = std::vector<uint8_t>(value.begin(), value.end());
  return {};
}
Status Attributes::set_string(const Guid& key, std::u16string value) {
  std::lock_guard lock(mutex_);
  items_[key] = std::move(value);
  return {};
}
Status Attributes::delete_item(const Guid& key) {
  std::lock_guard lock(mutex_);
  // Erasing a key that is not present still succeeds.
  items_.erase(key);
  return {};
}

namespace {

template <class T>
Result<T> get_as(const std::map<Guid, Attributes::Value>& items, const Guid& key) {
  auto it = items.find(key);
  if (it == items.end()) return windows_error(kMfAttributeNotFound);
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return windows_error(kMfInvalidType);
}

}  // namespace

Result<uint32_t> Attributes::get_uint32(const Guid& key) const {
  std::lock_guard lock(mutex_);
  return get_as<uint32_t>(items_, key);
}
Result<uint64_t> Attributes::get_uint64(const Guid& key) const {
  std::lock_guard lock(mutex_);
  return get_as<uint64_t>(items_, key);
}
Result<Guid> Attributes::get_guid(const Guid& key) const {
  std::lock_guard lock(mutex_);
  return get_as<Guid>(items_, key);
}
Result<uint32_t> Attributes::get_blob_size(const Guid& key) const {
  std::lock_guard lock(mutex_);
  auto blob = get_as<std::vector<uint8_t>>(items_, key);
  if (!blob.ok()) return std::move(blob).error();
  return static_cast<uint32_t>(blob->size());
}
Result<uint32_t> Attributes::get_blob(const Guid& key, std::span<uint8_t> out) const {
  std::lock_guard lock(mutex_);
  auto blob = get_as<std::vector<uint8_t>>(items_, key);
  if (!blob.ok()) return std::move(blob).error();
  // A larger `out` is accepted and the result is the blob's length; e.g. a 12-byte blob copied
  // into a 64-byte span returns 12.
  if (blob->size() > out.size()) return windows_error(kMfBufferTooSmall);
  std::copy(blob->begin(), blob->end(), out.begin());
  return static_cast<uint32_t>(blob->size());
}
Result<std::optional<std::u16string>> Attributes::get_allocated_string(const Guid& key) const {
  std::lock_guard lock(mutex_);
  auto s = get_as<std::u16string>(items_, key);
  if (!s.ok()) return std::move(s).error();
  // This store always gives a string when one is present; the empty optional is left for doubles
  // that imitate a call succeeding without one.
  return std::optional<std::u16string>(std::move(s).value());
}

Status Attributes::copy_all_items(Attributes& dest) const {
  // Snapshots the source under its own lock, then writes under the destination's, never holding
  // both, so copying a store into itself or two stores into each other cannot deadlock. Keys
  // already in `dest` are overwritten and its other keys stay.
  std::map<Guid, Value> copy;
  {
    std::lock_guard lock(mutex_);
    copy = items_;
  }
  std::lock_guard lock(dest.mutex_);
  for (auto& [k, v] : copy) dest.items_[k] = std::move(v);
  return {};
}

size_t Attributes::count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// ---- Buffers

Result<LockedBuffer> MemoryBuffer::lock() {
  // Locking always succeeds and may nest; each lock needs its own unlock. The lengths returned are
  // those at the time of the lock.
  ++locks_;
  return LockedBuffer{bytes_.get(), max_length(), current_};
}
Status MemoryBuffer::unlock() {
  // An unlock without a matching lock is refused rather than driving the count negative.
  if (locks_ == 0) return windows_error(kMfInvalidRequest);
  --locks_;
  return {};
}
Result<uint32_t> MemoryBuffer::current_length() const { return current_; }
Status MemoryBuffer::set_current_length(uint32_t length) {
  // The valid range is 0 to max_length inclusive.
  if (length > max_length()) return windows_error(kInvalidArg);
  current_ = length;
  return {};
}

// A surface buffer exposes no bytes, so code that needs its pixels must read the texture instead.
Result<LockedBuffer> DxgiSurfaceBuffer::lock() { return windows_error(kNotImpl); }
// No lock can succeed, so every unlock is unmatched.
Status DxgiSurfaceBuffer::unlock() { return windows_error(kMfInvalidRequest); }
Status DxgiSurfaceBuffer::set_current_length(uint32_t length) {
  // No bound is checked because max_length reports this same value: the length set is the only
  // size the buffer has.
  current_ = length;
  return {};
}

// ---- Sample

Status Sample::add_buffer(MediaBufferPtr buffer) {
  // A null buffer is refused, so the list never holds null entries.
  if (!buffer) return windows_error(kPointer);
  std::lock_guard lock(sample_mutex_);
  buffers_.push_back(std::move(buffer));
  return {};
}
size_t Sample::buffer_count() const {
  std::lock_guard lock(sample_mutex_);
  return buffers_.size();
}
MediaBufferPtr Sample::buffer(size_t index) const {
  std::lock_guard lock(sample_mutex_);
  return index < buffers_.size() ? buffers_[index] : nullptr;
}
Result<MediaBufferPtr> Sample::convert_to_contiguous_buffer() {
  std::lock_guard lock(sample_mutex_);
  // An empty sample has nothing to join.
  if (buffers_.empty()) return windows_error(kMfInvalidRequest);
  // A single buffer is returned as it is, without copying, and may be a surface buffer.
  if (buffers_.size() == 1) return buffers_[0];
  // Lengths are summed in 64 bits so that, e.g., two 3 GB buffers are caught as over UINT32_MAX
  // instead of wrapping.
  uint64_t total = 0;
  for (auto& b : buffers_) {
    auto len = b->current_length();
    if (!len.ok()) return std::move(len).error();
    total += *len;
  }
  if (total > UINT32_MAX) return windows_error(kOutOfMemory);
  // The joined buffer is sized by current lengths, not maximum lengths; e.g. buffers holding 100
  // and 50 bytes give a 150-byte buffer with current length 150.
  auto joined = std::make_shared<MemoryBuffer>(static_cast<uint32_t>(total));
  auto dest = joined->lock();
  uint32_t at = 0;
  for (auto& b : buffers_) {
    // Every source must be lockable; a surface buffer among several makes the call return its
    // lock's status.
    auto src = b->lock();
    if (!src.ok()) return std::move(src).error();
    std::memcpy(dest->data + at, src->data, src->current_length);
    at += src->current_length;
    ignore_result(b->unlock());
  }
  ignore_result(joined->unlock());
  ignore_result(joined->set_current_length(at));
  // The sample now holds only the joined buffer, so a second call returns it through the
  // single-buffer path.
  buffers_.assign(1, joined);
  return MediaBufferPtr(joined);
}
Status Sample::set_sample_time(int64_t time_100ns) {
  std::lock_guard lock(sample_mutex_);
  time_ = time_100ns;
  return {};
}
Result<int64_t> Sample::sample_time() const {
  std::lock_guard lock(sample_mutex_);
  // An unset time is an error, not zero, so a sample stamped at 0 differs from an unstamped one.
  if (!time_) return windows_error(kMfNoSampleTimestamp);
  return *time_;
}
Status Sample::set_sample_duration(int64_t duration_100ns) {
  std::lock_guard lock(sample_mutex_);
  duration_ = duration_100ns;
  return {};
}
Result<int64_t> Sample::sample_duration() const {
  std::lock_guard lock(sample_mutex_);
  if (!duration_) return windows_error(kMfNoSampleDuration);
  return *duration_;
}

// ---- Device manager

Status DxgiDeviceManager::reset_device(d3d11::DevicePtr device, uint32_t reset_token) {
  // The token is fixed at construction, so it is checked before locking; a later successful reset
  // replaces the earlier device.
  if (!device || reset_token != token_) return windows_error(kInvalidArg);
  std::lock_guard lock(mutex_);
  device_ = std::move(device);
  return {};
}
d3d11::DevicePtr DxgiDeviceManager::device() const {
  std::lock_guard lock(mutex_);
  return device_;
}

}  // namespace qrvl::mf
