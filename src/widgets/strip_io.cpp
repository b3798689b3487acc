#include "widgets/strip_io.h"

#include <unistd.h>

#include <QCollator>
#include <QCoreApplication>
#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>

#include "image/iebitmap.h"
#include "image/ioparams.h"
#include "io/archive_frames.h"
#include "io/composed_frames.h"
#include "io/detect.h"
#include "io/format_registry.h"
#include "io/frame_count.h"
#include "io/load_names.h"
#include "io/zizirarize.h"
#include "platform/format_services.h"
#include "platform/media_service.h"
#include "platform/web_fetch.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

bool IsMediaFormat(TIOFileType id) {
  return id == ioAVI || id == ioWMV || id == ioMEDIAFILE;
}

// A reason as a sentence: capital first letter, full stop at the end.
std::string Sentence(std::string why) {
  while (!why.empty() && (why.back() == ' ' || why.back() == '.')) why.pop_back();
  if (why.empty()) return why;
  if (why[0] >= 'a' && why[0] <= 'z') why[0] = char(why[0] - 'a' + 'A');
  return why + ".";
}

// A sentence for the user, in their language; %1 stands for arg.
std::string Tr(const char* text) {
  return QCoreApplication::translate("lightbox::TStripIO", text).toStdString();
}
std::string Tr(const char* text, const std::string& arg) {
  return QCoreApplication::translate("lightbox::TStripIO", text)
      .arg(QString::fromStdString(arg))
      .toStdString();
}

// Why a load of fileName (format id, 0 when not recognised) failed, in words for the placeholder's tooltip:
// what the file system says, else what the reader said, else what is known without guessing.
std::string WhyNotLoaded(const std::string& fileName, TIOFileType id, const std::string& readerReason) {
  if (fileName.empty()) return Tr("The entry has no file name.");
  if (IsFetchedName(fileName))
    return readerReason.empty() ? Tr("The image could not be read.") : Sentence(readerReason);
  const QFileInfo info(QString::fromStdString(fileName));
  if (!info.exists()) return Tr("The file does not exist.");
  if (info.isDir()) return Tr("This is a folder, not a file.");
  if (!info.isReadable()) return Tr("The file cannot be opened for reading.");
  if (info.size() == 0) return Tr("The file is empty.");
  if (!readerReason.empty()) return Sentence(readerReason);
  if (id == 0) return Tr("The file is not in a format that can be read.");
  const TIEFileFormatInfo* format = FormatInfoById(id);
  if (!format) return Tr("No reader for this format is available.");
  if (!format->InternalFormat && !format->ReadFunction)
    return Tr("No reader for %1 files is available.", format->FullName);
  return Tr("The file could not be decoded as %1.", format->FullName);
}

}  // namespace

struct TStripIO::Impl {
  ZIziraRiZE Io;
  // The video a per-file component shows frames of, kept open between its frames, and the version of the
  // file it opened.
  TIEMediaFile Media;
  TStamp MediaStamp;
};

TStripIO::TStamp TStripIO::StampOf(const std::string& fileName) {
  std::error_code ec;
  const std::filesystem::path path(fileName);
  TStamp stamp;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return stamp;
  const auto time = std::filesystem::last_write_time(path, ec);
  if (ec) return stamp;
  stamp.Size = int64_t(size);
  stamp.MTimeNs =
      int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
  return stamp;
}

void TStripIO::FollowFile() {
  if (fileName_.empty()) return;
  // A name inside an archive follows the archive file.
  std::string archive, entry;
  const TStamp now = StampOf(SplitArchivePath(fileName_, archive, entry) ? archive : fileName_);
  if (now == fileStamp_) return;
  fileStamp_ = now;
  format_ = -1;
  frames_ = -1;
  Release();
  impl_->Io.DropKeptDownload();
}

TIOFileType TStripIO::FileFormat() {
  if (format_ < 0) format_ = StripFormatOfFile(fileName_);
  return format_;
}

