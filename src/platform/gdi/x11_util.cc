/*
 * Wraps Xlib for the capture backends. A process-wide error handler routes protocol errors to the
 * calling thread's innermost ErrorTrap, so a caller checks one request by creating a trap, making
 * the request and calling sync(). Connections are opened with that handler installed and outlive a
 * lost server. Extension probing decides which paths later code takes: RandR 1.5 for monitor lists
 * and refresh rates, and MIT-SHM for reads into one shared segment instead of a new XGetImage
 * buffer each time. An Image is created for one size and format and is read into repeatedly.
 */
#include "platform/gdi/x11_util.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/status_line.h"
#include "base/utf8.h"

namespace qrvl::x11 {
namespace {

// Top of this thread's stack of live traps, innermost first. Each trap points through previous_ to
// the trap it covers.
thread_local ErrorTrap* current_trap = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  // Errors outside a trap are dropped: Xlib's default would end the process.
  ErrorTrap::on_error(display, event->serial, event->error_code);
  return 0;
}

int on_io_error(Display*) { return 0; }

// Runs once per process. XInitThreads has to come before the other Xlib calls, so both
// open_display and the ErrorTrap constructor call this, whichever runs first.
void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(on_x_error);
    XSetIOErrorHandler(on_io_error);
  });
}

// A lost server connection marks the display dead instead of ending the process; later calls
// on it do nothing and callers see the connection close.
void on_io_error_exit(Display*, void*) {}

}  // namespace

Result<DisplayPtr> open_display(const std::string& name) {
  install_error_handler();
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) {
    // The message shows the name Xlib actually tried: $DISPLAY when name is empty, or an empty
    // quoted text when neither is set.
    const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    return Error("cannot open X display " + quote_text(shown ? shown : ""));  // DISPLAY is outside text
  }
  XSetIOErrorExitHandler(d, on_io_error_exit, nullptr);
  return DisplayPtr(d);
}

ErrorTrap::ErrorTrap(Display* display)
    : display_(display), previous_(current_trap), first_serial_(NextRequest(display)) {
  install_error_handler();
  current_trap = this;
}

ErrorTrap::~ErrorTrap() {
  // Settles before unlinking, so errors from this trap's requests arrive while it is still current
  // instead of going to an outer trap or being dropped.
  settle();
  current_trap = previous_;
}

void ErrorTrap::settle() {
  // If the last processed request is the last one sent (LastKnownRequestProcessed + 1 ==
  // NextRequest), every error is already in and no round trip is made. Otherwise XSync waits for
  // the server.
  if (LastKnownRequestProcessed(display_) + 1 != NextRequest(display_)) XSync(display_, 0);
}

int ErrorTrap::sync() {
  settle();
  return error_code_;
}

void ErrorTrap::on_error(Display* display, unsigned long serial, int code) {
  // Walks from the innermost trap outward, skipping traps on another display or created after the
  // failed request. Example: an outer trap from serial 100 and an inner one from 105; an error at
  // 103 skips the inner and is kept by the outer, and one at 107 is kept by the inner. An error
  // that matches no trap is dropped.
  for (ErrorTrap* t = current_trap; t; t = t->previous_) {
    if (t->display_ != display || serial < t->first_serial_) continue;  // an earlier request's
    if (!t->error_code_) t->error_code_ = code;
    return;
  }
}

Extensions probe_extensions(Display* d) {
  Extensions e;
  int major = 0, minor = 0, error_base = 0, opcode = 0, event_base = 0;
  int pixmaps = 0;
  // Only shared images are used; the shared-pixmap flag reported here is not.
  e.shm = XShmQueryExtension(d) && XShmQueryVersion(d, &major, &minor, &pixmaps);
  if (XRRQueryExtension(d, &e.randr_event, &error_base)) {
    // major and minor go in as the version this code asks for and come back as the server's
    // version.
    major = 1, minor = 5;
    e.randr = XRRQueryVersion(d, &major, &minor) && (major > 1 || minor >= 5);  // monitors need 1.5
  }
  if (XQueryExtension(d, "Composite", &opcode, &event_base, &error_base)) {
    major = 0, minor = 2;
    e.composite = XCompositeQueryVersion(d, &major, &minor) && (major > 0 || minor >= 2);
  }
  // DAMAGE counts as present once the query succeeds; its version is queried but not checked.
  e.damage = XDamageQueryExtension(d, &e.damage_event, &error_base);
  if (e.damage) {
    major = 1, minor = 1;
    XDamageQueryVersion(d, &major, &minor);
  }
  e.fixes = XFixesQueryExtension(d, &e.fixes_event, &error_base);
  if (e.fixes) {
    major = 5, minor = 0;
    XFixesQueryVersion(d, &major, &minor);
    e.fixes = major >= 2;  // regions and cursor images
  }
  return e;
}

