// TIEBitmap: the in-memory raster every reader decodes into.
//
// Rows are reached through Scanline (row 0 = top). The contiguous block is stored bottom-up. Rows of a
// file-backed bitmap are mapped a window at a time: a Scanline pointer stays valid until the next Scanline
// call on the same bitmap from the same thread. Threads that write disjoint rows of one file-backed bitmap
// may do so at once, each through its own window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/ie_types.h"
#include "image/iemask.h"

namespace lightbox {

class TIOParams;
class TIEICC;

enum TIELocation : uint8_t { ieMemory = 0, ieFile = 1, ieTBitmap = 2 };
enum TIEAlphaLocation : uint8_t { iaAlphaChannel = 0, iaRGBA = 1 };
enum TIEMemoryAllocator : uint8_t { iemaVCL = 0, iemaSystem = 1, iemaAuto = 2 };
enum TIEBitmapOrigin : uint8_t { ieboBOTTOMLEFT = 0, ieboTOPLEFT = 1 };
enum TIEDitherMethod : uint8_t { ieOrdered = 0, ieThreshold = 1, ieDithering = 2 };
// Access requested when a file-backed row is mapped (bit set of iedRead, iedWrite).
enum TIEDataAccessItem : uint8_t { iedRead = 1, iedWrite = 2 };
using TIEDataAccess = uint8_t;

enum TIEVertAlign : uint8_t { ievTop, ievCenter, ievBottom };
enum TIEHorizAlign : uint8_t { iehLeft, iehCenter, iehRight };

// FillValue that makes Allocate fill white with a fully transparent alpha channel.
constexpr double kIEFillWhiteTransparent = 536870911.0;

// Most threads worth writing one file-backed bitmap at once: beyond it they contend for the file's page cache
// and the decode gets slower again (measured by bench/tiff_huge.sh).
constexpr int32_t kIEFileStoreMaxThreads = 8;

class TIEFileBuffer;  // temporary-file store (mmap of an unlinked temp file)
struct TIEMemBlock;   // one allocated block, released through the allocator that made it

class TIEBitmap {
 public:
  TIEBitmap();
  TIEBitmap(int32_t width, int32_t height, TIEPixelFormat format, double fillValue = -1, int32_t alpha = 255);
  ~TIEBitmap();
  TIEBitmap(const TIEBitmap&) = delete;
  TIEBitmap& operator=(const TIEBitmap&) = delete;

  // Allocation. Readers call Allocate(w, h, format, -1, 255). False (and an empty bitmap) when the size is
  // not positive, the format is ieNull, the image is over the pixel limit, or no storage can be had.
  bool Allocate(int32_t width, int32_t height, TIEPixelFormat format, double fillValue = -1,
                int32_t alpha = 255);
  // ie24RGB filled with a colour.
  bool AllocateRGB(int32_t width, int32_t height, TColor fillColor, int32_t alpha = 255);
  void FreeImage(bool freeAlpha);
  void Clear();
  bool IsEmpty() const { return width_ == 0 || height_ == 0 || rowLen_ == 0 || bitCount_ == 0; }

  // Geometry.
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  void SetWidth(int32_t w);
  void SetHeight(int32_t h);
  int32_t BitCount() const { return bitCount_; }
  int32_t ChannelCount() const { return channelCount_; }
  int64_t RowLen() const { return rowLen_; }
  TIEPixelFormat PixelFormat() const { return pixelFormat_; }
  // Converts the pixels to the new format (the alpha channel is carried over unchanged).
  void SetPixelFormat(TIEPixelFormat f);
  // New canvas size; the old pixels are placed by the alignment and the new area is filled with
  // backgroundValue (as Fill takes it; -1 leaves it as allocated) and, in the alpha channel, fillAlpha.
  void Resize(int32_t newWidth, int32_t newHeight, TIEVertAlign vertAlign = ievTop,
              TIEHorizAlign horizAlign = iehLeft, int32_t fillAlpha = 255, double backgroundValue = 0);

  // Row access. Contiguous storage answers inline; fragments and the file store take the slow path.
  uint8_t* Scanline(int32_t row) {
    if (scanBase_) [[likely]]
      return scanBase_ + int64_t(row) * scanStep_;
    return ScanlineSlow(row);
  }
  const uint8_t* Scanline(int32_t row) const { return const_cast<TIEBitmap*>(this)->Scanline(row); }
  uint8_t* GetRow(int32_t row);
  void FreeRow(int32_t row);
  // Unmaps the file-store rows the calling thread's Scanline calls left mapped (nothing for memory): a
  // worker thread that wrote rows of a file-backed bitmap calls it when it is done, or its mapped pages
  // stay resident as long as the bitmap.
  void ReleaseScanlines();
  // True once a file-store row could not be mapped (the address space ran out): Scanline then handed out a
  // spare row instead of null, so the pixels written since are lost. The load that filled the bitmap fails
  // with "out of memory"; the mark stays (through frees and copies from this bitmap) until cleared.
  bool StorageFailed() const;
  void ClearStorageFailure();

