/*
 * Reads archives through libarchive from a stream, handing out regular files one at a time. Open
 * ties the stream to libarchive by read, seek and skip callbacks, and Next moves to the following
 * file. ReadData then starts that file's data, and ReadMore continues it. Both go through Append,
 * which enforces the size limits and keeps surplus bytes in pending for the following call. The
 * order is Open, Next, ReadData, ReadMore, and Impl holds the state that refuses calls made out of
 * turn.
 */
#include "platform/archive_library.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

#include "platform/format_services.h"
#include "streams/streams.h"

namespace lightbox {

namespace {

// Archives claiming more entries than this are damaged or hostile; the walk stops there.
constexpr int32_t kMaxEntries = 1 << 20;

struct Source {
  TStream* stream = nullptr;
  // Where the archive starts in the stream; libarchive sees offsets counted from here, so an
  // archive may follow other data.
  int64_t base = 0;
  // Kept here rather than in the callback, because libarchive goes on using the block after the
  // callback returns.
  std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
};

// Exceptions are caught in these callbacks because they must not unwind through libarchive's C
// code.
la_ssize_t ReadCallback(archive*, void* data, const void** out) {
  auto* s = static_cast<Source*>(data);
  try {
    int64_t n = s->stream->Read(s->buffer.data(), int64_t(s->buffer.size()));
    *out = s->buffer.data();
    // Zero tells libarchive that the input has ended.
    return la_ssize_t(std::max<int64_t>(0, n));
  } catch (...) {
    return -1;
  }
}

la_int64_t SeekCallback(archive*, void* data, la_int64_t offset, int whence) {
  auto* s = static_cast<Source*>(data);
  try {
    int64_t size = s->stream->Size() - s->base;
    int64_t pos = s->stream->Position() - s->base;
    // With base 100 and a stream of 1100 bytes, seeking -22 from the end gives 1000 - 22 = 978,
    // which is stream position 1078.
    int64_t target = whence == SEEK_SET ? offset : whence == SEEK_CUR ? pos + offset : size + offset;
    if (target < 0) return ARCHIVE_FATAL;
    return s->stream->Seek(s->base + target, TSeekOrigin::soBeginning) - s->base;
  } catch (...) {
    return ARCHIVE_FATAL;
  }
}

la_int64_t SkipCallback(archive* a, void* data, la_int64_t request) {
  auto* s = static_cast<Source*>(data);
  try {
    int64_t remaining = s->stream->Remaining();
    // A request for 5000 bytes with 1200 left skips 1200, and a negative request skips none.
    int64_t n = std::min<int64_t>(std::max<la_int64_t>(0, request), remaining);
    SeekCallback(a, data, n, SEEK_CUR);
    return n;
  } catch (...) {
    return 0;
  }
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

struct TIEArchiveReader::Impl {
  Source source;
  // Declared after source, so it is destroyed first, while the data its callbacks point to still
  // exists.
  std::unique_ptr<archive, ArchiveCloser> a;
  // Owned by the archive handle, so it is never freed here.
  archive_entry* entry = nullptr;
  int32_t files = 0;
  bool dataRead = false;
  bool dataDone = false;         // the current entry's data has been read to its end
  std::vector<uint8_t> pending;  // data read past a prefix's end, not yet handed out
};

TIEArchiveReader::TIEArchiveReader() : impl_(std::make_unique<Impl>()) {}
TIEArchiveReader::~TIEArchiveReader() = default;

// Starts from a fresh Impl, which drops everything kept from an earlier archive. Only a pointer to
// the stream is held, so the stream must outlive the reading.
bool TIEArchiveReader::Open(TStream& stream, std::string& why) {
  impl_ = std::make_unique<Impl>();
  Impl& m = *impl_;
  m.source.stream = &stream;
  m.source.base = stream.Position();
  m.a.reset(archive_read_new());
  if (!m.a) {
    why = "there is not enough memory to open the archive";
    return false;
  }
  archive* a = m.a.get();
  // Only these container formats: libarchive's others include text formats (mtree) and raw data.
  archive_read_support_format_zip(a);
  archive_read_support_format_7zip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_rar(a);
  archive_read_support_format_rar5(a);
  // Compressed tar (.tar.gz, .cbt that is tar.xz, ...): the decompressors libarchive has built in, not
  // archive_read_support_filter_all, which runs outside programs (lrzip, lzop, grzip) on the data for the
  // kinds it has no library for.
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_lzma(a);
  archive_read_support_filter_zstd(a);
  archive_read_support_filter_lz4(a);
  archive_read_set_read_callback(a, ReadCallback);
  archive_read_set_seek_callback(a, SeekCallback);
  archive_read_set_skip_callback(a, SkipCallback);
  archive_read_set_callback_data(a, &m.source);
  if (archive_read_open1(a) != ARCHIVE_OK) {
    why = "the file is not an archive of a supported kind";
    // Without a handle, later calls to Next, ReadData and ReadMore return false.
    m.a.reset();
    return false;
  }
  return true;
}

bool TIEArchiveReader::Next(TIEArchiveEntry& out, std::string& why) {
  Impl& m = *impl_;
  if (!m.a) return false;
  for (;;) {
    if (m.files >= kMaxEntries) {
      why = "the archive lists too many entries";
      return false;
    }
    int r = archive_read_next_header(m.a.get(), &m.entry);
    // The end leaves why untouched; that is how a caller can tell it from damage.
    if (r == ARCHIVE_EOF) return false;
    // A warning still delivers a usable entry, so it does not stop the walk.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      why = "the archive is damaged";
      m.entry = nullptr;
      return false;
    }
    // Folders, links and other special entries are passed over and take no index.
    if (archive_entry_filetype(m.entry) != AE_IFREG) continue;
    m.dataRead = false;
    const char* name = archive_entry_pathname_utf8(m.entry);
    // The UTF-8 form can be missing when the stored name does not convert; the raw name is the
    // fallback.
    if (!name) name = archive_entry_pathname(m.entry);
    out.Name = name ? name : "";
    out.Size = archive_entry_size_is_set(m.entry) ? archive_entry_size(m.entry) : -1;
    out.Index = m.files++;
    return true;
  }
}

bool TIEArchiveReader::ReadData(int64_t maxBytes, std::vector<uint8_t>& out, bool& complete,
                                std::string& why) {
  Impl& m = *impl_;
  out.clear();
  complete = false;
  // An entry's data can be started only once, since it is read forward and not rewound.
  if (!m.a || !m.entry || m.dataRead) {
    why = "the archive entry cannot be read";
    return false;
  }
  m.dataRead = true;
  m.dataDone = false;
  m.pending.clear();
  if (archive_entry_is_encrypted(m.entry)) {
    why = "the archive entry is encrypted";
    return false;
  }
  return Append(maxBytes, out, complete, why);
}

int64_t TIEArchiveReader::DeclaredSize() {
  archive_entry* e = impl_->entry;
  return e && archive_entry_size_is_set(e) ? archive_entry_size(e) : -1;
}

// Unlike ReadData this does not clear out, and maxBytes bounds the total size of out. With 1000
// bytes already there and a maxBytes of 5000, at most 4000 are added. out must not hold more than
// maxBytes on entry.
bool TIEArchiveReader::ReadMore(int64_t maxBytes, std::vector<uint8_t>& out, bool& complete,
                                std::string& why) {
  Impl& m = *impl_;
  complete = m.dataDone;
  if (!m.a || !m.entry || !m.dataRead) {
    why = "the archive entry cannot be read";
    return false;
  }
  if (m.dataDone) return true;
  return Append(maxBytes, out, complete, why);
}

bool TIEArchiveReader::Append(int64_t maxBytes, std::vector<uint8_t>& out, bool& complete, std::string& why) {
  Impl& m = *impl_;
  const int64_t declared = archive_entry_size_is_set(m.entry) ? archive_entry_size(m.entry) : -1;
  // A maxBytes above the constant asks for the whole entry, so a larger entry is an error. A
  // smaller maxBytes asks for a prefix, and the declared size does not matter.
  if (maxBytes > kMaxArchiveEntryBytes && declared > kMaxArchiveEntryBytes) {
    why = "the archive entry is too large";
    return false;
  }
  const int64_t limit = std::min(maxBytes, kMaxArchiveEntryBytes);
  // Grow as data arrives: a declared size is a hint, never trusted for the allocation alone.
  out.reserve(size_t(std::clamp<int64_t>(declared, 0, std::min<int64_t>(limit, 64 << 20))));
  uint8_t chunk[64 * 1024];
  // What a prefix read left of its last chunk comes first.
  if (!m.pending.empty()) {
    const size_t take = size_t(std::min<int64_t>(int64_t(m.pending.size()), limit - int64_t(out.size())));
    out.insert(out.end(), m.pending.begin(), m.pending.begin() + std::ptrdiff_t(take));
    m.pending.erase(m.pending.begin(), m.pending.begin() + std::ptrdiff_t(take));
    // Leftovers mean the limit was reached, so complete stays false and the archive is not
    // touched.
    if (!m.pending.empty()) return true;
  }
  for (;;) {
    la_ssize_t n = archive_read_data(m.a.get(), chunk, sizeof chunk);
    if (n < 0) {
      // Encryption may come to light only when the data is read, so it is asked again here.
      why = archive_entry_is_encrypted(m.entry) ? "the archive entry is encrypted"
                                                : "the archive entry is damaged";
      return false;
    }
    if (n == 0) {
      // dataDone lets a later ReadMore report the end without reading again.
      complete = m.dataDone = true;
      return true;
    }
    const int64_t room = limit - int64_t(out.size());
    // With a limit of 100000 and full chunks of 65536, the second chunk has room for 34464 bytes
    // and the other 31072 go to pending.
    out.insert(out.end(), chunk, chunk + std::min<int64_t>(n, room));
    if (n > room) m.pending.assign(chunk + room, chunk + n);  // for a ReadMore that follows
    if (int64_t(out.size()) >= limit) {
      if (maxBytes > kMaxArchiveEntryBytes) {
        why = "the archive entry is too large";
        return false;
      }
      // A prefix that ends exactly with the entry still reports complete as false, because the end
      // shows only on the next read.
      return true;  // the prefix asked for
    }
  }
}

bool IEArchiveLibraryLoaded() {
  return true;
}

// Walks the headers without reading contents. A damaged archive gives the number of files found
// before the damage.
int32_t IEArchiveEntryCount(const std::string& fileName) {
  try {
    TFileStream file(fileName);
    // Declared after file, so the reader is gone before the stream it points to.
    TIEArchiveReader reader;
    std::string why;
    if (!reader.Open(file, why)) return 0;
    TIEArchiveEntry e;
    int32_t n = 0;
    while (reader.Next(e, why)) ++n;
    return n;
  } catch (...) {
    return 0;  // a file that cannot be opened holds no entries
  }
}

}  // namespace lightbox
