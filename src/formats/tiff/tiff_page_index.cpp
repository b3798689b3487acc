/*
 * Finds a page's directory from a list of offsets kept in the parameter record, or by walking the
 * chain. A text key ties that list to one state of one file, so a new size or modification time
 * forces another walk. Streams without a key bypass the list.
 */
#include "formats/tiff/tiff_page_index.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "streams/streams.h"

namespace lightbox {

std::string TIFFFileKey(TStream* s, int64_t base) {
  TStream* source = s;
  if (auto* buffered = dynamic_cast<TIEBufferedReadStream*>(source)) source = &buffered->Source();
  const auto* file = dynamic_cast<const TFileStream*>(source);
  if (!file || file->FileName().empty()) return {};
  struct stat st {};
  if (::stat(file->FileName().c_str(), &st) != 0 || int64_t(st.st_size) != s->Size()) return {};
  return file->FileName() + '\n' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
         std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
         std::to_string(st.st_mtim.tv_nsec) + ':' + std::to_string(base);
}

namespace {

// Fewer pages than this are walked every time: the walk costs less than keeping an index.
constexpr size_t kMinIndexedPages = 8;

std::string IndexKey(const TIETIFFIFDReader& ifd, uint64_t first) {
  std::string key = TIFFFileKey(ifd.Stream, ifd.StreamBase);
  if (key.empty()) return key;
  return key + ':' + std::to_string(first) + ':' + (ifd.LittleEndian ? "II" : "MM") +
         (ifd.IsBigTIFF ? "8" : "4");
}

}  // namespace

bool ReadTIFFPageDirectory(TIETIFFIFDReader& ifd, TIOParams& params, int32_t index, int32_t& count,
                           uint64_t first) {
  const std::string key = IndexKey(ifd, first);
  if (key.empty()) return ifd.ReadIFD(index, count, first);
  // The bounds are tested before the offset is used, and a directory that fails to load falls
  // through to the walk. With 12 offsets, index 12 fails the size test and walks too.
  if (const auto& known = params.TIFF_PageIndex; known && known->Key == key && index >= 0 &&
                                                 size_t(index) < known->Offsets.size() &&
                                                 ifd.LoadIFDAt(known->Offsets[size_t(index)])) {
    count = int32_t(known->Offsets.size());
    return true;
  }
  std::vector<uint64_t> counted;
  // The reader gets a pointer to a local vector, so it must be cleared before returning.
  ifd.CountedOffsets = &counted;
  const bool loaded = ifd.ReadIFD(index, count, first);
  ifd.CountedOffsets = nullptr;
  // Kept only with one offset per counted page, even if the requested page did not load.
  if (counted.size() >= kMinIndexedPages && counted.size() == size_t(count)) {
    auto made = std::make_shared<TIEPageIndex>();
    made->Key = key;
    made->Offsets = std::move(counted);
    params.TIFF_PageIndex = std::move(made);
  }
  return loaded;
}

}  // namespace lightbox
