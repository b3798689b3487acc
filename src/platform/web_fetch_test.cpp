#include "platform/web_fetch.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fetch_test_server.h"

namespace lightbox {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class WebFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      ("lbfetch-" + std::to_string(getpid())));
    std::filesystem::create_directories(*root_);
    data_ = new Bytes(300 * 1024);
    for (size_t i = 0; i < data_->size(); ++i) (*data_)[i] = uint8_t((i * 7919) >> 5);
    std::ofstream(*root_ / "data.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data_->data()), std::streamsize(data_->size()));
    Bytes big(1536 * 1024, 0x5A);
    std::ofstream(*root_ / "big.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(big.data()), std::streamsize(big.size()));
    http_ = new testing::FetchTestServer({root_->string()});
  }
  static void TearDownTestSuite() {
    delete http_;
    std::filesystem::remove_all(*root_);
    delete root_;
    delete data_;
  }

  // A fetch with its own abort flag; short timeouts so that the failing cases end quickly.
  struct Fetch {
    bool aborting = false;
    TProgressRec rec;
    TIESpillBuffer body;
    std::string why;
    TIEFetchOptions options;
    Fetch() {
      InitProgress(nullptr, &aborting, rec, nullptr);
      options.ConnectTimeoutSeconds = 5;
      options.TotalTimeoutSeconds = 20;
      options.StallSeconds = 2;
    }
    bool Run(const std::string& url) { return IEFetchUrl(url, options, rec, body, why); }
    Bytes Body() const { return body.Bytes(); }
  };

  static std::filesystem::path* root_;
  static Bytes* data_;
  static testing::FetchTestServer* http_;
};
std::filesystem::path* WebFetch::root_ = nullptr;
Bytes* WebFetch::data_ = nullptr;
testing::FetchTestServer* WebFetch::http_ = nullptr;

