// TIEBitmap storage: allocation cascade (memory block, fragments, file store), row addressing, palette, alpha
// channel, fill, geometry changes and copies. Pixel-format conversions live in iebitmap_convert.cpp.
#include "image/iebitmap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "image/colorconv.h"
#include "image/icc.h"
#include "image/iebitmap_internal.h"
#include "image/ioparams.h"
#include "image/settings.h"
#include "os/memory.h"

namespace lightbox {

namespace {

constexpr size_t kSystemAllocatorThreshold = 1048575;  // iemaAuto: larger requests go to the OS allocator
constexpr int64_t kMinFragmentSize = 10485760;         // fragments smaller than 10 MiB are not worth it
constexpr int64_t kFileWindow = int64_t(4) << 20;      // bytes mapped at once from the file store
// File-store windows start and end on 2 MiB boundaries: the page cache keeps large files in folios of
// that size, and a mapping that cuts through them costs ten to twenty times more to fault in and unmap.
constexpr int64_t kFileWindowAlign = int64_t(2) << 20;

// Bytes of pixel data in a row (without padding).
size_t PixelBytes(int32_t width, int32_t bitCount) {
  return size_t((int64_t(width) * bitCount + 7) / 8);
}

}  // namespace

// A block from one allocator, released through the same one.
struct TIEMemBlock {
  uint8_t* real = nullptr;
  size_t size = 0;
  bool pages = false;  // from the operating-system page allocator
  ~TIEMemBlock() {
    if (pages)
      PlatformFreePages(real, size);
    else
      std::free(real);
  }

  static std::unique_ptr<TIEMemBlock> Make(size_t n, TIEMemoryAllocator allocator, int64_t limit) {
    if (n == 0 || (limit >= 0 && n > uint64_t(limit))) return nullptr;
    auto b = std::make_unique<TIEMemBlock>();
    b->size = n;
    auto system = [&] {
      b->real = static_cast<uint8_t*>(PlatformAllocPages(n));
      b->pages = true;
    };
    auto heap = [&] {
      b->real = static_cast<uint8_t*>(std::malloc(n));
      b->pages = false;
    };
    switch (allocator) {
      case iemaVCL:
        heap();
        break;
      case iemaSystem:
        system();
        break;
      default:
        if (n > kSystemAllocatorThreshold) {
          system();
        } else {
          heap();
          if (!b->real) system();
        }
    }
    if (!b->real) return nullptr;
    return b;
  }
};

// Temporary-file store: rows live at row x RowLen in an unlinked file. Each thread that asks for rows has a
// window of the file of its own, mapped around the last row it asked for, so sequential row access costs
// one mapping per window rather than per row, and strips or tiles decoded on several threads each keep
// their own rows mapped. A window is unmapped as soon as its thread moves past it: the pages of a shared
// file mapping count as resident while mapped, and the image is meant to be larger than memory.
class TIEFileBuffer {
 public:
  PlatformTempFile file;
  int64_t rowLen = 0;

  ~TIEFileBuffer() {
    for (auto& w : windows_) Release(*w);
    for (auto& h : held_) PlatformTempFile::Unmap(h.second, size_t(rowLen));
  }

  uint8_t* MapRow(int32_t row, bool writable) {
    Window& w = ThisThreadsWindow();
    const int64_t off = int64_t(row) * rowLen;
    if (w.base && (w.writable || !writable) && off >= w.start && off + rowLen <= w.start + int64_t(w.len))
      return w.base + (off - w.start);
    // Rows asked for bottom-up (as bottom-up formats write them) get a window that ends at the row, so
    // the walk costs one mapping per window in that direction too.
    const bool backwards = w.base && off < w.start;
    Release(w);
    const int64_t align = std::max(kFileWindowAlign, int64_t(PlatformPageSize()));
    const int64_t window = std::max(kFileWindow, rowLen + align);
    auto down = [&](int64_t v) { return v / align * align; };
    int64_t start, end;
    if (backwards) {
      end = down(off + rowLen + align - 1);
      start = std::min(down(off), down(std::max<int64_t>(0, end - window)));
    } else {
      start = down(off);
      end = std::max(start + window, down(off + rowLen + align - 1));
    }
    end = std::min(end, file.Size());
    w.base = file.Map(start, size_t(end - start), writable);
    if (!w.base) return SpareRow(w);
    w.start = start;
    w.len = size_t(end - start);
    w.writable = writable;
    return w.base + (off - start);
  }

  // Unmaps the calling thread's window and forgets it.
  void ReleaseThisThread() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_ptr<Window> mine;
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < windows_.size(); ++i) {
        if (windows_[i]->owner == me) {
          mine = std::move(windows_[i]);
          windows_.erase(windows_.begin() + std::ptrdiff_t(i));
          break;
        }
      }
    }
    if (mine) Release(*mine);
  }

  // A mapping of its own that lives until ReleaseHeld(row).
  uint8_t* HoldRow(int32_t row, bool writable) {
    uint8_t* p = file.Map(int64_t(row) * rowLen, size_t(rowLen), writable);
    if (!p) {
      failed.store(true, std::memory_order_relaxed);
      return spare->real;
    }
    std::lock_guard lock(mutex_);
    held_.emplace_back(row, p);
    return p;
  }

  void ReleaseHeld(int32_t row) {
    uint8_t* p = nullptr;
    {
      std::lock_guard lock(mutex_);
      for (size_t i = 0; i < held_.size(); ++i) {
        if (held_[i].first == row) {
          p = held_[i].second;
          held_.erase(held_.begin() + std::ptrdiff_t(i));
          break;
        }
      }
    }
    if (p) PlatformTempFile::Unmap(p, size_t(rowLen));
  }

  // Set when a row could not be mapped (the address space is exhausted): the row handed out instead was a
  // spare, so what was written is lost and the image is not whole.
  std::atomic<bool> failed{false};
  // One row reserved with the store, handed out when a mapping fails and the thread has no spare of its own.
  std::unique_ptr<TIEMemBlock> spare;

 private:
  struct Window {
    std::thread::id owner;
    uint8_t* base = nullptr;
    int64_t start = 0;
    size_t len = 0;
    bool writable = false;
    std::unique_ptr<uint8_t[]> spare;  // this thread's own spare row, so threads never share one
  };

  // A failed mapping still gives the caller a row to write (readers never check for null); the failure is
  // recorded so the load fails with a reason instead.
  uint8_t* SpareRow(Window& w) {
    failed.store(true, std::memory_order_relaxed);
    if (!w.spare) w.spare.reset(new (std::nothrow) uint8_t[size_t(rowLen)]);
    return w.spare ? w.spare.get() : spare->real;
  }

  static void Release(Window& w) {
    if (w.base) PlatformTempFile::Unmap(w.base, w.len);
    w.base = nullptr;
  }

  // Only the lookup is shared: a window is used by its own thread alone. A thread that ends without
  // ReleaseScanlines leaves its window behind until the bitmap is freed (or a new thread with its id takes
  // it over).
  Window& ThisThreadsWindow() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    for (auto& w : windows_)
      if (w->owner == me) return *w;
    windows_.push_back(std::make_unique<Window>());
    windows_.back()->owner = me;
    return *windows_.back();
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<std::pair<int32_t, uint8_t*>> held_;
};

