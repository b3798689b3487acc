// ICC colour profile object over LittleCMS 2.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image/settings.h"

namespace lightbox {

class TIEICC {
 public:
  TIEICC();
  ~TIEICC();
  TIEICC(const TIEICC&) = delete;
  TIEICC& operator=(const TIEICC&) = delete;

  // Keeps a copy of the bytes and opens them; false (and an invalid profile that still holds the bytes) when
  // they are not a profile LittleCMS accepts.
  bool LoadFromBuffer(const void* data, size_t size);
  // The built-in sRGB profile.
  bool LoadSRGB();
  void Clear();
  bool IsValid() const;
  // Set by whoever already converted the pixels with this profile, so they are not converted twice.
  bool IsApplied() const { return applied_; }
  void SetApplied(bool a) { applied_ = a; }
  const std::vector<uint8_t>& Raw() const { return raw_; }
  void Assign(const TIEICC& other);
  // The profile's data colour space (ICC signature, e.g. 'RGB ', 'CMYK'), 0 when invalid.
  uint32_t ColorSpaceSignature() const;
  std::string Description() const;
  // True when the profile describes rows of this colour space.
  bool IsCompatible(TIECMSColorSpace cs) const;
  // Transforms width pixels from rows of inCs described by this profile to rows of outCs described by dest;
  // false when either profile cannot, so callers fall back to fixed formulas. The last transform is kept.
  bool Transform(const TIEICC& dest, TIECMSColorSpace inCs, TIECMSColorSpace outCs, const void* in, void* out,
                 int32_t width) const;
  void* Handle() const { return handle_; }  // cmsHPROFILE

 private:
  void DropTransform() const;

  std::vector<uint8_t> raw_;
  void* handle_ = nullptr;
  uint64_t loadId_ = 0;  // unique per opened profile: keys the transform cache of other profiles
  bool applied_ = false;
  mutable std::mutex cacheLock_;
  mutable void* transform_ = nullptr;  // cmsHTRANSFORM for (cacheDest_, cacheIn_, cacheOut_)
  mutable uint64_t cacheDest_ = 0;
  mutable TIECMSColorSpace cacheIn_ = iecmsRGB, cacheOut_ = iecmsRGB;
};

}  // namespace lightbox
