// Names a load is given that are not plain local paths: web addresses (fetched first), file:// URIs (plain
// files) and the portable-device names of another system (not readable here).
#pragma once

#include <string>

namespace lightbox {

// "WPD:" names, and names with the long-path prefix but no drive colon at their sixth character.
bool IsDeviceName(const std::string& name);

// Whether the name starts with "file:" (any case): a URI rather than a path.
bool IsFileUri(const std::string& name);

// The local path a file:// URI names ("file:///a%20b.png", "file://localhost/a.png"), percent escapes
// decoded. False, with the reason, for other hosts and malformed URIs.
bool FileUriToPath(const std::string& uri, std::string& path, std::string& why);

// Names a load reads although no local file has them: web addresses and names inside archives.
bool IsFetchedName(const std::string& name);

// The path part of a web address (no scheme, host, query or fragment), for its extension.
std::string WebAddressPath(const std::string& url);

}  // namespace lightbox
