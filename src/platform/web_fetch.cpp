#include "platform/web_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

namespace lightbox {

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(uint8_t(s[i])) != std::tolower(uint8_t(prefix[i]))) return false;
  return true;
}

namespace {

// libcurl's global set-up is not safe to race with; it runs once, on first use.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

struct Sink {
  TIESpillBuffer* body;
  CURL* easy;
  int64_t cap;
  bool tooLarge = false;
  bool announced = false;
  std::string storeWhy;  // the file store could not take the body
};

size_t Write(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (!sink->announced) {
    // The headers are in by the first byte: a large announced body goes to the file store from the start.
    sink->announced = true;
    curl_off_t total = -1;
    curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    if (total > 0 && total <= sink->cap && !sink->body->Expect(int64_t(total), sink->storeWhy)) return 0;
  }
  // The announced size was checked before the body; this holds the bytes as they arrive (a missing or
  // lying Content-Length, a compressed transfer).
  if (sink->body->Size() + int64_t(n) > sink->cap) {
    sink->tooLarge = true;
    return 0;  // stops the transfer
  }
  if (!sink->body->Append(data, n, sink->storeWhy)) return 0;
  return n;
}

std::string MegaBytes(int64_t bytes) {
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

std::string Reason(CURLcode code, CURL* easy, int64_t cap) {
  switch (code) {
    case CURLE_HTTP_RETURNED_ERROR: {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      return "the server answered HTTP " + std::to_string(status);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "the host name could not be resolved";
    case CURLE_COULDNT_CONNECT:
      return "the server could not be reached";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "the server's certificate could not be verified";
    case CURLE_SSL_CONNECT_ERROR:
      return "the secure connection could not be set up";
    case CURLE_OPERATION_TIMEDOUT:
      return "the download timed out";
    case CURLE_FILESIZE_EXCEEDED:
      return "the file is larger than the download limit of " + MegaBytes(cap);
    case CURLE_TOO_MANY_REDIRECTS:
      return "the address redirects too many times";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "the address (or a redirect) uses a protocol that is not fetched";
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return "the download ended early";
    case CURLE_REMOTE_FILE_NOT_FOUND:
      return "the server has no such file";
    case CURLE_LOGIN_DENIED:
    case CURLE_REMOTE_ACCESS_DENIED:
      return "the server refused access";
    case CURLE_BAD_CONTENT_ENCODING:
      return "the server's compressed data is damaged";
    case CURLE_URL_MALFORMAT:
      return "the web address is not valid";
    default:
      return std::string("the download failed: ") + curl_easy_strerror(code);
  }
}

}  // namespace

bool IEIsWebAddress(const std::string& name) {
  return StartsWithNoCase(name, "http://") || StartsWithNoCase(name, "https://") ||
         StartsWithNoCase(name, "ftp://");
}

int64_t IEFetchCapFor(int64_t maxImagePixels) {
  if (maxImagePixels <= 0) return kMaxFetchBytes;
  const int64_t pixels = std::min<int64_t>(maxImagePixels, kMaxFetchBytes);  // no overflow below
  return std::min<int64_t>(kMaxFetchBytes, pixels * 4 + (int64_t(1) << 20));
}

bool IEFetchUrl(const std::string& url, const TIEFetchOptions& options, TProgressRec& progress,
                TIESpillBuffer& body, std::string& why) {
  body.Reset(options.SpillBytes);
  if (!IEIsWebAddress(url)) {
    why = "the address uses a protocol that is not fetched";
    return false;
  }
  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    why = "the download could not be started";
    return false;
  }
  const int64_t cap = options.MaxBytes >= 0 ? options.MaxBytes : IEFetchCapFor(PixelLimit(progress));
  CURL* e = easy.get();
  Sink sink{&body, e, cap, false, false, {}};
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, long(std::max(0, options.MaxRedirects)));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);  // loads run on worker threads
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every encoding this libcurl decodes
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.CAFile.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, long(std::max(1, options.ConnectTimeoutSeconds)));
  curl_easy_setopt(e, CURLOPT_TIMEOUT, long(std::max(1, options.TotalTimeoutSeconds)));
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(cap));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "lightbox");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_multi_add_handle(multi.get(), e);

  // The multi interface waits at most 100 ms at a time, so that a stop asked for through the record is
  // seen promptly even while the server sends nothing.
  using Clock = std::chrono::steady_clock;
  auto lastReport = Clock::now() - std::chrono::seconds(1);
  int32_t lastPer = -99;
  bool cancelled = false, stalled = false;
  const auto stallAfter = std::chrono::seconds(std::max(1, options.StallSeconds));
  auto lastByte = Clock::now();
  curl_off_t lastGot = 0;
  int running = 1;
  CURLcode result = CURLE_OK;
  while (running) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    curl_off_t got = 0, total = -1;
    curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &got);
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    // Bytes that stop arriving: counted here, since libcurl's low-speed check averages over seconds of
    // history and so reacts late.
    if (got != lastGot) {
      lastGot = got;
      lastByte = Clock::now();
    } else if (running && Clock::now() - lastByte >= stallAfter) {
      stalled = true;
      break;
    }
    const int32_t per = total > 0 ? int32_t(std::min<curl_off_t>(99, got * 100 / total)) : 0;
    // The event is also the way a stop from another thread reaches the flag: call it a few times a second.
    const auto now = Clock::now();
    if (per != lastPer || now - lastReport >= std::chrono::milliseconds(200)) {
      lastPer = per;
      lastReport = now;
      ReportProgress(progress, per);
    }
    if (IsAborting(progress)) {
      cancelled = true;
      break;
    }
    if (running) curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  if (!cancelled && !stalled && result == CURLE_OK) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);
  if (cancelled) {
    why = "the download was cancelled";
  } else if (stalled) {
    why = "the download timed out: no data arrived for " + std::to_string(stallAfter.count()) + " s";
  } else if (sink.tooLarge) {
    why = "the file is larger than the download limit of " + MegaBytes(cap);
  } else if (!sink.storeWhy.empty()) {
    why = sink.storeWhy;
  } else if (result != CURLE_OK) {
    why = Reason(result, e, cap);
  } else if (body.Empty()) {
    why = "the download is empty";
  } else {
    body.Finish();
    return true;
  }
  body.Clear();
  return false;
}

}  // namespace lightbox