int64_t IERowLen(int32_t width, int32_t bitCount, int32_t bitAlignment) {
  if (width < 0 || bitCount < 0 || bitAlignment <= 0 || bitAlignment % 8) return -1;
  const int64_t bits = int64_t(width) * bitCount;
  const int64_t len = ((bits + bitAlignment - 1) / bitAlignment) * (bitAlignment / 8);
  // Row lengths are 32-bit quantities; a width whose row does not fit is refused rather than wrapped.
  if (len > INT32_MAX) return -1;
  return len;
}

int64_t IEDefaultMinFileSize() {
  const int64_t def = IEGlobalSettings().DefMinFileSize;
  if (def >= 0) return def;
  const int64_t total = PlatformTotalPhysicalMemory();
  if (total <= 0) return 33554432;
  return int64_t(double(total) / 1.1);
}

TIEBitmap::TIEBitmap() : minFileSize_(IEDefaultMinFileSize()) {}

TIEBitmap::TIEBitmap(int32_t width, int32_t height, TIEPixelFormat format, double fillValue, int32_t alpha)
    : TIEBitmap() {
  Allocate(width, height, format, fillValue, alpha);
}

TIEBitmap::~TIEBitmap() = default;

// ---- Storage --------------------------------------------------------------------------------------------

void TIEBitmap::ReleaseStorage() {
  if (fileStore_ && fileStore_->failed.load(std::memory_order_relaxed)) storageFailed_ = true;
  scanBase_ = nullptr;
  scanStep_ = 0;
  block_.reset();
  fragments_.clear();
  rowsPerFragment_ = 0;
  fileStore_.reset();
  memory_ = nullptr;
}

void TIEBitmap::ResetGeometry() {
  ReleaseStorage();
  width_ = height_ = bitCount_ = channelCount_ = 0;
  rowLen_ = 0;
  full_ = false;
}

void TIEBitmap::UpdateScanlineCache() {
  if (!memory_ || height_ <= 0) {
    scanBase_ = nullptr;
    scanStep_ = 0;
  } else if (origin_ == ieboBOTTOMLEFT) {
    scanBase_ = memory_ + int64_t(height_ - 1) * rowLen_;
    scanStep_ = -rowLen_;
  } else {
    scanBase_ = memory_;
    scanStep_ = rowLen_;
  }
}

void TIEBitmap::SetOrigin(TIEBitmapOrigin o) {
  origin_ = o;
  UpdateScanlineCache();
  if (alpha_) alpha_->SetOrigin(o);
}

uint8_t* TIEBitmap::ScanlineSlow(int32_t row) {
  if (row < 0 || row >= height_) return nullptr;
  if (origin_ == ieboTOPLEFT) row = height_ - 1 - row;
  if (!fragments_.empty()) {
    return fragments_[size_t(row / rowsPerFragment_)]->real + int64_t(row % rowsPerFragment_) * rowLen_;
  }
  if (fileStore_) return fileStore_->MapRow(row, (access_ & iedWrite) != 0);
  return nullptr;
}

bool TIEBitmap::StorageFailed() const {
  if (storageFailed_ || (fileStore_ && fileStore_->failed.load(std::memory_order_relaxed))) return true;
  return alpha_ && alpha_->StorageFailed();
}

void TIEBitmap::ClearStorageFailure() {
  storageFailed_ = false;
  if (fileStore_) fileStore_->failed.store(false, std::memory_order_relaxed);
  if (alpha_) alpha_->ClearStorageFailure();
}

void TIEBitmap::ReleaseScanlines() {
  if (fileStore_) fileStore_->ReleaseThisThread();
}

uint8_t* TIEBitmap::GetRow(int32_t row) {
  if (!fileStore_) return Scanline(row);
  if (row < 0 || row >= height_) return nullptr;
  const int32_t r = origin_ == ieboTOPLEFT ? height_ - 1 - row : row;
  return fileStore_->HoldRow(r, (access_ & iedWrite) != 0);
}

void TIEBitmap::FreeRow(int32_t row) {
  if (!fileStore_ || row < 0 || row >= height_) return;
  fileStore_->ReleaseHeld(origin_ == ieboTOPLEFT ? height_ - 1 - row : row);
}

bool TIEBitmap::AllocateMemoryBlock(int64_t size) {
  // 128 spare bytes leave room to align the first row to 64 bytes.
  auto blk = TIEMemBlock::Make(size_t(size) + 128, memoryAllocator_, maxBlock_);
  if (!blk) return false;
  memory_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(blk->real) + 63) & ~uintptr_t(63));
  block_ = std::move(blk);
  return true;
}

bool TIEBitmap::AllocateFragments() {
  if (!IEGlobalSettings().AutoFragmentBitmap) return false;
  int64_t count = 4;
  do {
    const int64_t rowsPer = (height_ + count - 1) / count;
    const int64_t fragmentSize = rowLen_ * rowsPer;
    if (fragmentSize < kMinFragmentSize && count > 4) return false;
    const int64_t needed = (height_ + rowsPer - 1) / rowsPer;
    std::vector<std::unique_ptr<TIEMemBlock>> list;
    for (int64_t i = 0; i < needed; ++i) {
      auto b = TIEMemBlock::Make(size_t(fragmentSize), iemaSystem, maxBlock_);
      if (!b) break;
      list.push_back(std::move(b));
    }
    if (int64_t(list.size()) == needed) {
      fragments_ = std::move(list);
      rowsPerFragment_ = int32_t(rowsPer);
      return true;
    }
    count *= 2;
  } while (count < height_);
  return false;
}

std::string TIEBitmap::FileStoreFolder() const {
  return fileStore_ ? fileStore_->file.Folder() : std::string();
}