void report_missing_extensions(const Extensions& e) {
  // Runs only for the first connection probed in the process. Later connections with a different
  // set of extensions report nothing.
  static std::once_flag once;
  std::call_once(once, [&e] {
    if (!e.shm) status_line("X11: нет MIT-SHM, кадры читаются через XGetImage (медленно)");
    if (!e.randr) status_line("X11: нет RandR 1.5, весь экран считается одним монитором");
    if (!e.composite) status_line("X11: нет Composite, окно снимается вместе с перекрывающими его окнами");
    if (!e.damage) status_line("X11: нет DAMAGE, кадры снимаются с частотой обновления монитора");
    if (!e.fixes) status_line("X11: нет XFIXES, курсор не рисуется");
  });
}

std::vector<gdi::Monitor> list_monitors(Display* d, const Extensions& ext) {
  std::vector<gdi::Monitor> out;
  Window root = DefaultRootWindow(d);
  if (ext.randr) {
    int n = 0;
    // get_active = 1 asks only for the active monitors.
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, 1, &n);
    for (int i = 0; monitors && i < n; ++i) {
      const auto& m = monitors[i];
      gdi::Monitor mon;
      mon.handle = static_cast<uint32_t>(m.name);
      char* name = XGetAtomName(d, m.name);
      if (name) {
        mon.name = name;
        XFree(name);
      }
      mon.x = m.x;
      mon.y = m.y;
      mon.width = static_cast<uint32_t>(m.width);
      mon.height = static_cast<uint32_t>(m.height);
      mon.primary = m.primary != 0;
      // Entries with atom 0 or a zero size are dropped, so every returned handle is non-zero and
      // every size is positive.
      if (mon.handle && mon.width && mon.height) out.push_back(std::move(mon));
    }
    if (monitors) XRRFreeMonitors(monitors);
    // When RandR is present, an empty list is returned as it is; the whole-screen entry below is
    // used only without RandR.
    return out;
  }
  gdi::Monitor whole;
  whole.name = "default";
  // only_if_exists = 0 creates the atom if needed, so the single whole-screen monitor at (0, 0)
  // gets a non-zero handle.
  whole.handle = static_cast<uint32_t>(XInternAtom(d, whole.name.c_str(), 0));
  whole.width = static_cast<uint32_t>(DisplayWidth(d, DefaultScreen(d)));
  whole.height = static_cast<uint32_t>(DisplayHeight(d, DefaultScreen(d)));
  whole.primary = true;
  out.push_back(std::move(whole));
  return out;
}

int64_t refresh_interval_us(Display* d, const Extensions& ext, const gdi::Monitor& monitor) {
  // 1'000'000 / 60 is 16666 µs in integer arithmetic.
  constexpr int64_t kDefault = 1'000'000 / 60;
  if (!ext.randr) return kDefault;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (!res) return kDefault;
  double best_hz = 0;
  // Every enabled CRTC (mode != 0) whose rectangle overlaps the monitor is considered, and the
  // fastest rate wins: a monitor over CRTCs at 60 and 144 Hz gets 144 Hz. The comparisons use 64
  // bits so that position + size cannot overflow.
  for (int c = 0; c < res->ncrtc; ++c) {
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, res->crtcs[c]);
    if (!crtc) continue;
    const bool overlaps = crtc->mode != 0 && crtc->x < monitor.x + static_cast<int64_t>(monitor.width) &&
                          monitor.x < crtc->x + static_cast<int64_t>(crtc->width) &&
                          crtc->y < monitor.y + static_cast<int64_t>(monitor.height) &&
                          monitor.y < crtc->y + static_cast<int64_t>(crtc->height);
    if (overlaps) {
      for (int m = 0; m < res->nmode; ++m) {
        const XRRModeInfo& mode = res->modes[m];
        if (mode.id != crtc->mode || !mode.hTotal || !mode.vTotal) continue;
        // Rate = pixel clock / (hTotal × vTotal). For example, 148 500 000 / (2200 × 1125) = 60
        // Hz, which gives 1 000 000 / 60 = 16666 µs. Modes with a zero total are skipped before
        // dividing.
        const double hz = static_cast<double>(mode.dotClock) / (static_cast<double>(mode.hTotal) * mode.vTotal);
        if (hz > best_hz) best_hz = hz;
      }
    }
    XRRFreeCrtcInfo(crtc);
  }
  XRRFreeScreenResources(res);
  // With no overlapping CRTC, best_hz stays 0 and this check gives the default, as it does for any
  // rate outside 1–1000 Hz.
  if (best_hz < 1 || best_hz > 1000) return kDefault;
  return static_cast<int64_t>(1'000'000 / best_hz);
}

