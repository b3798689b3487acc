// Loads of names that are not plain paths: web addresses (through the loopback test server), names inside
// archives, file:// URIs and device names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "io/archive_frames.h"
#include "io/frame_count.h"
#include "io/io_test_support.h"
#include "io/zip_test_support.h"
#include "io/zizirarize.h"
#include "metadata/tiff_ifd_reader_testbuilder.h"
#include "platform/fetch_test_server.h"

namespace lightbox {
namespace {

using testing::Bytes;
using testing::MakeTestImage;
using testing::Str;

// Three 8-bit grey pages, page i being (i + 1) pixels wide and one row high.
Bytes ThreePageTiff() {
  // Page i is i + 1 pixels wide, so a loaded width tells which page was read: width 3 means page
  // 2. Its row is i + 1 bytes of value 40 x (i + 1), three bytes of 120 for that page.
  testing::TiffBuilder b(true);
  for (uint64_t i = 0; i < 3; ++i) {
    b.Align();
    // Taken after Align, which may lengthen the data, and before the pixels go in: tag 273 has to
    // hold the position of the first pixel byte.
    const uint64_t strip = b.data.size();
    for (uint64_t x = 0; x <= i; ++x) b.data.push_back(uint8_t(40 * (i + 1)));
    b.AddIFD({{256, 4, {i + 1}},
              {257, 4, {1}},
              {258, 3, {8}},
              {262, 3, {1}},
              {273, 4, {strip}},
              {277, 3, {1}},
              {278, 4, {1}},
              {279, 4, {i + 1}}});
  }
  b.Chain();
  return b.data;
}

class WebLoad : public testing::RegistryFixture {
 protected:
  void SetUp() override {
    // The base registers the built-in formats first; the test format then joins them. These files
    // are in the folder before the server starts on it, and a test may add more later, as the slow
    // download does.
    RegistryFixture::SetUp();
    RegisterTestFormat();
    dir.Write("pages.tif", ThreePageTiff());
    dir.Write("img.tst", MakeTestImage(5, 40));
    dir.Write("notes.txt", Str("plain text, no image"));
    dir.Write("face.wbmp", Bytes{0, 0, 9, 2, 0xFF, 0x80, 0x00, 0x00});
    server = std::make_unique<testing::FetchTestServer>(testing::FetchTestServer::Options{dir.Path("")});
  }
  // How many times the server sent the file.
  std::string Hits(const std::string& name) {
    bool aborting = false;
    TProgressRec rec;
    InitProgress(nullptr, &aborting, rec, nullptr);
    TIESpillBuffer body;
    std::string why;
    // A failed query returns its reason as the text, so a comparison with a count fails and shows
    // why. Asking for hits is not itself counted: the number goes from 2 to 3 across one such
    // query and one fetch.
    if (!IEFetchUrl(server->Url("/hits/" + name), TIEFetchOptions{}, rec, body, why)) return why;
    const std::vector<uint8_t> text = body.Bytes();
    return std::string(text.begin(), text.end());
  }
  testing::TempDir dir;
  // Declared after dir, so it is destroyed first, before the folder it serves is removed.
  std::unique_ptr<testing::FetchTestServer> server;
};

TEST_F(WebLoad, AFrameOfAMultiPageFileAtAnAddress) {
  ZIziraRiZE io;
  int finished = 0;
  io.OnFinishWork = [&](void*) { ++finished; };
  const std::string url = server->Url("/files/pages.tif");
  ASSERT_TRUE(io.LoadFromFile(url + "::2")) << io.AbortReason();
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
  EXPECT_EQ(io.Params().FileType, ioTIFF);
  // The suffix picks the page and is split off: Filename keeps the bare address and ImageIndex the
  // 2.
  EXPECT_EQ(io.Params().Filename, url);
  EXPECT_EQ(io.Params().ImageIndex(), 2);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(CountFileFrames(url), 3);
  EXPECT_EQ(Hits("pages.tif"), "2") << "one fetch for the load, one for the count: none per probe";
  // A component that keeps its download loads every frame of the address from one fetch.
  ZIziraRiZE keeping;
  keeping.KeepDownload = true;
  // The order 0, 2, 1 goes back as well as forward, and the hit count still rises by one, from 2
  // to 3.
  for (int32_t page : {0, 2, 1}) {
    ASSERT_TRUE(keeping.LoadFromFile(url + "::" + std::to_string(page))) << keeping.AbortReason();
    EXPECT_EQ(keeping.IEBitmap()->Width(), page + 1);
  }
  EXPECT_EQ(Hits("pages.tif"), "3");
  // Parameters only, from the address.
  ZIziraRiZE params;
  ASSERT_TRUE(params.ParamsFromFile(url)) << params.AbortReason();
  EXPECT_EQ(params.Params().Width, 1);
  EXPECT_EQ(params.Params().FileType, ioTIFF);
  EXPECT_EQ(params.Params().Filename, url);
  EXPECT_TRUE(params.IEBitmap()->IsEmpty());
  EXPECT_FALSE(params.ParamsFromFile(server->Url("/missing")));
  EXPECT_NE(params.AbortReason().find("HTTP 404"), std::string::npos) << params.AbortReason();
  // params still held ioTIFF from the call before; the failed one has to clear it.
  EXPECT_EQ(params.Params().FileType, 0);
  ZIziraRiZE plain;
  ASSERT_TRUE(plain.LoadFromFile(server->Url("/redirect/img.tst")));
  EXPECT_EQ(plain.IEBitmap()->Height(), 40);
  EXPECT_EQ(plain.Params().FileType, testing::kTestFormat);
  // A format without a magic number is told by the address's extension, query and all.
  ASSERT_TRUE(plain.LoadFromFile(server->Url("/files/face.wbmp?v=1")));
  EXPECT_EQ(plain.Params().FileType, ioWBMP);
}

TEST_F(WebLoad, FailuresSayWhyAndNotifyOnce) {
  struct Case {
    const char* path;
    const char* why;
  };
  const Case cases[] = {
      {"/missing", "HTTP 404"},
      {"/files/notes.txt", "not an image format"},
      {"/short-length/pages.tif", ""},  // ten bytes of a TIFF: the reader says why
      {"/loop", "redirects too many times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new component for each case, so neither a reason nor a finish count can come from the case
    // before.
    ZIziraRiZE io;
    int finished = 0;
    io.OnFinishWork = [&](void*) { ++finished; };
    EXPECT_FALSE(io.LoadFromFile(server->Url(c.path)));
    EXPECT_TRUE(io.Aborting());
    // An empty why is found in whatever string there is, so for the short TIFF the check that
    // counts is the next one, that some reason was given.
    EXPECT_NE(io.AbortReason().find(c.why), std::string::npos) << io.AbortReason();
    EXPECT_FALSE(io.AbortReason().empty());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(io.ProgressTask(), ietUnknown);
  }
  EXPECT_EQ(CountFileFrames(server->Url("/missing")), 0);
}

// SetAborting from another thread stops a download that is still arriving, at once.
TEST_F(WebLoad, CancelDuringTheDownload) {
  dir.Write("slow.tst", MakeTestImage(200, 200));  // 40 KB: two seconds at the slow route's pace
  TIEBitmap target;
  ZIziraRiZE io(&target);
  std::atomic<int> finished{0};
  // Atomic because callbacks of the load raise it while the stopper thread reads it.
  std::atomic<int> reports{0};
  io.OnFinishWork = [&](void*) { ++finished; };
  io.OnProgress = [&](void*, int32_t) { ++reports; };
  std::thread stopper([&] {
    // The stopper waits for three progress reports, so the cancel falls in a load that is under
    // way. The ten-second end lets the thread finish, and join return, when no reports come.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reports < 3 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io.SetAborting(true);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(io.LoadFromFile(server->Url("/slow/slow.tst")));
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  // Well below the two seconds of the whole transfer: a load that noticed the cancel only at the
  // end would take longer.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(io.AbortReason(), "the download was cancelled");
  EXPECT_EQ(finished, 1);
  EXPECT_TRUE(target.IsEmpty());
}

TEST_F(WebLoad, FileUrisAndDeviceNames) {
  const std::string path = dir.Write("a b.tst", MakeTestImage(3, 3));
  ZIziraRiZE io;
  // dir.Path starts with a slash, so the address has three. Filename is then the decoded local
  // path, with its space and without the frame suffix.
  ASSERT_TRUE(io.LoadFromFile("file://" + dir.Path("a%20b.tst") + "::0")) << io.AbortReason();
  EXPECT_EQ(io.Params().Filename, path);
  // An unescaped space is taken as it stands, and the slash needed after localhost is the first
  // character of path.
  ASSERT_TRUE(io.LoadFromFile("FILE://localhost" + path));
  EXPECT_EQ(CountFileFrames("file://" + dir.Path("a%20b.tst")), 7) << "the test format counts 7";
  struct Case {
    std::string name;
    const char* why;
  };
  // The name file:a.tst counts as a file URI but lacks the two slashes. In the usb name the sixth
  // character is s, where a drive path has its colon, which makes it a device name.
  const Case cases[] = {
      {"file://otherhost/a.tst", "another host"},
      {"file:a.tst", "not valid"},
      {"WPD:/phone/DCIM/a.jpg", "portable-device"},
      {"\\\\?\\usb#vid_1234/a.jpg", "portable-device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(io.LoadFromFile(c.name));
    EXPECT_TRUE(io.Aborting());
    EXPECT_NE(io.AbortReason().find(c.why), std::string::npos) << io.AbortReason();
  }
}

// A zip written with libarchive: each (path, bytes) as a file entry.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& files) {
  const Bytes zip = testing::ZipOf(files);
  // Opening truncates, so writing to the same path replaces the archive; the test below relies on
  // this to swap the entry. The file is closed on return.
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(zip.data()), std::streamsize(zip.size()));
  ASSERT_TRUE(out.good()) << path;
}

class ArchivePaths : public testing::RegistryFixture {
 protected:
  testing::TempDir dir;
};

TEST_F(ArchivePaths, EntriesByTheirPath) {
  const std::string zip = dir.Path("comics.cbz");
  WriteZip(zip, {{"2024/deep/pages.tif", ThreePageTiff()}, {"2024/notes.txt", Str("no image")}});
  const std::string pages = zip + "/2024/deep/pages.tif";
  EXPECT_EQ(CountFileFrames(pages), 3);
  ZIziraRiZE io;
  int finished = 0;
  io.OnFinishWork = [&](void*) { ++finished; };
  ASSERT_TRUE(io.LoadFromFile(pages + "::2")) << io.AbortReason();
  EXPECT_EQ(io.IEBitmap()->Width(), 3) << "the entry's own third page";
  EXPECT_EQ(io.Params().FileType, ioTIFF);
  EXPECT_EQ(io.Params().Filename, pages);
  EXPECT_EQ(io.Params().ImageIndex(), 2);
  EXPECT_EQ(finished, 1);
  // Backslashes separate folders too, and reach the same entry that was stored with forward
  // slashes.
  ASSERT_TRUE(io.LoadFromFile(zip + "\\2024\\deep\\pages.tif::0"));
  EXPECT_EQ(io.IEBitmap()->Width(), 1);

  struct Case {
    std::string name;
    const char* why;
  };
  const Case cases[] = {
      {zip + "/2024/deep/other.tif", "no entry 2024/deep/other.tif"},
      {zip + "/2024/notes.txt", "not an image"},
      {pages + "::3", "no such page"},
      {dir.Path("absent.zip") + "/a.png", "not an image format"},  // no archive there: an unknown name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    finished = 0;
    EXPECT_FALSE(io.LoadFromFile(c.name));
    EXPECT_TRUE(io.Aborting());
    EXPECT_NE(io.AbortReason().find(c.why), std::string::npos) << io.AbortReason();
    EXPECT_EQ(finished, 1);
  }
  EXPECT_EQ(CountFileFrames(zip + "/2024/deep/other.tif"), 0);
  ZIziraRiZE params;
  ASSERT_TRUE(params.ParamsFromFile(pages)) << params.AbortReason();
  EXPECT_EQ(params.Params().FileType, ioTIFF);
  EXPECT_EQ(params.Params().Filename, pages);
  EXPECT_FALSE(params.ParamsFromFile(zip + "/2024/deep/other.tif"));
  EXPECT_NE(params.AbortReason().find("no entry"), std::string::npos) << params.AbortReason();

  // A component that keeps what it reads counts the entry and loads its pages from one read: the archive
  // replaced after the count (its entry without pages now) does not reach them.
  ZIziraRiZE keeping;
  keeping.KeepDownload = true;
  // The count has to come before the archive is replaced: it does the one read whose bytes the
  // loads below use.
  EXPECT_EQ(keeping.CountFrames(pages), 3);
  Bytes onePage = ThreePageTiff();
  // Bytes 4 to 7 of a TIFF header hold the offset of the first directory. The pages are still in
  // the data, but nothing leads to them.
  onePage[4] = 0, onePage[5] = 0, onePage[6] = 0, onePage[7] = 0;  // no first directory: no page
  WriteZip(zip, {{"2024/deep/pages.tif", onePage}});
  for (int32_t page : {2, 0, 1}) {
    ASSERT_TRUE(keeping.LoadFromFile(pages + "::" + std::to_string(page))) << keeping.AbortReason();
    EXPECT_EQ(keeping.IEBitmap()->Width(), page + 1);
  }
  EXPECT_EQ(CountFileFrames(pages), 0) << "a component that keeps nothing reads the new entry";

  // The shipped fixtures: a folder inside a zip, a tar and a 7z.
  for (const char* name : {"pics.zip", "pics.tar", "pics.7z"}) {
    SCOPED_TRACE(name);
    const std::string blue =
        std::string(LB_SOURCE_DIR) + "/src/io/testdata/archive/" + name + "/sub/blue.bmp";
    ASSERT_TRUE(io.LoadFromFile(blue)) << io.AbortReason();
    EXPECT_EQ(io.IEBitmap()->Width(), 5);
    EXPECT_EQ(io.Params().FileType, ioBMP);
    EXPECT_EQ(CountFileFrames(blue), 1);
  }
}

}  // namespace
}  // namespace lightbox
