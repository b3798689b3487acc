#include "platform/qt/strip_io.h"

#include <filesystem>

#include "image/iebitmap.h"
#include "image/ioparams.h"

namespace lightbox {

struct TStripIO::Impl {
  TIOParams Params;
};

TStripIO::TStripIO(std::string fileName) : fileName_(std::move(fileName)), impl_(std::make_unique<Impl>()) {}
TStripIO::~TStripIO() = default;

TIOParams& TStripIO::Params() { return impl_->Params; }

TStripLoadResult TStripIO::Load(const std::string& fileName, int imageIndex, TIOFileType, TColor, bool,
                                TIEBitmap& target) {
  impl_->Params.ResetInfo();
  if (imageIndex >= 0) impl_->Params.SetImageIndex(imageIndex);
  if (loader_) return loader_(fileName, imageIndex, target, impl_->Params);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(fileName, ec)) return {false, "The file does not exist."};
  return {false, "No reader for this kind of file is available."};
}

TIOFileType StripFormatOfFile(const std::string&) { return 0; }

int StripCountFrames(const std::string&) { return 0; }

void SplitStripName(const std::string& name, std::string& fileName, int& frame) {
  const size_t at = name.find("::");
  frame = 0;
  if (at == std::string::npos) {
    fileName = name;
    return;
  }
  fileName = name.substr(0, at);
  const std::string tail = name.substr(at + 2);
  try {
    size_t used = 0;
    const int v = std::stoi(tail, &used, 10);
    if (used == tail.size()) frame = v;
  } catch (...) {
  }
}

}  // namespace lightbox
