// Texture storage: shared between textures until one of them writes, lent by a caller, held by
// readers (pins, mappings).

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/d3d11/d3d11.h"

namespace qrvl::d3d11 {
namespace {

// Storage of freed textures, kept for the next texture of the same size. Fresh storage means
// zeroing and faulting in a whole picture each time.
class Pool {
 public:
  static Pool& instance() {
    static Pool* pool = new Pool;  // never destroyed: textures may outlive static destructors
    return *pool;
  }

  std::unique_ptr<uint8_t[]> take(size_t size) {
    {
      std::lock_guard lock(mutex_);
      for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->first != size) continue;
        auto data = std::move(it->second);
        free_.erase(it);
        return data;
      }
    }
    return std::unique_ptr<uint8_t[]>(new uint8_t[size]());
  }

  void give(size_t size, std::unique_ptr<uint8_t[]> data) {
    std::lock_guard lock(mutex_);
    if (free_.size() >= kKept) free_.erase(free_.begin());  // the oldest goes
    free_.emplace_back(size, std::move(data));
  }

 private:
  static constexpr size_t kKept = 3;
  std::mutex mutex_;
  std::vector<std::pair<size_t, std::unique_ptr<uint8_t[]>>> free_;
};

}  // namespace

struct Storage {
  Storage(uint8_t* b, uint32_t p, size_t s) : bytes(b), pitch(p), size(s) {}
  ~Storage() {
    if (own) Pool::instance().give(size, std::move(own));
  }
  static std::shared_ptr<Storage> owned(uint32_t pitch, size_t size) {
    auto data = Pool::instance().take(size ? size : 1);
    auto s = std::make_shared<Storage>(data.get(), pitch, size);
    s->own = std::move(data);
    return s;
  }

  uint8_t* bytes;
  const uint32_t pitch;
  const size_t size;
  std::unique_ptr<uint8_t[]> own;  // empty while lent
  std::atomic<int> claims{0};      // textures relying on the bytes
  std::atomic<int> readers{0};     // pins and mappings out on them
};

Pin::Pin(Pin&& other) noexcept
    : storage_(std::move(other.storage_)),
      data_(std::exchange(other.data_, nullptr)),
      row_pitch_(std::exchange(other.row_pitch_, 0)) {}

Pin& Pin::operator=(Pin&& other) noexcept {
  if (this != &other) {
    Pin gone(std::move(*this));
    storage_ = std::move(other.storage_);
    data_ = std::exchange(other.data_, nullptr);
    row_pitch_ = std::exchange(other.row_pitch_, 0);
  }
  return *this;
}

Pin::~Pin() {
  if (storage_) storage_->readers.fetch_sub(1);
}

Texture2D::Texture2D(const Texture2DDesc& desc, uint32_t row_pitch) : desc_(desc), default_pitch_(row_pitch) {}

Texture2D::~Texture2D() {
  if (storage_ && claims_) storage_->claims.fetch_sub(1);
}

uint32_t Texture2D::row_pitch() const { return storage_ ? storage_->pitch : default_pitch_; }

size_t Texture2D::size() const { return static_cast<size_t>(row_pitch()) * total_rows(desc_.Format, desc_.Height); }

void Texture2D::ensure_storage() const {
  if (!storage_) attach(Storage::owned(default_pitch_, size()), true);
}

void Texture2D::attach(std::shared_ptr<Storage> storage, bool claim) const {
  if (storage_ && claims_) storage_->claims.fetch_sub(1);
  storage_ = std::move(storage);
  claims_ = claim;
  if (claim) storage_->claims.fetch_add(1);
}

const uint8_t* Texture2D::data() const {
  ensure_storage();
  return storage_->bytes;
}

uint8_t* Texture2D::writable(bool overwrite_all) {
  ensure_storage();
  const int others = storage_->claims.load() - (claims_ ? 1 : 0);
  if (others > 0 || storage_->readers.load() > 0) {
    auto fresh = Storage::owned(storage_->pitch, storage_->size);
    if (!overwrite_all) std::memcpy(fresh->bytes, storage_->bytes, storage_->size);
    attach(std::move(fresh), true);
  } else if (!claims_) {
    attach(storage_, true);
  }
  handed_over_ = false;  // what is written now is this texture's own picture
  return storage_->bytes;
}

Pin Texture2D::pin() const {
  ensure_storage();
  Pin p;
  storage_->readers.fetch_add(1);
  p.storage_ = storage_;
  p.data_ = storage_->bytes;
  p.row_pitch_ = storage_->pitch;
  return p;
}

void Texture2D::take_contents_of(const Texture2D& src) {
  if (&src == this) return;
  src.ensure_storage();
  attach(src.storage_, true);
  handed_over_ = false;
  if (src.hand_over_on_copy_ && src.claims_) {
    src.claims_ = false;
    src.storage_->claims.fetch_sub(1);
    src.handed_over_ = true;
  }
}

uint8_t* Texture2D::begin_map(bool write) {
  uint8_t* bytes = write ? writable() : const_cast<uint8_t*>(data());
  storage_->readers.fetch_add(1);
  mapped_ = true;
  return bytes;
}

void Texture2D::end_map() {
  if (!mapped_) return;
  mapped_ = false;
  storage_->readers.fetch_sub(1);
}

Loan::Loan(DevicePtr device, uint8_t* bytes, uint32_t row_pitch, size_t size)
    : device_(std::move(device)),
      bytes_(bytes),
      row_pitch_(row_pitch),
      size_(size),
      lent_(std::make_shared<Storage>(bytes, row_pitch, size)) {}

Loan::~Loan() {
  // The owner keeps the memory alive when this fails (see take_back); the storage then still
  // points at it.
  (void)take_back();
}

Result<Texture2DPtr> Loan::texture(const Texture2DDesc& desc) {
  const uint64_t rows = total_rows(desc.Format, desc.Height);
  if (desc.Width == 0 || desc.Height == 0 || row_bytes(desc.Format, desc.Width) == 0 ||
      row_bytes(desc.Format, desc.Width) > row_pitch_ || rows * row_pitch_ > size_ || desc.Usage == Usage::kStaging ||
      desc.MipLevels != 1 || desc.ArraySize != 1 || desc.SampleCount != 1)
    return invalid_arg_error();
  auto texture = std::make_shared<Texture2D>(desc, row_pitch_);
  std::lock_guard lock(device_->multithread_lock());
  texture->attach(lent_, true);
  texture->hand_over_on_copy_ = true;
  return texture;
}

bool Loan::in_use() const { return lent_.use_count() > 1; }

bool Loan::take_back() {
  std::lock_guard lock(device_->multithread_lock());
  if (lent_.use_count() == 1) return true;
  if (lent_->readers.load() > 0) return false;
  auto own = Pool::instance().take(size_);
  // Textures that gave their picture away keep storage of undefined content: nothing to copy.
  if (lent_->claims.load() > 0) std::memcpy(own.get(), bytes_, size_);
  lent_->bytes = own.get();
  lent_->own = std::move(own);
  lent_ = std::make_shared<Storage>(bytes_, row_pitch_, size_);
  return true;
}

}  // namespace qrvl::d3d11