int TStripIO::CountFrames() {
  if (frames_ < 0) {
    try {
      frames_ = int(impl_->Io.CountFrames(fileName_));
    } catch (const std::exception&) {
      return 0;  // unreadable now: counted again next time
    }
  }
  return frames_;
}

void TStripIO::Release() {
  DropGifFrames();
  dropGifWanted_ = false;
  impl_->Media.Close();
  impl_->MediaStamp = {};
}

TStripIO::TStripIO(std::string fileName) : fileName_(std::move(fileName)), impl_(std::make_unique<Impl>()) {
  if (!fileName_.empty()) impl_->Io.Params().Filename = fileName_;
  // A web address's frames are decoded from one download, an archive entry's from one read.
  impl_->Io.KeepDownload = IsFetchedName(fileName_);
}
TStripIO::~TStripIO() = default;

TIOParams& TStripIO::Params() {
  return impl_->Io.Params();
}

bool TStripIO::ReadParams(const std::string& fileName, TIOParams& params) {
  if (loader_) return false;
  ZIziraRiZE& io = impl_->Io;
  bool ok = false;
  try {
    ok = io.ParamsFromFile(fileName) && !io.Aborting();
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) params.Assign(io.Params());
  params.Filename = fileName;
  return ok;
}

TStripLoadResult TStripIO::Load(const std::string& fileName, int imageIndex, TIOFileType fileFormat,
                                const TStripLoadOptions& options, TIEBitmap& target) {
  ZIziraRiZE& io = impl_->Io;
  TIOParams& params = io.Params();
  const bool reduced = options.ThumbWidth > 0 && options.ThumbHeight > 0;
  // A failed load must not leave the previous file's size behind for this one.
  params.Width = params.Height = 0;
  params.OriginalWidth = params.OriginalHeight = 0;
  // The strip keeps whole images unless a thumbnail is enough: then JPEG data is decoded at the smallest
  // DCT scale that still covers the box, or its embedded thumbnail is taken.
  params.SetGetThumbnail(reduced && options.ExifThumbnail);
  params.GetMetaData = true;
  params.SetEnableAdjustOrientation(options.AdjustOrientation);
  params.JPEG_Scale = reduced ? ioJPEG_AUTOCALC : ioJPEG_FULLSIZE;
  params.LoadToWidth = reduced ? options.ThumbWidth : 0;
  params.LoadToHeight = reduced ? options.ThumbHeight : 0;
  if (imageIndex >= 0) params.SetImageIndex(imageIndex);
  if (loader_) {
    params.ResetInfo();
    return loader_(fileName, imageIndex, target, params);
  }
  io.SetAttachedIEBitmap(&target);
  io.Background = options.Background;
  io.AutoAdjustDPI = options.AutoAdjustDpi;
  io.WicFastLoading = options.WicFastLoading;
  io.OnProgress = nullptr;
  io.OnFinishWork = nullptr;
  if (options.OnProgress || options.Cancel) {
    io.OnProgress = [cb = options.OnProgress, cancel = options.Cancel, &io](void*, int32_t per) {
      if (cb) cb(per);
      if (cancel && *cancel) io.SetAborting(true);
    };
  }
  if (options.OnProgress && options.OnFinishWork)
    io.OnFinishWork = [cb = options.OnFinishWork](void*) { cb(); };
  TIOFileType id = fileFormat;
  TStripLoadResult result;
  std::string reason;
  try {
    if (id == 0) id = DetectFileFormat(fileName, iedmExtensionFallback);
    // Unrecognised content is a video when the media service can open it (containers other than AVI have
    // no content probe); anything else gets the dispatch's own answer.
    if (IsMediaFormat(id) || (id == 0 && OpenVideo(fileName))) {
      result = LoadVideoFrame(fileName, imageIndex < 0 ? 0 : imageIndex, id, target);
      io.SetAborting(!result.Ok);
    } else {
      result.Ok = io.LoadFromFile(fileName, id) && !io.Aborting();
      reason = io.AbortReason();
    }
  } catch (const std::exception& e) {
    io.SetAborting(true);
    result.Ok = false;
    reason = io.AbortReason().empty() ? std::string(e.what()) : io.AbortReason();
  } catch (...) {
    io.SetAborting(true);
    result.Ok = false;
  }
  io.SetAttachedIEBitmap(nullptr);
  io.OnProgress = nullptr;
  io.OnFinishWork = nullptr;
  if (result.Ok && reduced && params.OriginalWidth > 0 && params.OriginalHeight > 0 &&
      int64_t(target.Width()) * target.Height() < int64_t(params.OriginalWidth) * params.OriginalHeight) {
    result.Full = false;
    // The parameters describe the whole image, as a full decode would leave them (turned like the
    // picture).
    int w = params.OriginalWidth, h = params.OriginalHeight;
    if ((target.Width() > target.Height()) != (w > h) && target.Width() != target.Height()) std::swap(w, h);
    params.Width = w;
    params.Height = h;
  } else if (result.Ok && params.Width != params.Height && target.Width() == params.Height &&
             target.Height() == params.Width) {
    // Turned upright: the size shown beside the picture is the picture's.
    std::swap(params.Width, params.Height);
  }
  params.JPEG_Scale = ioJPEG_FULLSIZE;
  params.LoadToWidth = params.LoadToHeight = 0;
  params.SetGetThumbnail(false);
  if (!result.Ok) result.Why = WhyNotLoaded(fileName, id, reason);
  return result;
}