bool TIEBitmap::AllocateFileStore(int64_t size, std::string& failure) {
  auto fb = std::make_unique<TIEFileBuffer>();
  if (!fb->file.Create(size)) {
    failure = fb->file.Failure();
    return false;
  }
  fb->rowLen = rowLen_;
  // Reserved now: when the address space runs out later, a row can still be handed out.
  fb->spare = TIEMemBlock::Make(size_t(rowLen_), iemaSystem, -1);
  if (!fb->spare) {
    failure = "out of memory";
    return false;
  }
  fileStore_ = std::move(fb);
  return true;
}

bool TIEBitmap::InternalAllocate() {
  if (width_ <= 0 || height_ <= 0 || pixelFormat_ == ieNull || pixelFormat_ > ie32RGB) {
    allocateFailure_ = "the image has no size";
    return false;
  }
  // The one size gate: a header claiming a huge image is refused before any memory or disk is touched.
  const int64_t limit = pixelLimit_ < 0 ? IEGlobalSettings().MaxImagePixels : pixelLimit_;
  if (!FitsPixelLimit(width_, height_, std::max(limit, copyAllowance_))) {
    allocateFailure_ = "the image is too large";
    return false;
  }
  if (location_ == ieTBitmap) {
    switch (pixelFormat_) {
      case ie32f:
        throw EIEException("ie32f pixel format not allowed when IEBitmap.Location=ieTBitmap");
      case ieCMYK:
        throw EIEException("ieCMYK pixel format not allowed when IEBitmap.Location=ieTBitmap");
      case ie48RGB:
        throw EIEException("ieRGB48 pixel format not allowed when IEBitmap.Location=ieTBitmap");
      case ieCIELab:
        throw EIEException("ieCIELab pixel format not allowed when IEBitmap.Location=ieTBitmap");
      case ie16g:
        pixelFormat_ = ie8g;
        break;
      default:
        break;
    }
  }
  bitCount_ = kPixelFormatBitCount[pixelFormat_];
  channelCount_ = kPixelFormatChannels[pixelFormat_];
  rowLen_ = IERowLen(width_, bitCount_, bitAlignment_);
  if (rowLen_ <= 0) return false;
  const int64_t size = rowLen_ * int64_t(height_);  // both factors below 2^31: no overflow
  if (pixelFormat_ == ie8p) {
    palette_.assign(256, TRGB{});
  } else if (location_ == ieTBitmap && pixelFormat_ == ie8g) {
    palette_.resize(256);
    for (int i = 0; i < 256; ++i) palette_[size_t(i)] = TRGB{uint8_t(i), uint8_t(i), uint8_t(i)};
  }

  if (location_ == ieFile && size <= minFileSize_)
    location_ = ieMemory;
  else if (location_ == ieMemory && size > minFileSize_)
    location_ = ieFile;

  std::string storeFailure;
  if (location_ == ieFile && !AllocateFileStore(size, storeFailure)) location_ = ieMemory;
  if (location_ != ieFile) {
    if (!AllocateMemoryBlock(size) && !AllocateFragments()) {
      if (location_ != ieTBitmap && IEGlobalSettings().AutoLocateOnDisk && storeFailure.empty()) {
        location_ = ieFile;
        if (AllocateFileStore(size, storeFailure)) {
          UpdateScanlineCache();
          return true;
        }
      }
      allocateFailure_ = "there is no room for the image (" + std::to_string(size >> 20) + " MB) in memory";
      if (!storeFailure.empty()) allocateFailure_ += " nor in a temporary folder (" + storeFailure + ")";
      return false;
    }
  }
  UpdateScanlineCache();
  return true;
}

bool TIEBitmap::Allocate(int32_t width, int32_t height, TIEPixelFormat format, double fillValue,
                         int32_t alpha) {
  if (!fullReallocate_ && width == width_ && height == height_ && format == pixelFormat_ && fillValue == -1 &&
      alpha == 255 && !IsEmpty()) {
    Changed();
    return true;
  }
  FreeImage(true);
  width_ = width;
  height_ = height;
  pixelFormat_ = format;
  alphaLocation_ = iaAlphaChannel;
  fullReallocate_ = false;
  allocateFailure_.clear();
  bool ok = false;
  try {
    ok = InternalAllocate();
  } catch (const std::bad_alloc&) {
    ok = false;
  } catch (...) {
    ResetGeometry();
    pixelFormat_ = ieNull;
    throw;
  }
  if (!ok) {
    ResetGeometry();
    pixelFormat_ = ieNull;
    palette_.clear();
    if (allocateFailure_.empty()) allocateFailure_ = "there is no room for the image in memory";
    return false;
  }
  if (fillValue == kIEFillWhiteTransparent) {
    Fill(16777215);
    if (TIEBitmap* a = AlphaChannel()) a->Fill(0);
  } else if (fillValue != -1) {
    Fill(fillValue);
  }
  if (alpha < 255) {
    if (TIEBitmap* a = AlphaChannel()) a->Fill(std::clamp(alpha, 0, 255));
  }
  Changed();
  return true;
}

bool TIEBitmap::AllocateCopy(int32_t width, int32_t height, TIEPixelFormat format, double fillValue) {
  copyAllowance_ = int64_t(width) * int64_t(height);
  bool ok = false;
  try {
    ok = Allocate(width, height, format, fillValue);
  } catch (...) {
    copyAllowance_ = 0;
    throw;
  }
  copyAllowance_ = 0;
  return ok;
}

bool TIEBitmap::AllocateRGB(int32_t width, int32_t height, TColor fillColor, int32_t alpha) {
  return Allocate(width, height, ie24RGB, double(fillColor & 0xFFFFFF), alpha);
}

void TIEBitmap::FreeImage(bool freeAlpha) {
  ResetGeometry();
  if (freeAlpha) alpha_.reset();
  palette_.clear();
  ColorProfile.reset();
}

void TIEBitmap::Clear() {
  FreeImage(true);
}

