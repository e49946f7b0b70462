#pragma once

// Whether the web view runtime that the desktop needs is installed. The desktop links WebKitGTK 4.1
// dynamically, so it runs when the system's package database lists that library's package as
// installed and the dynamic linker can find the library in its folders. The setup program checks
// both without loading the library.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::install {

inline constexpr std::string_view kWebviewPackage = "libwebkit2gtk-4.1-0";
inline constexpr std::string_view kWebviewArchitecture = "amd64";
inline constexpr std::string_view kWebviewLibrary = "libwebkit2gtk-4.1.so.0";

// Where the probe looks.
struct WebviewSources {
  // The package database: stanzas of "Field: value" lines separated by blank lines.
  std::filesystem::path package_status = "/var/lib/dpkg/status";
  // The linker's configuration: one folder per line, "#" comments, "include <patterns>" of further
  // files (relative patterns from the including file's folder).
  std::filesystem::path linker_config = "/etc/ld.so.conf";
  // The folders the linker searches after the configured ones.
  std::vector<std::filesystem::path> default_library_folders = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                                                                "/lib64", "/usr/lib64", "/lib", "/usr/lib"};
};

struct WebviewRuntime {
  bool ready = false;
  std::string version;  // the package's Version when ready, else empty
};

// Ready when the package database holds a stanza of kWebviewPackage for kWebviewArchitecture with
// Status "install ok installed" and a non-empty Version, and kWebviewLibrary, links followed, is a
// regular file in one of the linker's folders. Never fails: whatever cannot be read counts as
// absent.
WebviewRuntime probe_webview_runtime(const WebviewSources& sources = {});

}  // namespace kestrova::install
