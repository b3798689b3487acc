// Web addresses (http, https, ftp) fetched through libcurl (into memory, or the temporary-file store once
// large), under a size cap, timeouts, a
// bounded number of redirects between those protocols only, and TLS certificate verification against the
// system store. Progress goes through the load's record; its Aborting flag stops the transfer.
#pragma once

#include <cstdint>
#include <string>

#include "streams/progress.h"
#include "streams/spill_buffer.h"

namespace lightbox {

// Whether s starts with prefix, ASCII letters in any case.
bool StartsWithNoCase(const std::string& s, const char* prefix);

// Whether the name is a web address this platform fetches: "http://", "https://" or "ftp://", any case.
bool IEIsWebAddress(const std::string& name);

// Largest download any load takes, whatever the pixel limit.
inline constexpr int64_t kMaxFetchBytes = int64_t(256) << 20;

// The size cap a load with this pixel limit uses: an image file has no reason to be larger than its
// pixels at 4 bytes each (plus 1 MB for headers and metadata), and never more than kMaxFetchBytes.
int64_t IEFetchCapFor(int64_t maxImagePixels);

struct TIEFetchOptions {
  int64_t MaxBytes = -1;               // size cap; negative = IEFetchCapFor(the load's pixel limit)
  int32_t ConnectTimeoutSeconds = 20;  // to resolve the name and connect (TLS handshake included)
  int32_t TotalTimeoutSeconds = 300;   // the whole transfer
  int32_t StallSeconds = 30;           // fails when no byte arrives for this long
  int32_t MaxRedirects = 5;
  std::string CAFile;  // a PEM bundle trusted instead of the system store (empty: the system store)
  // A body larger than this (announced or arrived) goes to the temporary-file store, not the heap.
  int64_t SpillBytes = TIESpillBuffer::kDefaultSpillBytes;
};

// Fetches the whole resource at url into body (decoded when the server compressed it for transfer), which
// is finished (readable) after a success and empty after a failure.
// Reports the percentage of the announced size through progress as bytes arrive; when its Aborting flag
// is set the transfer stops within a fraction of a second. False, with a reason for the user in why, on
// any failure (HTTP status, name not resolved, certificate, timeout, too large, cancelled, ...). The reason
// never holds the address, which may carry credentials.
bool IEFetchUrl(const std::string& url, const TIEFetchOptions& options, TProgressRec& progress,
                TIESpillBuffer& body, std::string& why);

}  // namespace lightbox
