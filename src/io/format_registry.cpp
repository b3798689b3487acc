#include "io/format_registry.h"

#include <algorithm>
#include <cctype>

#include "image/settings.h"
#include "io/format_families.h"
#include "platform/format_services.h"
#include "platform/imaging_service.h"

namespace lightbox {

namespace {

// Built-in entries carry these: their presence says the format can be read or written, the real work is
// done by the load dispatch.
void PlaceholderRead(TStream&, TIEBitmap*, TIOParams&, TProgressRec&, bool) {}
void PlaceholderWrite(TStream&, TIEBitmap*, TIOParams&, TProgressRec&) {}
bool PlaceholderTry(TStream&, TIOFileType) {
  return false;
}

int32_t ImagingServiceCount(TStream& s) {
  return IEImagingServiceFrameCount(s);
}

std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(uint8_t(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(uint8_t(c)));
  return s;
}

// The list itself, created empty when missing (no built-in entries yet).
TIEFileFormatList& RawList() {
  auto& s = IEGlobalSettings();
  if (!s.FileFormats) s.FileFormats = std::make_shared<TIEFileFormatList>();
  return *s.FileFormats;
}

void FillBuiltIn();

// The list, filled with the built-in entries on first use (thread-safe).
TIEFileFormatList& List() {
  static const bool filled = [] {
    FillBuiltIn();
    return true;
  }();
  (void)filled;
  return RawList();
}

// Entry 99 lists what the WICFileTypes setting names, rebuilt every time it is looked at.
void RefreshOtherImagesEntry(TIEFileFormatInfo* info) {
  if (!info || info->FileType != ioOtherWIC) return;
  std::string ext;
  for (char c : IEGlobalSettings().WICFileTypes)
    if (c != '*' && c != '.') ext.push_back(char(std::toupper(uint8_t(c))));
  // Written only when the setting changed, so that lookups from several threads only read.
  if (info->Extensions != ext) info->Extensions = ext;
}

TIEFileFormatInfo* FindById(TIOFileType id) {
  if (id == 0) return nullptr;
  for (auto& e : List().Items)
    if (e->FileType == id) return e.get();
  return nullptr;
}

void AppendBuiltIn(TIEFileFormatList& list, TIOFileType id, const char* name, const char* ext, bool canRead,
                   bool canWrite, TIECountImageStream count) {
  if (!canRead && !canWrite) return;
  auto info = std::make_unique<TIEFileFormatInfo>();
  info->FileType = id;
  info->FullName = name;
  info->Extensions = ext;
  info->ReadFunction = canRead ? PlaceholderRead : nullptr;
  info->WriteFunction = canWrite ? PlaceholderWrite : nullptr;
  info->TryFunction = PlaceholderTry;
  info->CountFunction = count;
  info->InternalFormat = true;
  list.Items.push_back(std::move(info));
}

}  // namespace

TIEFileFormatInfo::TIEFileFormatInfo(TIOFileType fileType, std::string fullName, std::string extensions,
                                     TIEReadImageStream readFunction, TIEWriteImageStream writeFunction,
                                     TIETryImageStream tryFunction, TIECountImageStream countFunction)
    : FileType(fileType),
      FullName(std::move(fullName)),
      Extensions(std::move(extensions)),
      InternalFormat(false),
      ReadFunction(readFunction),
      WriteFunction(writeFunction),
      TryFunction(tryFunction),
      CountFunction(countFunction) {}

std::string TIEFileFormatInfo::SuitableExtension() const {
  std::string e = Lower(Extensions);
  size_t semi = e.find(';');
  return semi == std::string::npos ? e : e.substr(0, semi);
}

namespace {

// The registry's order, the one every lookup by extension follows. Rows of families not listed here come
// after these, in family order.
constexpr TIOFileType kRegistryOrder[] = {
    ioTIFF, ioGIF,  ioJPEG, ioPCX, ioBMP, ioBMPRAW, ioICO, ioCUR, ioPNG, ioDICOM, ioWMF, ioEMF, ioTGA,
    ioPXM,  ioWBMP, ioJP2,  ioJ2K, ioPS,  ioPDF,    ioDCX, ioRAW, ioPSD, ioZEV,   ioALL, ioZEN, ioSVG,
};
// The imaging service's table, closing the list when the service is available; without it WebP alone
// closes it.
constexpr TIOFileType kImagingServiceOrder[] = {ioHDP, ioDDS, ioHEIF, ioWEBP, ioOtherWIC};

template <size_t N>
bool Listed(const TIOFileType (&ids)[N], TIOFileType id) {
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

void AppendRow(TIEFileFormatList& list, const TIEFormatRow* row, bool canWrite, TIECountImageStream count) {
  if (row) AppendBuiltIn(list, row->Id, row->FullName, row->Extensions, row->CanRead, canWrite, count);
}

void FillBuiltIn() {
  TIEFileFormatList& list = RawList();
  list.Items.clear();
  for (TIOFileType id : kRegistryOrder) {
    const TIEFormatRow* row = FindFormatRow(id);
    AppendRow(list, row, row && row->CanWrite, nullptr);
  }
  for (const TIEFormatRow& row : AllFormatRows())
    if (!Listed(kRegistryOrder, row.Id) && !Listed(kImagingServiceOrder, row.Id) && row.Id != ioArchive)
      AppendRow(list, &row, row.CanWrite, nullptr);
  if (IEImagingServiceAvailable()) {
    for (TIOFileType id : kImagingServiceOrder) {
      const TIEFormatRow* row = FindFormatRow(id);
      // The service reads WebP but does not write it.
      AppendRow(list, row, row && row->CanWrite && id != ioWEBP, ImagingServiceCount);
    }
    RefreshOtherImagesEntry(list.Items.back().get());
  } else {
    AppendRow(list, FindFormatRow(ioWEBP), true, nullptr);
  }
  // The archive library registers its entry once it is loaded, after the built-in ones.
  AppendRow(list, FindFormatRow(ioArchive), false, nullptr);
}

}  // namespace

void RegisterBuiltInFormats() {
  List();  // the first fill happens once, whoever asks first
  FillBuiltIn();
}

void RegisterFormat(TIOFileType FileType, const std::string& FullName, const std::string& Extensions,
                    bool CanRead, bool CanWrite, TIECountImageStream CountFunction) {
  AppendBuiltIn(List(), FileType, FullName.c_str(), Extensions.c_str(), CanRead, CanWrite, CountFunction);
}

void RegisterFileFormat(std::unique_ptr<TIEFileFormatInfo> info) {
  if (info) List().Items.push_back(std::move(info));
}

void UnregisterFormat(TIOFileType FileType) {
  auto& items = List().Items;
  auto it = std::find_if(items.begin(), items.end(), [&](const auto& e) { return e->FileType == FileType; });
  if (it != items.end()) items.erase(it);
}

int32_t FileFormatCount() {
  return int32_t(List().Items.size());
}

TIEFileFormatInfo* GetFileFormat(int32_t index) {
  auto& items = List().Items;
  if (index < 0 || size_t(index) >= items.size()) return nullptr;
  TIEFileFormatInfo* info = items[size_t(index)].get();
  RefreshOtherImagesEntry(info);
  return info;
}

TIEFileFormatInfo* FormatInfoById(TIOFileType FileType) {
  TIEFileFormatInfo* info = FindById(FileType);
  RefreshOtherImagesEntry(info);
  return info;
}

TIEFileFormatInfo* FormatInfoByExtension(const std::string& extension) {
  std::string ext = Lower(extension);
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  if (ext.empty()) return nullptr;
  std::string wic = Upper(IEGlobalSettings().WICFileTypes) + ";";
  if (wic.find(Upper("." + ext + ";")) != std::string::npos) return FormatInfoById(ioOtherWIC);
  for (auto& e : List().Items) {
    RefreshOtherImagesEntry(e.get());
    std::string list = Lower(e->Extensions);
    size_t start = 0;
    while (start <= list.size()) {
      size_t semi = list.find(';', start);
      if (semi == std::string::npos) semi = list.size();
      if (semi > start && list.compare(start, semi - start, ext) == 0 && semi - start == ext.size())
        return e.get();
      start = semi + 1;
    }
  }
  return nullptr;
}

std::string FormatExtensionAt(TIOFileType FileType, int32_t n) {
  TIEFileFormatInfo* info = FormatInfoById(FileType);
  if (!info || n < 0) return "";
  const std::string& list = info->Extensions;
  size_t start = 0;
  for (int32_t i = 0; i <= n; ++i) {
    if (start > list.size()) return "";
    size_t semi = list.find(';', start);
    if (semi == std::string::npos) semi = list.size();
    if (i == n) return list.substr(start, semi - start);
    start = semi + 1;
  }
  return "";
}

int32_t FormatExtensionCount(TIOFileType FileType) {
  int32_t n = 0;
  while (!FormatExtensionAt(FileType, n).empty()) ++n;
  return n;
}

bool ExtensionInMaskList(const std::string& extension, const std::string& masks) {
  std::string ext = Lower(extension);
  if (ext.empty() || ext[0] != '.') ext = "." + ext;
  if (masks == "*.*" || masks == "*.*;") return true;
  if (ext.size() < 2) return false;
  return (Lower(masks) + ";").find(ext + ";") != std::string::npos;
}

bool IsReadableByExtension(const std::string& fileName, bool IncludeVideo) {
  std::string ext = IEExtractFileExt(fileName);
  if (ExtensionInMaskList(ext, "*.AVI;*.MPEG;*.MPG;*.MP4;*.MKV;*.WMV")) return IncludeVideo;
  TIEFileFormatInfo* info = FormatInfoByExtension(ext);
  if (info && info->FileType == ioPDF) return IEPDFEngineAvailable();
  return info && info->ReadFunction;
}

bool IEIsPlaceholderReader(TIEReadImageStream f) {
  return f == PlaceholderRead;
}

std::string IEExtractFileExt(const std::string& fileName) {
  size_t slash = fileName.find_last_of('/');
  size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(fileName.substr(dot));
}

}  // namespace lightbox