bool TStripIO::OpenVideo(const std::string& fileName, std::string* why) {
  TIEMediaFile& media = impl_->Media;
  const TStamp stamp = StampOf(fileName);
  if (media.IsOpen() && media.FileName() == fileName && stamp == impl_->MediaStamp) return true;
  std::string reason;
  const bool ok = media.OpenFile(fileName, reason);
  impl_->MediaStamp = ok ? stamp : TStamp();
  if (why) *why = reason;
  return ok;
}

TStripLoadResult TStripIO::LoadVideoFrame(const std::string& fileName, int frame, TIOFileType id,
                                          TIEBitmap& target) {
  TStripLoadResult result;
  TIEMediaFile& media = impl_->Media;
  TIOParams& params = impl_->Io.Params();
  bool aborting = false;
  std::string why;
  TProgressRec progress;
  progress.Aborting = &aborting;
  progress.Reason = &why;
  if (!OpenVideo(fileName, &why)) {
    result.Why = Tr("The video cannot be opened: %1.", why);
    return result;
  }
  params.ResetInfo();
  result.Ok = media.LoadFrame(frame, target, params, progress) && !aborting;
  params.Filename = fileName;
  params.FileType = id == 0 ? ioMEDIAFILE : id;
  if (!result.Ok) result.Why = Tr("The video frame cannot be shown: %1.", why);
  return result;
}

TStripLoadResult TStripIO::TakeGifFrame(const std::string& fileName, int index, TComposedFrame& out) {
  // Frames composed per pass beyond the one asked for: the rows a scroll reaches next, without composing a
  // long animation on the GUI thread all at once.
  constexpr int kRun = 32;
  TStripLoadResult result;
  if (dropGifWanted_.exchange(false)) DropGifFrames();
  if (!gifFrames_.count(index)) {
    gifTaken_.erase(index);
    bool aborting = false;
    TProgressRec progress;
    progress.Aborting = &aborting;
    TIOParams settings;
    settings.SetGetThumbnail(false);
    try {
      TFileStream stream(fileName);
      LoadComposedFrames(ioGIF, stream, fileName, settings, progress, [&](const TIEComposedFrame& f) {
        if (!gifTaken_.count(f.Index) && !gifFrames_.count(f.Index)) {
          TComposedFrame kept;
          kept.Bitmap = std::make_shared<TIEBitmap>();
          kept.Bitmap->Assign(*f.Bitmap);
          kept.Params = std::make_unique<TIOParams>();
          kept.Params->Assign(*f.Params);
          kept.DelayMs = f.DelayMs;
          gifFrames_[f.Index] = std::move(kept);
        }
        return f.Index < index + kRun;
      });
    } catch (const std::exception& e) {
      result.Why = e.what();
    } catch (...) {
    }
  }
  auto it = gifFrames_.find(index);
  if (it == gifFrames_.end()) {
    if (result.Why.empty()) result.Why = WhyNotLoaded(fileName, 2, std::string());
    return result;
  }
  out = std::move(it->second);
  gifFrames_.erase(it);
  gifTaken_.insert(index);
  result.Ok = true;
  return result;
}