  // Palette (ie8p always has 256 entries).
  TRGB Palette(int32_t index) const;
  void SetPalette(int32_t index, TRGB color);
  TIEArrayOfTRGB& GetPaletteBuffer() { return palette_; }
  int32_t PaletteLength() const { return int32_t(palette_.size()); }
  int32_t PaletteUsed() const { return paletteUsed_; }
  void SetPaletteUsed(int32_t n) { paletteUsed_ = n; }
  void CopyPaletteTo(TIEBitmap& dest) const;
  bool IsPaletteNull() const;

  // Alpha channel: a separate ie8g bitmap of the same size, 255 = opaque.
  // Creates on demand (filled with 255). For ie32RGB with iaRGBA the alpha moves back into the channel first.
  TIEBitmap* AlphaChannel();
  TIEBitmap* AlphaChannelOpt() { return alpha_.get(); }  // nullptr when absent
  const TIEBitmap* AlphaChannelOpt() const { return alpha_.get(); }
  bool HasAlphaChannel(bool validate = false);
  void RemoveAlphaChannel(bool merge = false, TColor backgroundColor = 0xFFFFFF);
  TIEAlphaLocation AlphaLocation() const { return pixelFormat_ == ie32RGB ? alphaLocation_ : iaAlphaChannel; }
  void SetAlphaLocation(TIEAlphaLocation loc);
  uint8_t Alpha(int32_t x, int32_t y);
  void SetAlpha(int32_t x, int32_t y, uint8_t v);
  bool Full() const { return full_; }
  void SetFull(bool f) { full_ = f; }
  bool SyncFull();
  bool IsAlpha() const { return isAlpha_; }
  // Replaces the alpha channel with the mask (255 everywhere when mask is null).
  void CopyFromTIEMask(const TIEMask* mask);
  // As CopyFromTIEMask, then frees the mask; an 8-bit mask of the image's size is not copied: its rows
  // become the channel (when the channel would be held in memory).
  void TakeFromTIEMask(TIEMask& mask);

  // Pixels.
  void Fill(double value);
  TRGB Pixels(int32_t x, int32_t y) const;  // any format as a colour
  // Converts one row to colour (blue, green, red) in dest (Width entries); no per-pixel virtual calls.
  void RowToRGB(int32_t row, TRGB* dest) const;
  bool Pixels_ie1g(int32_t x, int32_t y) const;
  uint8_t Pixels_ie8(int32_t x, int32_t y) const;
  uint16_t Pixels_ie16g(int32_t x, int32_t y) const;
  TRGB Pixels_ie24RGB(int32_t x, int32_t y) const;
  TRGBA Pixels_ie32RGB(int32_t x, int32_t y) const;
  float Pixels_ie32f(int32_t x, int32_t y) const;
  TCMYK Pixels_ieCMYK(int32_t x, int32_t y) const;
  TCIELab Pixels_ieCIELab(int32_t x, int32_t y) const;
  TRGB48 Pixels_ie48RGB(int32_t x, int32_t y) const;
  TRGB* PPixels_ie24RGB(int32_t x, int32_t y);
  TRGBA* PPixels_ie32RGB(int32_t x, int32_t y);
  TRGB48* PPixels_ie48RGB(int32_t x, int32_t y);

  // True when the format is in the set (an empty set allows everything). Otherwise, with autoConvert, the
  // bitmap is converted to the first allowed format of its preference list (else the highest allowed one)
  // and the answer is still false: it tells that the original format was not allowed.
  bool CheckFormat(TIEPixelFormats allowed, bool autoConvert);

  // Copies.
  void Assign(const TIEBitmap& source);       // pixels, palette, alpha channel and settings
  void AssignImage(const TIEBitmap& source);  // pixels, palette and alpha channel
  // As AssignImage, but takes over the source's storage (no copy) when it can serve here as it is; the
  // source is left empty either way.
  void TakeImage(TIEBitmap& source);
  // This bitmap becomes a copy of the rectangle (clipped to the source) with its palette and alpha.
  void AssignRect(const TIEBitmap& source, int32_t x, int32_t y, int32_t w, int32_t h);