TEST_F(WebFetch, WhatTheServerSendsAndHowItFails) {
  struct Case {
    const char* path;
    int64_t cap;   // -1: the default
    size_t bytes;  // expected body size on success
    const char* why;
  };
  const size_t all = data_->size();
  const Case cases[] = {
      {"/files/data.bin", -1, all, nullptr},
      {"/redirect/data.bin", -1, all, nullptr},
      {"/gzip/data.bin", -1, all, nullptr},
      // A server that announces fewer bytes than it sends: only the announced ones are taken.
      {"/short-length/data.bin", -1, 10, nullptr},
      {"/loop", -1, 0, "redirects too many times"},
      {"/to-file", -1, 0, "protocol that is not fetched"},
      {"/missing", -1, 0, "HTTP 404"},
      {"/truncated/data.bin", -1, 0, "ended early"},
      {"/huge-length", -1, 0, "larger than the download limit"},
      {"/files/data.bin", 100 * 1024, 0, "larger than the download limit of 1 MB"},
      {"/endless", 1 << 20, 0, "larger than the download limit"},
      {"/gzip/data.bin", 100 * 1024, 0, "larger than the download limit"},
      {"/stall/data.bin", -1, 0, "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));

    Fetch f;
    f.options.MaxBytes = c.cap;
    const bool ok = f.Run(http_->Url(c.path));
    if (!c.why) {
      ASSERT_TRUE(ok) << f.why;
      ASSERT_EQ(f.body.Size(), int64_t(c.bytes));
      const Bytes got = f.Body();
      EXPECT_TRUE(std::equal(got.begin(), got.end(), data_->begin()));
      EXPECT_FALSE(f.body.Spilled());
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(f.why.find(c.why), std::string::npos) << f.why;
      EXPECT_TRUE(f.body.Empty());
    }
  }
}

TEST_F(WebFetch, AddressesItDoesNotFetch) {
  // A port nobody listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(s);
  Fetch refused;
  EXPECT_FALSE(refused.Run("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/a.png"));
  EXPECT_EQ(refused.why, "the server could not be reached");

  // A name under the reserved .invalid domain never resolves. The resolver is told to give up quickly, so
  // that a host without a reachable name server also answers "not resolved" rather than timing out.
  setenv("RES_OPTIONS", "timeout:1 attempts:1", 0);
  Fetch unknown;
  unknown.options.ConnectTimeoutSeconds = 15;
  EXPECT_FALSE(unknown.Run("https://user:secret@lightbox-test.invalid/a.png"));
  EXPECT_EQ(unknown.why, "the host name could not be resolved");

  Fetch file;
  EXPECT_FALSE(file.Run("file:///etc/passwd"));
  EXPECT_FALSE(file.why.empty());
  EXPECT_TRUE(IEIsWebAddress("HTTPS://example.org/a.png"));
  EXPECT_TRUE(IEIsWebAddress("ftp://example.org/a.png"));
  EXPECT_FALSE(IEIsWebAddress("file:///a.png"));
  EXPECT_FALSE(IEIsWebAddress("/home/http://a.png"));
}

// Bodies over the threshold go to the file store whether their size was announced (a file), came with
// the compressed transfer only (gzip) or was never said (chunked); the cap still holds for them.
TEST_F(WebFetch, LargeBodiesGoToTheFileStore) {
  const struct {
    const char* path;
    const char* why;
  } cases[] = {
      {"/files/data.bin", nullptr},
      {"/gzip/data.bin", nullptr},
      {"/chunked/data.bin", nullptr},
      {"/endless", "larger than the download limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Fetch f;
    f.options.SpillBytes = 64 * 1024;
    f.options.MaxBytes = 1 << 20;
    const bool ok = f.Run(http_->Url(c.path));
    if (c.why) {
      EXPECT_FALSE(ok);
      EXPECT_NE(f.why.find(c.why), std::string::npos) << f.why;
      EXPECT_TRUE(f.body.Empty());
      continue;
    }
    ASSERT_TRUE(ok) << f.why;
    EXPECT_TRUE(f.body.Spilled());
    EXPECT_EQ(f.Body(), *data_);
  }
  // A following small body in the same buffer is held in memory again.
  Fetch f;
  f.options.SpillBytes = 64 * 1024;
  ASSERT_TRUE(f.Run(http_->Url("/files/big.bin")));
  EXPECT_TRUE(f.body.Spilled());
  ASSERT_TRUE(f.Run(http_->Url("/short-length/data.bin")));
  EXPECT_FALSE(f.body.Spilled());
  EXPECT_EQ(f.body.Size(), 10);
}

TEST_F(WebFetch, CapFollowsThePixelLimit) {
  EXPECT_EQ(IEFetchCapFor(1000), 4000 + (1 << 20));
  EXPECT_EQ(IEFetchCapFor(int64_t(1) << 30), kMaxFetchBytes);
  EXPECT_EQ(IEFetchCapFor(INT64_MAX), kMaxFetchBytes);
  EXPECT_EQ(IEFetchCapFor(-1), kMaxFetchBytes);
  // A load's record carries the limit the default cap is taken from.
  TIELoadLimits limits;
  limits.MaxImagePixels = 1000;
  limits = limits.Resolved();
  Fetch f;
  f.rec.Limits = &limits;
  EXPECT_FALSE(f.Run(http_->Url("/files/big.bin")));
  EXPECT_NE(f.why.find("larger than the download limit"), std::string::npos) << f.why;
  limits.MaxImagePixels = 1 << 20;
  ASSERT_TRUE(f.Run(http_->Url("/files/big.bin"))) << f.why;
}

// A stop asked for from another thread ends a transfer that is still arriving, within a fraction of a
// second; progress rises while it arrives.
TEST_F(WebFetch, CancelStopsATransferPromptly) {
  Fetch f;
  std::vector<int32_t> seen;
  // As in a load: the stop reaches the record's flag through the progress event, on the loading thread.
  std::atomic<bool> stop{false};
  f.rec.OnProgress = [&](void*, int32_t per) {
    seen.push_back(per);
    if (stop) f.aborting = true;
  };
  Clock::time_point askedAt;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    askedAt = Clock::now();
    stop = true;
  });
  const bool ok = f.Run(http_->Url("/slow/data.bin"));  // 300 KB at 20 KB/s: 15 s
  const auto returned = Clock::now();
  stopper.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(f.why, "the download was cancelled");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returned - askedAt).count(), 500);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.back(), 0);
  EXPECT_LT(seen.back(), 100);
}

TEST_F(WebFetch, HttpsVerifiesTheCertificate) {
  testing::FetchTestServer https({root_->string(), true});
  Fetch trusted;
  trusted.options.CAFile = https.Certificate();
  ASSERT_TRUE(trusted.Run(https.Url("/files/data.bin"))) << trusted.why;
  EXPECT_EQ(trusted.Body(), *data_);
  Fetch untrusted;  // the system store does not know the test's certificate
  EXPECT_FALSE(untrusted.Run(https.Url("/files/data.bin")));
  EXPECT_EQ(untrusted.why, "the server's certificate could not be verified");
}

}  // namespace
}  // namespace lightbox