bool is_bgrx_visual(const Visual* v, int depth) {
  return v && (depth == 24 || depth == 32) && v->red_mask == 0xff0000 && v->green_mask == 0xff00 &&
         v->blue_mask == 0xff;
}

Result<std::unique_ptr<Image>> Image::create(Display* d, const Extensions& ext, Visual* visual, int depth,
                                             uint32_t width, uint32_t height) {
  if (!is_bgrx_visual(visual, depth)) return Error("unsupported pixel format (depth " + std::to_string(depth) + ")");
  if (width == 0 || height == 0) return Error("empty image");
  std::unique_ptr<Image> img(new Image(d, width, height));
  img->visual_ = visual;
  img->depth_ = depth;
  if (ext.shm) {
    // The image is created without data; its bytes_per_line sets the segment size. Shared memory
    // is used only for 32 bits per pixel in LSBFirst order, the layout data() promises.
    img->image_ = XShmCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &img->shm_, width, height);
    if (img->image_ && img->image_->bits_per_pixel == 32 && img->image_->byte_order == LSBFirst) {
      const size_t bytes = static_cast<size_t>(img->image_->bytes_per_line) * height;
      // A private segment, readable and writable only by its owner.
      img->shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      if (img->shm_.shmid != -1) {
        void* addr = shmat(img->shm_.shmid, nullptr, 0);
        if (addr != reinterpret_cast<void*>(-1)) {
          img->shm_.shmaddr = img->image_->data = static_cast<char*>(addr);
          img->shm_.readOnly = 0;
          ErrorTrap trap(d);
          // trap.sync() waits for the server, so a failed attach shows up here rather than at a
          // later read.
          const bool attached = XShmAttach(d, &img->shm_) && trap.sync() == 0;
          // Marked for removal now: it goes away with the last detach, even if we crash.
          shmctl(img->shm_.shmid, IPC_RMID, nullptr);
          if (attached) {
            img->use_shm_ = true;
            return img;
          }
          shmdt(addr);
        } else {
          shmctl(img->shm_.shmid, IPC_RMID, nullptr);
        }
      }
    }
    // Any failed shm step ends here. The XImage is destroyed with data cleared so that
    // XDestroyImage does not free the segment's memory. The Image then uses XGetImage and has no
    // image until its first read.
    if (img->image_) {
      img->image_->data = nullptr;
      XDestroyImage(img->image_);
      img->image_ = nullptr;
    }
    img->shm_ = {};
  }
  return img;
}

Image::~Image() {
  if (use_shm_) {
    // The server has to detach first: XSync waits for the detach to be processed, then shmdt
    // unmaps the segment. data is cleared so that XDestroyImage does not free the shared memory.
    XShmDetach(display_, &shm_);
    XSync(display_, 0);
    if (image_) image_->data = nullptr;
    shmdt(shm_.shmaddr);
  }
  if (image_) XDestroyImage(image_);
}

bool Image::read(Drawable drawable, int x, int y) {
  ErrorTrap trap(display_);
  if (use_shm_) {
    // Reads straight into the shared segment. Errors such as a region outside the drawable are
    // only seen after the sync.
    const bool ok = XShmGetImage(display_, drawable, image_, x, y, AllPlanes);
    return ok && trap.sync() == 0;
  }
  // Without shm, each read allocates a new XImage of the fixed size. On failure the previous image
  // is kept; on success the new one replaces it.
  XImage* fresh = XGetImage(display_, drawable, x, y, width_, height_, AllPlanes, ZPixmap);
  if (trap.sync() != 0 || !fresh) {
    if (fresh) XDestroyImage(fresh);
    return false;
  }
  // The server sets the format at read time, so it is checked here as well: anything other than
  // 32-bit little-endian pixels is refused.
  if (fresh->bits_per_pixel != 32 || fresh->byte_order != LSBFirst) {
    XDestroyImage(fresh);
    return false;
  }
  if (image_) XDestroyImage(image_);
  image_ = fresh;
  return true;
}

// When shared memory is not used, this is null and stride() is 0 until the first successful read.
const uint8_t* Image::data() const { return image_ ? reinterpret_cast<const uint8_t*>(image_->data) : nullptr; }
uint8_t* Image::data() { return image_ ? reinterpret_cast<uint8_t*>(image_->data) : nullptr; }
uint32_t Image::stride() const { return image_ ? static_cast<uint32_t>(image_->bytes_per_line) : 0; }

}  // namespace qrvl::x11