namespace {

// Copies a w x h block between two bitmaps of the same pixel format.
void CopyPixels(TIEBitmap& src, int32_t sx, int32_t sy, TIEBitmap& dst, int32_t dx, int32_t dy, int32_t w,
                int32_t h) {
  if (w <= 0 || h <= 0 || src.PixelFormat() != dst.PixelFormat()) return;
  const int32_t bits = src.BitCount();
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src.Scanline(sy + y);
    uint8_t* d = dst.Scanline(dy + y);
    if (!s || !d) continue;
    if (bits >= 8) {
      const size_t bpp = size_t(bits / 8);
      if (d != s) std::memmove(d + size_t(dx) * bpp, s + size_t(sx) * bpp, size_t(w) * bpp);
    } else if (sx % 8 == 0 && dx % 8 == 0 && w % 8 == 0) {
      std::memmove(d + dx / 8, s + sx / 8, size_t(w / 8));
    } else {
      for (int32_t x = 0; x < w; ++x) {
        const int32_t si = sx + x, di = dx + x;
        const bool on = s[si >> 3] & (0x80 >> (si & 7));
        if (on)
          d[di >> 3] |= uint8_t(0x80 >> (di & 7));
        else
          d[di >> 3] &= uint8_t(~(0x80 >> (di & 7)));
      }
    }
  }
}

// Copies whole rows (the shorter row length) between bitmaps of the same size and format.
void CopyRows(TIEBitmap& src, TIEBitmap& dst) {
  const int32_t rows = std::min(src.Height(), dst.Height());
  const size_t len = size_t(std::min(src.RowLen(), dst.RowLen()));
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* s = src.Scanline(r);
    uint8_t* d = dst.Scanline(r);
    if (s && d) std::memcpy(d, s, len);
  }
}

}  // namespace

// ---- Geometry -------------------------------------------------------------------------------------------

void TIEBitmap::SetWidth(int32_t w) {
  if (w < 0) throw EIEException("Invalid size");
  if (w == width_) return;
  Resize(w, height_, ievTop, iehLeft, 255, -1);
}

void TIEBitmap::SetHeight(int32_t h) {
  if (h < 0) throw EIEException("Invalid size");
  if (h == height_) return;
  Resize(width_, h, ievTop, iehLeft, 255, -1);
}

// A background value of -1 leaves the new area as allocated (the Width/Height setters).
void TIEBitmap::Resize(int32_t newWidth, int32_t newHeight, TIEVertAlign vertAlign, TIEHorizAlign horizAlign,
                       int32_t fillAlpha, double backgroundValue) {
  if (newWidth < 0 || newHeight < 0) throw EIEException("Invalid size");
  if (newWidth == width_ && newHeight == height_) return;
  if (newWidth == 0 || newHeight == 0) {
    const TIEPixelFormat f = pixelFormat_;
    FreeImage(true);
    pixelFormat_ = f;
    Changed();
    return;
  }
  const bool rgba = AlphaLocation() == iaRGBA;
  if (rgba) SetAlphaLocation(iaAlphaChannel);
  TIEBitmap tmp;
  TIEBitmapPixels::Take(*this, tmp);
  const TIEPixelFormat f = tmp.pixelFormat_ == ieNull ? ie24RGB : tmp.pixelFormat_;
  fullReallocate_ = true;
  if (!Allocate(newWidth, newHeight, f)) {
    TIEBitmapPixels::Swap(*this, tmp);
    return;
  }
  if (pixelFormat_ != f) {
    // The platform location lowered the format; nothing sensible to copy into.
    Changed();
    return;
  }
  tmp.CopyPaletteTo(*this);
  if (pixelFormat_ == ie8p && palette_.size() < 256) palette_.resize(256);
  const int32_t ow = tmp.width_, oh = tmp.height_;
  auto offset = [](int32_t total, int32_t old, int align) {
    return align == 0 ? 0 : align == 1 ? (total - old) / 2 : total - old;
  };
  const int32_t dx = offset(newWidth, ow, horizAlign == iehLeft ? 0 : horizAlign == iehCenter ? 1 : 2);
  const int32_t dy = offset(newHeight, oh, vertAlign == ievTop ? 0 : vertAlign == ievCenter ? 1 : 2);
  const int32_t sx = std::max(0, -dx), sy = std::max(0, -dy);
  const int32_t tx = std::max(0, dx), ty = std::max(0, dy);
  const int32_t cw = std::min(ow - sx, newWidth - tx), ch = std::min(oh - sy, newHeight - ty);
  const bool grows = newWidth > ow || newHeight > oh;
  if (grows && backgroundValue != -1) Fill(backgroundValue);
  CopyPixels(tmp, sx, sy, *this, tx, ty, cw, ch);
  if (tmp.alpha_ || (grows && fillAlpha < 255)) {
    TIEBitmap* a = AlphaChannel();
    if (a && !a->IsEmpty()) {
      a->Fill(grows ? std::clamp(fillAlpha, 0, 255) : 255);
      if (tmp.alpha_) {
        CopyPixels(*tmp.alpha_, sx, sy, *a, tx, ty, cw, ch);
      } else {
        for (int32_t y = 0; y < ch; ++y)
          if (uint8_t* r = a->Scanline(ty + y)) std::memset(r + tx, 255, size_t(std::max(cw, 0)));
      }
      a->SyncFull();
    }
  }
  if (rgba) SetAlphaLocation(iaRGBA);
  Changed();
}

void TIEBitmap::MoveStorage(TIELocation loc, int32_t alignment) {
  if (IsEmpty()) {
    location_ = loc;
    bitAlignment_ = alignment;
    return;
  }
  TIEBitmap tmp;
  TIEBitmapPixels::Take(*this, tmp);
  const TIELocation oldLoc = location_;
  const int32_t oldAlign = bitAlignment_;
  location_ = loc;
  bitAlignment_ = alignment;
  fullReallocate_ = true;
  bool ok = false;
  try {
    ok = Allocate(tmp.width_, tmp.height_, tmp.pixelFormat_);
  } catch (const EIEException&) {
    TIEBitmapPixels::Swap(*this, tmp);
    location_ = oldLoc;
    bitAlignment_ = oldAlign;
    throw;
  }
  if (!ok) {
    TIEBitmapPixels::Swap(*this, tmp);
    location_ = oldLoc;
    bitAlignment_ = oldAlign;
    return;
  }
  if (pixelFormat_ != tmp.pixelFormat_)
    ConvertFrom(tmp);
  else
    CopyRows(tmp, *this);
  if (!tmp.palette_.empty()) {
    palette_ = tmp.palette_;
    paletteUsed_ = tmp.paletteUsed_;
  }
  alpha_ = std::move(tmp.alpha_);
  if (tmp.alphaLocation_ == iaRGBA && pixelFormat_ == ie32RGB) alphaLocation_ = iaRGBA;
  full_ = tmp.full_;
  Changed();
}

void TIEBitmap::SetLocation(TIELocation loc) {
  if (loc == location_) return;
  MoveStorage(loc, bitAlignment_);
}

