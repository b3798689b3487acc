// Loads of names that are not plain paths: web addresses (through the loopback test server), file:// URIs
// and device names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "io/frame_count.h"
#include "io/io_test_support.h"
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
  testing::TiffBuilder b(true);
  for (uint64_t i = 0; i < 3; ++i) {
    b.Align();
    // The offset is taken before the pixels are pushed, so that tag 273 below points at the page's
    // first byte and not past its strip.
    const uint64_t strip = b.data.size();
    for (uint64_t x = 0; x <= i; ++x) b.data.push_back(uint8_t(40 * (i + 1)));
    // Each entry is a TIFF tag, its field type (3 for 16-bit, 4 for 32-bit) and its values. For i
    // = 2 the page is 3 wide (256), 1 high (257), with a strip of 3 bytes (279) of grey 120.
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

// Gives each test a fresh directory of sample files and a loopback server over it. A test may add
// files after SetUp, as the cancel test does, since the server reads from the same directory.
class WebLoad : public testing::RegistryFixture {
 protected:
  void SetUp() override {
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
    std::vector<uint8_t> body;
    std::string why;
    // On failure the reason is returned in place of the count, so a comparison with "2" fails and
    // prints why.
    if (!IEFetchUrl(server->Url("/hits/" + name), TIEFetchOptions{}, rec, body, why)) return why;
    return std::string(body.begin(), body.end());
  }
  testing::TempDir dir;
  // Declared after dir, so it is destroyed first and the directory outlives the server.
  std::unique_ptr<testing::FetchTestServer> server;
};

TEST_F(WebLoad, AFrameOfAMultiPageFileAtAnAddress) {
  ZIziraRiZE io;
  int finished = 0;
  io.OnFinishWork = [&](void*) { ++finished; };
  const std::string url = server->Url("/files/pages.tif");
  // Frame numbers start at 0, so "::2" is the third page, 3 pixels wide. The suffix is split off
  // before the fetch, which is why Filename below is the bare address.
  ASSERT_TRUE(io.LoadFromFile(url + "::2")) << io.AbortReason();
  EXPECT_EQ(io.IEBitmap()->Width(), 3);
  EXPECT_EQ(io.Params().FileType, ioTIFF);
  EXPECT_EQ(io.Params().Filename, url);
  EXPECT_EQ(io.Params().ImageIndex(), 2);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(CountFileFrames(url), 3);
  EXPECT_EQ(Hits("pages.tif"), "2") << "one fetch for the load, one for the count: none per probe";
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
    // A new loader for each case, so neither a reason nor an abort state carries over from the one
    // before.
    ZIziraRiZE io;
    int finished = 0;
    io.OnFinishWork = [&](void*) { ++finished; };
    EXPECT_FALSE(io.LoadFromFile(server->Url(c.path)));
    EXPECT_TRUE(io.Aborting());
    EXPECT_NE(io.AbortReason().find(c.why), std::string::npos) << io.AbortReason();
    EXPECT_FALSE(io.AbortReason().empty());
    // A failed download runs in a scope that sends no finish event; the FailLoad after it sends
    // the single one counted here.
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
  // Atomic because the stopper thread reads reports while the loading thread raises it.
  std::atomic<int> finished{0};
  std::atomic<int> reports{0};
  io.OnFinishWork = [&](void*) { ++finished; };
  io.OnProgress = [&](void*, int32_t) { ++reports; };
  std::thread stopper([&] {
    // The deadline ends the wait when no progress arrives, so a broken download fails the test
    // instead of hanging it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reports < 3 && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io.SetAborting(true);
  });
  const auto t0 = std::chrono::steady_clock::now();
  // EXPECT rather than ASSERT: returning early would destroy a joinable thread, which ends the
  // whole program.
  EXPECT_FALSE(io.LoadFromFile(server->Url("/slow/slow.tst")));
  const auto took = std::chrono::steady_clock::now() - t0;
  stopper.join();
  // Well under the two seconds the full transfer takes, so passing means the load did not wait for
  // the rest.
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_EQ(io.AbortReason(), "the download was cancelled");
  EXPECT_EQ(finished, 1);
  // Decoding starts only after a complete download, so the attached bitmap has received nothing.
  EXPECT_TRUE(target.IsEmpty());
}

TEST_F(WebLoad, FileUrisAndDeviceNames) {
  const std::string path = dir.Write("a b.tst", MakeTestImage(3, 3));
  ZIziraRiZE io;
  // Covers two steps at once: "::0" is cut off first, then %20 is decoded to a space, giving the
  // path that was written.
  ASSERT_TRUE(io.LoadFromFile("file://" + dir.Path("a%20b.tst") + "::0")) << io.AbortReason();
  EXPECT_EQ(io.Params().Filename, path);
  // The scheme is matched whatever its case, and the host localhost counts as this machine, unlike
  // otherhost below.
  ASSERT_TRUE(io.LoadFromFile("FILE://localhost" + path));
  EXPECT_EQ(CountFileFrames("file://" + dir.Path("a%20b.tst")), 7) << "the test format counts 7";
  struct Case {
    std::string name;
    const char* why;
  };
  const Case cases[] = {
      {"file://otherhost/a.tst", "another host"},
      {"file:a.tst", "not valid"},
      {"WPD:/phone/DCIM/a.jpg", "portable-device"},
      {"\\\\?\\usb#vid_1234/a.jpg", "portable-device"},
  };
  // The loader is reused on purpose: each call must replace the previous case's reason, or the
  // search for the new text would fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(io.LoadFromFile(c.name));
    EXPECT_TRUE(io.Aborting());
    EXPECT_NE(io.AbortReason().find(c.why), std::string::npos) << io.AbortReason();
  }
}

}  // namespace
}  // namespace lightbox
