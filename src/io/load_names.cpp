/*
 * Tells kinds of load names apart by their spelling and takes the usable path out of two of them.
 * FileUriToPath is stricter than IsFileUri: "file:a.png" passes as a URI and is then refused with
 * a reason. It sets path on success and why on failure, leaving the other untouched. The functions
 * keep no state between calls.
 */
#include "io/load_names.h"

#include <cctype>
#include <cstdint>

#include "io/archive_frames.h"
#include "platform/web_fetch.h"

namespace lightbox {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(std::tolower(uint8_t(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

bool IsFileUri(const std::string& name) {
  return StartsWithNoCase(name, "file:");
}

bool IsDeviceName(const std::string& name) {
  if (StartsWithNoCase(name, "WPD:")) return true;
  // A drive path such as \\?\C:\a has its colon at index 5 and stays a plain path.
  return name.rfind("\\\\?\\", 0) == 0 && !(name.size() > 5 && name[5] == ':');
}

bool FileUriToPath(const std::string& uri, std::string& path, std::string& why) {
  if (!StartsWithNoCase(uri, "file://")) {
    why = "the file address is not valid";
    return false;
  }
  std::string rest = uri.substr(7);
  if (StartsWithNoCase(rest, "localhost/")) rest.erase(0, 9);
  if (rest.empty() || rest[0] != '/') {
    why = "files on another host are not read";
    return false;
  }
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    // An escape that is cut short or not hexadecimal stays as written: "%4" at the end keeps both
    // characters.
    if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 && HexValue(rest[i + 2]) >= 0) {
      out.push_back(char(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2])));
      i += 2;
    } else {
      out.push_back(rest[i]);
    }
  }
  // A decoded %00 would end the path early in C file calls.
  if (out.find('\0') != std::string::npos) {
    why = "the file address is not valid";
    return false;
  }
  path = out;
  return true;
}

bool IsFetchedName(const std::string& name) {
  std::string archive, entry;
  return IEIsWebAddress(name) || SplitArchivePath(name, archive, entry);
}

std::string WebAddressPath(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : url.find('/', start + 3);
  if (start == std::string::npos) return "";
  return url.substr(start, url.find_first_of("?#", start) - start);
}

}  // namespace lightbox