bool TStripIO::DecodesFrameRuns() {
  return !loader_ && !IsFetchedName(fileName_) && ZIziraRiZE::DecodesFrameRuns(FileFormat());
}

TStripLoadResult TStripIO::TakeRunFrame(const std::string& fileName, int index,
                                        const TStripLoadOptions& options, TComposedFrame& out) {
  // Frames decoded per pass from the one asked for, and the most their pictures may hold while they wait
  // for their entries: a run is about one batch per core, and large frames make it shorter.
  constexpr int kRun = 32;
  constexpr int64_t kRunBytes = int64_t(256) << 20;
  TStripLoadResult result;
  if (dropGifWanted_.exchange(false)) DropGifFrames();
  if (!runFrames_.count(index)) {
    // A frame taken before is asked for again (its picture was let go, or playback took it first): that
    // frame alone, so that a strip read out of order does not decode a run per frame.
    const int count = runTaken_.erase(index) ? 1 : kRun;
    int64_t held = 0;
    // The settings a load of one frame would be made with (Load).
    ZIziraRiZE& io = impl_->Io;
    io.AutoAdjustDPI = options.AutoAdjustDpi;
    io.Params().GetMetaData = true;
    try {
      io.LoadFrameRun(fileName, index, count, [&](int32_t i, TIEBitmap& bitmap, TIOParams& params) {
        if (runTaken_.count(i) || runFrames_.count(i)) return true;
        TComposedFrame kept;
        kept.Bitmap = std::make_shared<TIEBitmap>();
        kept.Bitmap->Assign(bitmap);
        kept.Params = std::make_unique<TIOParams>();
        kept.Params->Assign(params);
        held += bitmap.RowLen() * bitmap.Height();
        runFrames_[i] = std::move(kept);
        return held < kRunBytes;
      });
      result.Why = io.AbortReason();
    } catch (const std::exception& e) {
      result.Why = e.what();
    }
  }
  auto it = runFrames_.find(index);
  if (it == runFrames_.end()) return result;
  out = std::move(it->second);
  runFrames_.erase(it);
  runTaken_.insert(index);
  result.Ok = true;
  result.Why.clear();
  return result;
}

void TStripIO::DropGifFrames() {
  gifFrames_.clear();
  gifTaken_.clear();
  runFrames_.clear();
  runTaken_.clear();
}

TIOFileType StripFormatOfFile(const std::string& fileName) {
  // As the counter: a TIFF named .jpg is counted as a TIFF, so its frames are decoded as TIFF pages.
  TIOFileType id = 0;
  try {
    id = DetectFileFormat(fileName, iedmExtensionFallback);
  } catch (const std::exception&) {
    id = 0;  // unreadable now: the load says why
  }
  if (id != 0) return id;
  const std::string ext = QFileInfo(QString::fromStdString(fileName)).suffix().toLower().toStdString();
  if (ext == "wmv") return ioWMV;
  if (IsMediaFileName(fileName) && ext != "avi") return ioMEDIAFILE;
  return 0;
}