void TIEBitmap::SetBitAlignment(int32_t a) {
  if (a == bitAlignment_) return;
  if (a <= 0 || a % 8) throw EIEException("Invalid bit alignment");
  MoveStorage(location_, a);
}

// ---- Palette --------------------------------------------------------------------------------------------

TRGB TIEBitmap::Palette(int32_t index) const {
  if (index < 0 || index >= int32_t(palette_.size())) return TRGB{};
  return palette_[size_t(index)];
}

void TIEBitmap::SetPalette(int32_t index, TRGB color) {
  if (index < 0 || index >= int32_t(palette_.size())) return;
  palette_[size_t(index)] = color;
}

void TIEBitmap::CopyPaletteTo(TIEBitmap& dest) const {
  if (&dest == this) return;
  dest.palette_.clear();
  dest.paletteUsed_ = 256;
  if (!palette_.empty()) {
    dest.palette_ = palette_;
    dest.paletteUsed_ = paletteUsed_;
  }
}

bool TIEBitmap::IsPaletteNull() const {
  return std::all_of(palette_.begin(), palette_.end(), [](TRGB c) { return c == TRGB{}; });
}

// ---- Alpha channel --------------------------------------------------------------------------------------

void TIEBitmap::SetPixelLimit(int64_t pixels) {
  pixelLimit_ = pixels;
  if (alpha_) alpha_->pixelLimit_ = pixels;
}

std::unique_ptr<TIEBitmap> TIEBitmap::NewAlphaChannel() const {
  auto a = std::make_unique<TIEBitmap>();
  a->isAlpha_ = true;
  a->origin_ = origin_;
  a->location_ = location_ == ieTBitmap ? ieMemory : location_;
  a->minFileSize_ = minFileSize_;
  a->pixelLimit_ = pixelLimit_;
  a->memoryAllocator_ = memoryAllocator_;
  return a;
}

TIEBitmap* TIEBitmap::AlphaChannel() {
  if (isAlpha_) return nullptr;
  // The separate channel is the one source of truth while it is in use.
  if (AlphaLocation() == iaRGBA) SetAlphaLocation(iaAlphaChannel);
  if (!alpha_) {
    auto a = NewAlphaChannel();
    if (width_ > 0 && height_ > 0) a->AllocateCopy(width_, height_, ie8g, 255);
    a->full_ = true;
    alpha_ = std::move(a);
  }
  return alpha_.get();
}

bool TIEBitmap::HasAlphaChannel(bool validate) {
  if (AlphaLocation() == iaRGBA) return true;
  if (validate && alpha_ && alpha_->SyncFull()) alpha_.reset();
  return alpha_ != nullptr;
}

void TIEBitmap::RemoveAlphaChannel(bool merge, TColor backgroundColor) {
  if (isAlpha_) return;
  const bool rgba = AlphaLocation() == iaRGBA;
  if (!alpha_ && !rgba) return;
  if (merge) MergeAlpha(backgroundColor);
  if (AlphaLocation() == iaRGBA) {
    for (int32_t y = 0; y < height_; ++y) {
      uint8_t* p = Scanline(y);
      if (p)
        for (int32_t x = 0; x < width_; ++x) p[4 * x + 3] = 255;
    }
    alphaLocation_ = iaAlphaChannel;
  }
  alpha_.reset();
  Changed();
}

// Composites the image over the background colour by its alpha.
void TIEBitmap::MergeAlpha(TColor background) {
  if (IsEmpty()) return;
  if (AlphaLocation() != iaRGBA && alpha_ && alpha_->pixelFormat_ != ie8g)
    throw EIEException("Invalid Alpha channel");
  switch (pixelFormat_) {
    case ie8g:
    case ie16g:
    case ie24RGB:
    case ie32RGB:
    case ie48RGB:
      break;
    default:
      SetPixelFormat(ie24RGB);  // palette, bilevel, float and ink formats cannot blend in place
  }
  const TRGB bg = TColor2TRGB(background);
  const auto& g = IEGlobalSettings();
  const int bgGray = (bg.r * g.RedToGrayCoef + bg.g * g.GreenToGrayCoef + bg.b * g.BlueToGrayCoef) / 100;
  const bool rgba = AlphaLocation() == iaRGBA;
  auto blend = [](int c, int b, int a) { return (c * a + b * (255 - a) + 127) / 255; };
  std::vector<uint8_t> alphaRow(static_cast<size_t>(width_));
  for (int32_t y = 0; y < height_; ++y) {
    if (!rgba) {
      const uint8_t* a = alpha_->Scanline(y);
      if (!a) continue;
      std::memcpy(alphaRow.data(), a, alphaRow.size());
    }
    uint8_t* p = Scanline(y);
    if (!p) continue;
    for (int32_t x = 0; x < width_; ++x) {
      switch (pixelFormat_) {
        case ie8g:
          p[x] = uint8_t(blend(p[x], bgGray, alphaRow[size_t(x)]));
          break;
        case ie16g: {
          uint16_t v;
          std::memcpy(&v, p + 2 * x, 2);
          const int a = alphaRow[size_t(x)];
          v = uint16_t((int64_t(v) * a + int64_t(bgGray) * 257 * (255 - a) + 127) / 255);
          std::memcpy(p + 2 * x, &v, 2);
          break;
        }
        case ie24RGB: {
          const int a = alphaRow[size_t(x)];
          p[3 * x] = uint8_t(blend(p[3 * x], bg.b, a));
          p[3 * x + 1] = uint8_t(blend(p[3 * x + 1], bg.g, a));
          p[3 * x + 2] = uint8_t(blend(p[3 * x + 2], bg.r, a));
          break;
        }
        case ie32RGB: {
          const int a = rgba ? p[4 * x + 3] : alphaRow[size_t(x)];
          p[4 * x] = uint8_t(blend(p[4 * x], bg.b, a));
          p[4 * x + 1] = uint8_t(blend(p[4 * x + 1], bg.g, a));
          p[4 * x + 2] = uint8_t(blend(p[4 * x + 2], bg.r, a));
          break;
        }
        case ie48RGB: {
          uint16_t w[3];
          std::memcpy(w, p + 6 * x, 6);
          const int a = alphaRow[size_t(x)];
          const int b16[3] = {bg.r * 257, bg.g * 257, bg.b * 257};
          for (int i = 0; i < 3; ++i)
            w[i] = uint16_t((int64_t(w[i]) * a + int64_t(b16[i]) * (255 - a) + 127) / 255);
          std::memcpy(p + 6 * x, w, 6);
          break;
        }
        default:
          break;
      }
    }
  }
}

