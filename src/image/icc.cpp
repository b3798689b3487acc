#include "image/icc.h"

#include <lcms2.h>

namespace lightbox {

TIEICC::TIEICC() = default;
TIEICC::~TIEICC() { Clear(); }

bool TIEICC::LoadFromBuffer(const void* data, size_t size) {
  Clear();
  if (!data || size == 0) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  raw_.assign(p, p + size);
  handle_ = cmsOpenProfileFromMem(raw_.data(), cmsUInt32Number(raw_.size()));
  return handle_ != nullptr;
}

void TIEICC::Clear() {
  if (handle_) cmsCloseProfile(static_cast<cmsHPROFILE>(handle_));
  handle_ = nullptr;
  raw_.clear();
  applied_ = false;
}

bool TIEICC::IsValid() const { return handle_ != nullptr; }

void TIEICC::Assign(const TIEICC& other) {
  if (&other == this) return;
  Clear();
  if (!other.raw_.empty()) LoadFromBuffer(other.raw_.data(), other.raw_.size());
  applied_ = other.applied_;
}

bool TIEICC::IsCompatible(TIECMSColorSpace) const { return IsValid(); }

bool TIEICC::Transform(const TIEICC&, TIECMSColorSpace, TIECMSColorSpace, const void*, void*, int32_t) const {
  return false;
}

}  // namespace lightbox