  // Storage settings.
  TIELocation Location() const { return location_; }
  void SetLocation(TIELocation loc);
  int32_t BitAlignment() const { return bitAlignment_; }
  void SetBitAlignment(int32_t a);
  int64_t MinFileSize() const { return minFileSize_; }
  void SetMinFileSize(int64_t v) { minFileSize_ = v; }
  TIEMemoryAllocator MemoryAllocator() const { return memoryAllocator_; }
  void SetMemoryAllocator(TIEMemoryAllocator a) { memoryAllocator_ = a; }
  TIEBitmapOrigin Origin() const { return origin_; }
  void SetOrigin(TIEBitmapOrigin o);
  TIEDataAccess Access() const { return access_; }
  void SetAccess(TIEDataAccess a) { access_ = a; }
  TIEDitherMethod DefaultDitherMethod() const { return ditherMethod_; }
  void SetDefaultDitherMethod(TIEDitherMethod m) { ditherMethod_ = m; }
  bool IsFragmented() const { return !fragments_.empty(); }
  // The folder of the temporary file holding the pixels; empty when they are not in the file store.
  std::string FileStoreFolder() const;
  // Largest image, in pixels, Allocate accepts; negative (the default) = the global MaxImagePixels. A load
  // sets its own limit here for its duration; the alpha channel follows its bitmap's limit. Not copied by
  // Assign (it belongs to the bitmap object, not to the image); copies of an existing image (Assign,
  // AssignImage, AssignRect) and an existing image's alpha channel are not held to it.
  int64_t PixelLimit() const { return pixelLimit_; }
  void SetPixelLimit(int64_t pixels);
  // Why the last Allocate failed, in plain words for the user (empty after a success).
  const std::string& AllocateFailure() const { return allocateFailure_; }
  int32_t FragmentsCount() const { return int32_t(fragments_.size()); }

  // Gray window used when gray images are widened to colour.
  double BlackValue() const { return blackValue_; }
  double WhiteValue() const { return whiteValue_; }
  void SetBlackValue(double v) { blackValue_ = v; }
  void SetWhiteValue(double v) { whiteValue_ = v; }

  // Informational.
  std::string Filename;
  TIOFileType FileType = 0;

  // Change notification.
  void Changed();
  bool Modified() const { return modified_; }
  void SetModified(bool m) { modified_ = m; }
  std::function<void(TIEBitmap&)> OnChanged;

  // Parameters attached to this bitmap, created on demand.
  TIOParams& IOParams();
  bool ParamsEnabled() const { return ioParams_ != nullptr; }

  // The image's colour profile (may be null).
  std::shared_ptr<TIEICC> ColorProfile;

 private:
  bool InternalAllocate();
  bool AllocateMemoryBlock(int64_t size);
  bool AllocateFragments();
  bool AllocateFileStore(int64_t size, std::string& failure);
  void ReleaseStorage();
  void UpdateScanlineCache();
  uint8_t* ScanlineSlow(int32_t row);
  void ResetGeometry();
  void MoveStorage(TIELocation loc, int32_t alignment);
  void ConvertFrom(TIEBitmap& src);
  void MergeAlpha(TColor background);
  std::unique_ptr<TIEBitmap> NewAlphaChannel() const;  // settings only, no pixels
  friend struct TIEBitmapAccess;
  friend struct TIEBitmapPixels;

  // Inline row addressing of contiguous storage: row r is scanBase_ + r * scanStep_ (null otherwise).
  uint8_t* scanBase_ = nullptr;
  int64_t scanStep_ = 0;
  TIEDataAccess access_ = iedRead | iedWrite;
  int64_t maxBlock_ = -1;
  int64_t pixelLimit_ = -1;
  // Pixels an allocation may have whatever the limit: set while copying an image that already exists (a
  // copy or the alpha channel of one), which no file's header can have inflated.
  int64_t copyAllowance_ = 0;
  bool AllocateCopy(int32_t width, int32_t height, TIEPixelFormat format,
                    double fillValue = -1);  // largest contiguous block to request; -1 = no limit (lets tests
                                             // force fragments)

  TIEArrayOfTRGB palette_;
  int32_t paletteUsed_ = 256;
  std::unique_ptr<TIEBitmap> alpha_;
  uint8_t* memory_ = nullptr;  // aligned first byte of the contiguous block
  std::unique_ptr<TIEMemBlock> block_;
  std::vector<std::unique_ptr<TIEMemBlock>> fragments_;
  int32_t rowsPerFragment_ = 0;
  std::unique_ptr<TIEFileBuffer> fileStore_;
  TIEBitmapOrigin origin_ = ieboBOTTOMLEFT;
  int32_t width_ = 0, height_ = 0;
  int32_t bitCount_ = 0, channelCount_ = 0;
  int64_t rowLen_ = 0;
  TIEPixelFormat pixelFormat_ = ieNull;
  bool isAlpha_ = false;
  TIELocation location_ = ieFile;
  bool full_ = false;
  int64_t minFileSize_ = 0;
  TIEDitherMethod ditherMethod_ = ieThreshold;
  double blackValue_ = 0, whiteValue_ = 0;
  int32_t bitAlignment_ = 32;
  TIEMemoryAllocator memoryAllocator_ = iemaAuto;
  bool fullReallocate_ = true;
  bool modified_ = false;
  std::unique_ptr<TIOParams> ioParams_;
  TIEAlphaLocation alphaLocation_ = iaAlphaChannel;
  std::string allocateFailure_;
  bool storageFailed_ = false;
};

// Size in bytes above which a new image goes to the file store: DefMinFileSize when zero or positive, else
// total physical memory / 1.1 (32 MiB when unknown).
int64_t IEDefaultMinFileSize();

// Row length in bytes for a width, bit count and alignment (bits); -1 when it does not fit.
int64_t IERowLen(int32_t width, int32_t bitCount, int32_t bitAlignment);

}  // namespace lightbox