void TIEBitmap::SetAlphaLocation(TIEAlphaLocation loc) {
  // The alpha bytes of a pixel exist only in ie32RGB; any other format keeps the separate channel.
  if (pixelFormat_ != ie32RGB || isAlpha_) {
    alphaLocation_ = iaAlphaChannel;
    return;
  }
  if (loc == alphaLocation_) return;
  if (loc == iaRGBA) {
    for (int32_t y = 0; y < height_; ++y) {
      const uint8_t* a = alpha_ ? alpha_->Scanline(y) : nullptr;
      uint8_t* p = Scanline(y);
      if (!p) continue;
      for (int32_t x = 0; x < width_; ++x) p[4 * x + 3] = a ? a[x] : 255;
    }
    alpha_.reset();
    alphaLocation_ = iaRGBA;
  } else {
    alphaLocation_ = iaAlphaChannel;
    TIEBitmap* a = AlphaChannel();
    if (!a || a->IsEmpty()) return;
    for (int32_t y = 0; y < height_; ++y) {
      const uint8_t* p = Scanline(y);
      uint8_t* d = a->Scanline(y);
      if (!p || !d) continue;
      for (int32_t x = 0; x < width_; ++x) d[x] = p[4 * x + 3];
    }
    a->SyncFull();
  }
}

uint8_t TIEBitmap::Alpha(int32_t x, int32_t y) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 255;
  if (AlphaLocation() == iaRGBA) return Scanline(y)[4 * x + 3];
  if (!alpha_ || alpha_->IsEmpty()) return 255;
  return alpha_->Scanline(y)[x];
}

void TIEBitmap::SetAlpha(int32_t x, int32_t y, uint8_t v) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  if (AlphaLocation() == iaRGBA) {
    Scanline(y)[4 * x + 3] = v;
    return;
  }
  TIEBitmap* a = AlphaChannel();
  if (!a || a->IsEmpty()) return;
  a->Scanline(y)[x] = v;
  if (v != 255) a->full_ = false;
}

bool TIEBitmap::SyncFull() {
  bool full = !IsEmpty() && pixelFormat_ != ieCIELab && pixelFormat_ != ie8p;
  for (int32_t y = 0; full && y < height_; ++y) {
    const uint8_t* r = Scanline(y);
    if (!r) {
      full = false;
      break;
    }
    if (pixelFormat_ == ie32f) {
      for (int32_t x = 0; x < width_ && full; ++x) {
        float f;
        std::memcpy(&f, r + 4 * x, 4);
        full = f >= 1.0f;
      }
      continue;
    }
    const size_t whole = size_t(int64_t(width_) * bitCount_ / 8);
    for (size_t i = 0; i < whole; ++i)
      if (r[i] != 255) {
        full = false;
        break;
      }
    const int rest = int((int64_t(width_) * bitCount_) % 8);
    if (full && rest) {
      const uint8_t mask = uint8_t(0xFF << (8 - rest));
      full = (r[whole] & mask) == mask;
    }
  }
  full_ = full;
  return full_;
}

void TIEBitmap::CopyFromTIEMask(const TIEMask* mask) {
  if (isAlpha_) return;
  TIEBitmap* a = AlphaChannel();
  if (!a) return;
  if (!mask || mask->IsEmpty()) {
    if (!a->IsEmpty()) a->Fill(255);
    a->full_ = true;
    return;
  }
  // The channel always matches the image; a mask of another size is clipped or padded with opaque.
  const int32_t w = IsEmpty() ? mask->Width() : width_;
  const int32_t h = IsEmpty() ? mask->Height() : height_;
  a->fullReallocate_ = true;
  if (!a->Allocate(w, h, ie8g)) return;
  const int32_t mw = std::min(w, mask->Width());
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* d = a->Scanline(y);
    if (!d) continue;
    if (y >= mask->Height()) {
      std::memset(d, 255, size_t(w));
      continue;
    }
    const uint8_t* s = mask->Scanline(y);
    if (mask->BitsPerPixel() == 8) {
      std::memcpy(d, s, size_t(mw));
    } else {
      for (int32_t x = 0; x < mw; ++x) d[x] = (s[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
    }
    if (mw < w) std::memset(d + mw, 255, size_t(w - mw));
  }
  if (w == mask->Width() && h == mask->Height())
    a->full_ = mask->Full();
  else
    a->SyncFull();
}

void TIEBitmap::TakeFromTIEMask(TIEMask& mask) {
  if (isAlpha_) return;
  std::unique_ptr<TIEBitmap> a = alpha_ ? std::move(alpha_) : NewAlphaChannel();
  const int64_t size = mask.RowLen() * int64_t(mask.Height());
  // The mask's rows are the channel's rows as Allocate would lay them out (bottom-up, 32-bit aligned, in
  // memory below the file-store threshold); anything else is copied.
  const bool adopt = !IsEmpty() && AlphaLocation() == iaAlphaChannel && mask.BitsPerPixel() == 8 &&
                     mask.Width() == width_ && mask.Height() == height_ && a->origin_ == ieboBOTTOMLEFT &&
                     mask.RowLen() == IERowLen(width_, 8, a->bitAlignment_) && a->location_ != ieTBitmap &&
                     size <= a->minFileSize_;
  if (!adopt) {
    alpha_ = std::move(a);
    CopyFromTIEMask(&mask);
    mask.Free();
    return;
  }
  const bool full = mask.Full();
  a->FreeImage(true);
  auto blk = std::make_unique<TIEMemBlock>();
  blk->real = mask.ReleaseRows().release();
  blk->size = size_t(size);
  blk->pages = false;  // calloc'd: std::free releases it
  a->memory_ = blk->real;
  a->block_ = std::move(blk);
  a->width_ = width_;
  a->height_ = height_;
  a->pixelFormat_ = ie8g;
  a->bitCount_ = kPixelFormatBitCount[ie8g];
  a->channelCount_ = kPixelFormatChannels[ie8g];
  a->rowLen_ = IERowLen(width_, 8, a->bitAlignment_);
  a->alphaLocation_ = iaAlphaChannel;
  if (a->location_ == ieFile) a->location_ = ieMemory;  // as Allocate places a block this size
  a->fullReallocate_ = false;
  a->allocateFailure_.clear();
  a->full_ = full;
  a->UpdateScanlineCache();
  a->Changed();
  alpha_ = std::move(a);
}

// ---- Fill -----------------------------------------------------------------------------------------------

namespace {
int64_t DoubleToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return int64_t(v);
}
}  // namespace