bool StripIsImageFile(const std::string& fileName) {
  try {
    // Videos other than AVI have no probe or registry extension, but the load takes them by name.
    return DetectFileFormat(fileName, iedmExtensionFallback) != 0 || IsMediaFileName(fileName);
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> StripReadableExtensions() {
  std::set<std::string> found;
  for (int32_t i = 0, n = FileFormatCount(); i < n; ++i) {
    const TIEFileFormatInfo* f = GetFileFormat(i);
    if (!f || (!f->InternalFormat && !f->ReadFunction)) continue;
    for (int32_t k = 0, m = FormatExtensionCount(f->FileType); k < m; ++k) {
      std::string ext = FormatExtensionAt(f->FileType, k);
      for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
      if (!ext.empty()) found.insert(ext);
    }
  }
  // Videos load by name through the media service, without registry entries of their own.
  for (const char* ext : {"mp4", "m4v", "mov", "mkv", "webm", "mpg", "mpeg", "wmv", "asf", "3gp", "ts", "mts",
                          "m2ts", "vob", "avi"})
    if (IsMediaFileName(std::string("x.") + ext)) found.insert(ext);
  return {found.begin(), found.end()};
}

std::vector<std::string> StripArchiveMemberNames(const std::string& fileName) {
  std::vector<std::string> names;
  try {
    if (DetectFileFormat(fileName, iedmExtensionFallback) != ioArchive) return names;
    TFileStream file(fileName);
    std::vector<int32_t> entries;
    std::string why;
    if (!ArchiveImageEntries(file, entries, why, &names)) names.clear();
  } catch (const std::exception&) {
    names.clear();
  }
  return names;
}

int StripCountFrames(const std::string& fileName) {
  return CountFileFrames(fileName);
}

QString StripNameText(const std::string& bytes) {
  QString out;
  out.reserve(qsizetype(bytes.size()));
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = b[i];
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = len > 0 && i + size_t(len) <= n;
    for (int k = 1; ok && k < len; ++k) {
      ok = (b[i + k] & 0xC0) == 0x80;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok) ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      out.append(QChar(char16_t(0xDC00 + c)));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      out.append(QChar(char16_t(0xD800 + ((cp - 0x10000) >> 10))));
      out.append(QChar(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF))));
    } else {
      out.append(QChar(char16_t(cp)));
    }
    i += size_t(len);
  }
  return out;
}

std::string StripNameBytes(const QString& name) {
  std::string out;
  out.reserve(size_t(name.size()));
  for (qsizetype i = 0; i < name.size(); ++i) {
    char32_t cp = name[i].unicode();
    if (QChar::isHighSurrogate(cp) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
      cp = QChar::surrogateToUcs4(char16_t(cp), name[i + 1].unicode());
      ++i;
    } else if (cp >= 0xDC80 && cp <= 0xDCFF) {
      out.push_back(char(cp - 0xDC00));  // a stray byte of the original name
      continue;
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | (cp >> 6)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | (cp >> 12)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (cp >> 18)));
      out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool StripIsFile(const QString& name) {
  std::error_code ec;
  return std::filesystem::is_regular_file(StripNameBytes(name), ec);
}

bool StripIsDir(const QString& name) {
  std::error_code ec;
  return std::filesystem::is_directory(StripNameBytes(name), ec);
}

bool StripExists(const QString& name) {
  std::error_code ec;
  return std::filesystem::exists(StripNameBytes(name), ec);
}

QString StripAbsoluteName(const QString& name) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(StripNameBytes(name), ec);
  if (ec) return name;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return StripNameText(s);
}

QStringList StripFolderFiles(const QString& folder) {
  QStringList files;
  std::error_code ec;
  const std::string root = StripNameBytes(StripAbsoluteName(folder));
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    const std::string path = it->path().string();
    if (::access(path.c_str(), R_OK) != 0) continue;
    files << StripNameText(path);
  }
  QCollator order;
  order.setCaseSensitivity(Qt::CaseInsensitive);
  std::sort(files.begin(), files.end(),
            [&](const QString& a, const QString& b) { return order.compare(a, b) < 0; });
  return files;
}

void SplitStripName(const std::string& name, std::string& fileName, int& frame) {
  int32_t index = 0;
  fileName = SplitFrameSuffix(name, index);
  frame = index;
}

}  // namespace lightbox
