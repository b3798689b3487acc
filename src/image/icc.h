// ICC colour profile object over LittleCMS.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/settings.h"

namespace lightbox {

class TIEICC {
 public:
  TIEICC();
  ~TIEICC();
  TIEICC(const TIEICC&) = delete;
  TIEICC& operator=(const TIEICC&) = delete;

  bool LoadFromBuffer(const void* data, size_t size);
  void Clear();
  bool IsValid() const;
  bool IsApplied() const { return applied_; }
  void SetApplied(bool a) { applied_ = a; }
  const std::vector<uint8_t>& Raw() const { return raw_; }
  void Assign(const TIEICC& other);
  // True when the profile can convert from rows of this colour space.
  bool IsCompatible(TIECMSColorSpace cs) const;
  // Transforms width pixels from input (this profile) to output (dest profile); false when not possible.
  bool Transform(const TIEICC& dest, TIECMSColorSpace inCs, TIECMSColorSpace outCs, const void* in, void* out,
                 int32_t width) const;
  void* Handle() const { return handle_; }  // cmsHPROFILE

 private:
  std::vector<uint8_t> raw_;
  void* handle_ = nullptr;
  bool applied_ = false;
};

}  // namespace lightbox