void TIEBitmap::Fill(double value) {
  if (IsEmpty()) return;
  const size_t len = size_t(rowLen_);
  std::vector<uint8_t> pattern(len, 0);
  const int64_t iv = DoubleToInt(value);
  const TColor color = TColor(uint64_t(iv) & 0xFFFFFF);
  const TRGB c = TColor2TRGB(color);
  bool full = false;
  switch (pixelFormat_) {
    case ie1g:
      std::memset(pattern.data(), value == 0 ? 0 : 0xFF, len);
      full = value != 0;
      break;
    case ie8p:
    case ie8g:
      std::memset(pattern.data(), uint8_t(iv), PixelBytes(width_, 8));
      full = uint8_t(iv) == 255;
      break;
    case ie16g: {
      const uint16_t w = uint16_t(iv);
      for (int32_t x = 0; x < width_; ++x) std::memcpy(pattern.data() + 2 * x, &w, 2);
      full = w == 65535;
      break;
    }
    case ie32f: {
      const float f = float(value);
      for (int32_t x = 0; x < width_; ++x) std::memcpy(pattern.data() + 4 * x, &f, 4);
      full = f >= 1.0f;
      break;
    }
    case ie24RGB:
      for (int32_t x = 0; x < width_; ++x) std::memcpy(pattern.data() + 3 * x, &c, 3);
      full = color == 0xFFFFFF;
      break;
    case ie32RGB: {
      const TRGBA q{c.b, c.g, c.r, 255};
      for (int32_t x = 0; x < width_; ++x) std::memcpy(pattern.data() + 4 * x, &q, 4);
      full = color == 0xFFFFFF;
      break;
    }
    case ieCMYK: {
      uint8_t k[4];
      IEBGRToCMYKRow(&c.b, k, 1);
      for (int32_t x = 0; x < width_; ++x) std::memcpy(pattern.data() + 4 * x, k, 4);
      full = color == 0xFFFFFF;
      break;
    }
    case ie48RGB: {
      const TRGB48 q{uint16_t(c.r * 257), uint16_t(c.g * 257), uint16_t(c.b * 257)};
      for (int32_t x = 0; x < width_; ++x) std::memcpy(pattern.data() + 6 * x, &q, 6);
      full = color == 0xFFFFFF;
      break;
    }
    case ieCIELab: {
      uint8_t l[3];
      IEBGRToLabRow(&c.b, l, 1);
      for (int32_t x = 0; x < width_; ++x) std::memcpy(pattern.data() + 3 * x, l, 3);
      full = color == 0xFFFFFF;
      break;
    }
    default:
      return;
  }
  for (int32_t y = 0; y < height_; ++y) {
    uint8_t* d = Scanline(y);
    if (d) std::memcpy(d, pattern.data(), len);
  }
  full_ = full;
  Changed();
}

// ---- Typed pixel access ---------------------------------------------------------------------------------

bool TIEBitmap::Pixels_ie1g(int32_t x, int32_t y) const {
  return Scanline(y)[x >> 3] & (0x80 >> (x & 7));
}
uint8_t TIEBitmap::Pixels_ie8(int32_t x, int32_t y) const {
  return Scanline(y)[x];
}
uint16_t TIEBitmap::Pixels_ie16g(int32_t x, int32_t y) const {
  uint16_t v;
  std::memcpy(&v, Scanline(y) + 2 * x, 2);
  return v;
}
TRGB TIEBitmap::Pixels_ie24RGB(int32_t x, int32_t y) const {
  TRGB c;
  std::memcpy(&c, Scanline(y) + 3 * x, 3);
  return c;
}
TRGBA TIEBitmap::Pixels_ie32RGB(int32_t x, int32_t y) const {
  TRGBA c;
  std::memcpy(&c, Scanline(y) + 4 * x, 4);
  return c;
}
float TIEBitmap::Pixels_ie32f(int32_t x, int32_t y) const {
  float v;
  std::memcpy(&v, Scanline(y) + 4 * x, 4);
  return v;
}
TCMYK TIEBitmap::Pixels_ieCMYK(int32_t x, int32_t y) const {
  TCMYK c;
  std::memcpy(&c, Scanline(y) + 4 * x, 4);
  return c;
}
TCIELab TIEBitmap::Pixels_ieCIELab(int32_t x, int32_t y) const {
  TCIELab c;
  std::memcpy(&c, Scanline(y) + 3 * x, 3);
  return c;
}
TRGB48 TIEBitmap::Pixels_ie48RGB(int32_t x, int32_t y) const {
  TRGB48 c;
  std::memcpy(&c, Scanline(y) + 6 * x, 6);
  return c;
}
TRGB* TIEBitmap::PPixels_ie24RGB(int32_t x, int32_t y) {
  return reinterpret_cast<TRGB*>(Scanline(y) + 3 * x);
}
TRGBA* TIEBitmap::PPixels_ie32RGB(int32_t x, int32_t y) {
  return reinterpret_cast<TRGBA*>(Scanline(y) + 4 * x);
}
TRGB48* TIEBitmap::PPixels_ie48RGB(int32_t x, int32_t y) {
  return reinterpret_cast<TRGB48*>(Scanline(y) + 6 * x);
}

// ---- Format checks and copies ---------------------------------------------------------------------------

bool TIEBitmap::CheckFormat(TIEPixelFormats allowed, bool autoConvert) {
  if (allowed.Empty() || allowed.Contains(pixelFormat_)) return true;
  if (!autoConvert || pixelFormat_ == ieNull) return false;
  // Preferred targets per format: first the ones that lose nothing, then the closest.
  static const std::vector<TIEPixelFormat> kPreference[11] = {
      {},
      {ie8g, ie8p, ie24RGB, ie16g, ie32RGB, ie48RGB, ie32f},           // ie1g
      {ie24RGB, ie32RGB, ie48RGB, ie8g, ie16g, ie32f, ie1g},           // ie8p
      {ie16g, ie32f, ie24RGB, ie8p, ie32RGB, ie48RGB, ie1g},           // ie8g
      {ie32f, ie48RGB, ie8g, ie24RGB, ie32RGB, ie8p, ie1g},            // ie16g
      {ie32RGB, ie48RGB, ie8p, ieCMYK, ieCIELab, ie8g, ie16g, ie1g},   // ie24RGB
      {ie16g, ie48RGB, ie8g, ie24RGB, ie32RGB, ie8p, ie1g},            // ie32f
      {ie24RGB, ie32RGB, ie48RGB, ieCIELab, ie8p, ie8g, ie16g, ie1g},  // ieCMYK
      {ie24RGB, ie32RGB, ieCMYK, ieCIELab, ie8p, ie16g, ie8g, ie1g},   // ie48RGB
      {ie24RGB, ie32RGB, ie48RGB, ieCMYK, ie8p, ie8g, ie16g, ie1g},    // ieCIELab
      {ie24RGB, ie48RGB, ieCMYK, ieCIELab, ie8p, ie8g, ie16g, ie1g},   // ie32RGB
  };
  for (TIEPixelFormat f : kPreference[pixelFormat_]) {
    if (allowed.Contains(f)) {
      SetPixelFormat(f);
      return false;
    }
  }
  for (int f = ie32RGB; f > ieNull; --f) {
    if (allowed.Contains(TIEPixelFormat(f))) {
      SetPixelFormat(TIEPixelFormat(f));
      break;
    }
  }
  return false;
}

