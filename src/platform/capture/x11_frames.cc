/*
 * Produces the textures an X11 capture session hands on. FrameSource reads the item into an X
 * image, lends that image's memory to the device through a Loan, makes a texture over it and
 * blends the cursor in when drawing is on. If a texture from an earlier grab still pins the image,
 * that image is retired and a fresh one is made. Retired images are freed on later grabs once
 * take_back succeeds, and any still held at destruction stay allocated. PointerWatch queries the
 * pointer at most once per interval and reports moves.
 */
#include "platform/capture/x11_frames.h"

#include <algorithm>

namespace qrvl::capture {
namespace {

// The cursor's image, its hot spot at (x, y) on the root window, blended into a BGRA picture whose
// top-left is at (origin_x, origin_y).
void draw_cursor(const XFixesCursorImage* cursor, int x, int y, d3d11::Texture2D& texture, int origin_x, int origin_y) {
  // Cursor corner in texture coordinates: the hot spot and the picture's origin are subtracted.
  // Example: pointer (500, 300), hot spot (4, 4), monitor at (400, 0) gives (96, 296).
  const int left = x - cursor->xhot - origin_x;
  const int top = y - cursor->yhot - origin_y;
  const int w = static_cast<int>(texture.desc().Width), h = static_cast<int>(texture.desc().Height);
  uint8_t* bytes = nullptr;
  for (int cy = 0; cy < cursor->height; ++cy) {
    const int y = top + cy;
    // Rows and columns outside the texture are clipped one pixel at a time, so a cursor half off
    // the edge still draws its visible part.
    if (y < 0 || y >= h) continue;
    for (int cx = 0; cx < cursor->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= w) continue;
      // Premultiplied ARGB in the low 32 bits of an unsigned long.
      const uint32_t p = static_cast<uint32_t>(cursor->pixels[cy * cursor->width + cx] & 0xffffffffu);
      const uint32_t a = p >> 24;
      // Transparent pixels are skipped, so a cursor made only of them never asks for writable
      // bytes.
      if (a == 0) continue;
      if (!bytes) bytes = texture.writable();
      uint8_t* px = bytes + static_cast<size_t>(y) * texture.row_pitch() + 4 * x;
      // Source-over with premultiplied colour: dst = src + dst × (255 − a) / 255, rounded.
      // Example: a 128, src 100, dst 200 gives 100 + 25527 / 255 = 200. The fourth byte is not
      // written.
      const uint32_t inv = 255 - a;
      px[0] = static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xff) + (px[0] * inv + 127) / 255));
      px[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 8) & 0xff) + (px[1] * inv + 127) / 255));
      px[2] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 16) & 0xff) + (px[2] * inv + 127) / 255));
    }
  }
}

}  // namespace

FrameSource::FrameSource(Display* display, const x11::Extensions& ext, d3d11::DevicePtr device, bool draw_cursor)
    : display_(display), ext_(ext), device_(std::move(device)), draw_cursor_(draw_cursor && ext.fixes) {
  if (draw_cursor_) XFixesSelectCursorInput(display_, DefaultRootWindow(display_), XFixesDisplayCursorNotifyMask);
}

bool FrameSource::on_event(const XEvent& event) {
  // Returns false for events it does not own, so the session passes them on to the item.
  if (!draw_cursor_ || event.type != ext_.fixes_event + XFixesCursorNotify) return false;
  cursor_changed_ = true;
  return true;
}

FrameSource::~FrameSource() {
  // The current image joins the retired ones so that one loop gives back all of them.
  retired_.push_back(std::move(current_));
  for (Lent& lent : retired_) {
    if (take_back(lent)) continue;
    // A pin or mapping outlives the session: its memory stays for good rather than under it.
    (void)lent.image.release();
    (void)lent.loan.release();
  }
}

bool FrameSource::take_back(Lent& lent) {
  // A Lent without a loan is free at once; a loan that refuses means a holder still reads the
  // memory.
  if (lent.loan && !lent.loan->take_back()) return false;
  lent.loan.reset();
  return true;
}

void FrameSource::retire(Lent lent) {
  // When the take-back succeeds, the Lent is destroyed on return and its image freed.
  if (!take_back(lent)) retired_.push_back(std::move(lent));
}

d3d11::Texture2DPtr FrameSource::grab(CaptureItem& item, const Pointer& pointer) {
  std::erase_if(retired_, [](Lent& lent) { return take_back(lent); });
  const uint32_t w = item.width(), h = item.height();
  // The image is reused only at the same size and once its loan is taken back; otherwise a new one
  // is made.
  if (current_.image && (current_.image->width() != w || current_.image->height() != h || !take_back(current_)))
    retire(std::exchange(current_, {}));
  if (!current_.image) {
    auto image = x11::Image::create(display_, ext_, item.visual(), item.depth(), w, h);
    if (!image.ok()) return nullptr;  // the size is unusable for now; tried again on the next change
    current_.image = std::move(image.value());
  }
  const auto origin = item.read(*current_.image);
  if (!origin) return nullptr;

  x11::Image& image = *current_.image;
  // Each grab makes a new loan over the same image memory, stride × h bytes.
  current_.loan = std::make_unique<d3d11::Loan>(device_, image.data(), image.stride(), size_t{image.stride()} * h);
  d3d11::Texture2DDesc desc;
  desc.Width = w;
  desc.Height = h;
  desc.Format = d3d11::Format::kB8G8R8A8Unorm;
  desc.BindFlags = d3d11::kBindShaderResource | d3d11::kBindRenderTarget;
  auto texture = current_.loan->texture(desc);
  if (!texture.ok()) return nullptr;
  if (draw_cursor_) {
    // cursor_changed_ starts true, so the first grab fetches the shape; after that it is fetched
    // only after a shape notification.
    if (cursor_changed_ || !cursor_) {
      cursor_.reset(XFixesGetCursorImage(display_));
      cursor_changed_ = false;
    }
    if (cursor_) draw_cursor(cursor_.get(), pointer.x, pointer.y, *texture.value(), origin->x, origin->y);
  }
  return std::move(texture).value();
}

bool PointerWatch::moved(int64_t now_us) {
  if (now_us < next_look_us()) return false;
  // The look time is recorded before the query, so a failed query still waits a full interval.
  last_look_us_ = now_us;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  ::Window r = 0, c = 0;
  // A false return from XQueryPointer counts as no move.
  if (!XQueryPointer(display_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask) || (rx == x_ && ry == y_)) return false;
  x_ = rx;
  y_ = ry;
  return true;
}

}  // namespace qrvl::capture