void TIEBitmap::AssignImage(const TIEBitmap& source) {
  if (&source == this) return;
  auto& src = const_cast<TIEBitmap&>(source);  // reading file-backed rows moves the source's mapping
  fullReallocate_ = true;
  if (source.IsEmpty()) {
    FreeImage(true);
    pixelFormat_ = source.pixelFormat_;
    Changed();
    return;
  }
  if (!AllocateCopy(source.width_, source.height_, source.pixelFormat_)) return;
  if (pixelFormat_ != source.pixelFormat_)
    ConvertFrom(src);
  else
    CopyRows(src, *this);
  source.CopyPaletteTo(*this);
  if (pixelFormat_ == ie8p && palette_.size() < 256) palette_.resize(256);
  alpha_.reset();
  if (source.alpha_ && !isAlpha_) {
    if (TIEBitmap* a = AlphaChannel()) {
      a->AssignImage(*source.alpha_);
      a->full_ = source.alpha_->full_;
    }
  }
  if (source.AlphaLocation() == iaRGBA && pixelFormat_ == ie32RGB) alphaLocation_ = iaRGBA;
  full_ = source.full_;
  if (source.StorageFailed()) storageFailed_ = true;  // a copy of lost pixels is not whole either
  Changed();
}

void TIEBitmap::TakeImage(TIEBitmap& source) {
  if (&source == this) return;
  // Only a contiguous memory block laid out as this bitmap would lay it out can change hands; anything
  // else (file store, fragments, another origin or alignment, a platform bitmap) is copied.
  auto inMemory = [](const TIEBitmap& b) { return b.block_ && b.fragments_.empty() && !b.fileStore_; };
  const bool movable = isAlpha_ == source.isAlpha_ && inMemory(source) && location_ != ieTBitmap &&
                       source.origin_ == origin_ && source.bitAlignment_ == bitAlignment_ &&
                       source.rowLen_ * int64_t(source.height_) <= minFileSize_ &&
                       (!source.alpha_ || (inMemory(*source.alpha_) && source.alpha_->origin_ == origin_));
  if (!movable) {
    AssignImage(source);
    source.FreeImage(true);
    return;
  }
  const int32_t used = paletteUsed_;
  const TIELocation sourceLocation = source.location_;
  const TIEAlphaLocation alphaLocation = alphaLocation_;
  const bool failed = source.StorageFailed() || StorageFailed();
  TIEBitmapPixels::Swap(*this, source);
  storageFailed_ = failed;
  paletteUsed_ = used;
  if (pixelFormat_ == ie8p && palette_.size() < 256) palette_.resize(256);
  // AssignImage keeps this bitmap's alpha location unless the source's alpha lives in its pixels.
  if (!(alphaLocation_ == iaRGBA && pixelFormat_ == ie32RGB)) alphaLocation_ = alphaLocation;
  source.FreeImage(true);
  source.location_ = sourceLocation;
  fullReallocate_ = true;
  Changed();
}

void TIEBitmap::Assign(const TIEBitmap& source) {
  if (&source == this) return;
  AssignImage(source);
  Filename = source.Filename;
  FileType = source.FileType;
  blackValue_ = source.blackValue_;
  whiteValue_ = source.whiteValue_;
  ditherMethod_ = source.ditherMethod_;
  paletteUsed_ = source.paletteUsed_;
  if (source.ColorProfile) {
    ColorProfile = std::make_shared<TIEICC>();
    ColorProfile->Assign(*source.ColorProfile);
  } else {
    ColorProfile.reset();
  }
  if (source.ioParams_) IOParams().Assign(*source.ioParams_);
}

void TIEBitmap::AssignRect(const TIEBitmap& source, int32_t x, int32_t y, int32_t w, int32_t h) {
  if (&source == this) {
    TIEBitmap copy;
    copy.AssignImage(source);
    AssignRect(copy, x, y, w, h);
    return;
  }
  auto& src = const_cast<TIEBitmap&>(source);
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(x) + w, source.width_);
  const int64_t y1 = std::min<int64_t>(int64_t(y) + h, source.height_);
  fullReallocate_ = true;
  if (source.IsEmpty() || x1 <= x0 || y1 <= y0) {
    FreeImage(true);
    Changed();
    return;
  }
  const int32_t cw = int32_t(x1 - x0), ch = int32_t(y1 - y0);
  if (!AllocateCopy(cw, ch, source.pixelFormat_)) return;
  if (pixelFormat_ != source.pixelFormat_) return;  // a platform bitmap cannot hold the source format
  CopyPixels(src, int32_t(x0), int32_t(y0), *this, 0, 0, cw, ch);
  source.CopyPaletteTo(*this);
  if (pixelFormat_ == ie8p && palette_.size() < 256) palette_.resize(256);
  if (source.alpha_ && !source.alpha_->IsEmpty()) {
    if (TIEBitmap* a = AlphaChannel()) {
      CopyPixels(*source.alpha_, int32_t(x0), int32_t(y0), *a, 0, 0, cw, ch);
      a->SyncFull();
    }
  }
  if (source.AlphaLocation() == iaRGBA && pixelFormat_ == ie32RGB) alphaLocation_ = iaRGBA;
  if (source.StorageFailed()) storageFailed_ = true;
  Changed();
}

void TIEBitmap::Changed() {
  modified_ = true;
  if (OnChanged) OnChanged(*this);
}

TIOParams& TIEBitmap::IOParams() {
  if (!ioParams_) ioParams_ = std::make_unique<TIOParams>(this);
  return *ioParams_;
}

}  // namespace lightbox
