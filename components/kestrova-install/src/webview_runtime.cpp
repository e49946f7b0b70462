/*
 * Decides whether the webview runtime is usable on this system, and which version it has. Two
 * facts must agree: the package status text has an installed stanza for the package, and the
 * library lies in a folder the dynamic linker searches. The status is read first; without a
 * version the linker configuration is not opened. Files that cannot be read count as empty-handed
 * results rather than errors, so the caller sees a default WebviewRuntime.
 */
#include "kestrova/install/webview_runtime.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "kestrova/base/text.hpp"
#include "kestrova/platform/files.hpp"

namespace kestrova::install {

namespace fs = std::filesystem;

namespace {

// Include files nest at most this deep, so that a loop of includes ends.
constexpr int kMaxIncludeDepth = 8;

std::optional<std::string> webview_read(const fs::path& path) {
  auto file = platform::File::open_read(path);
  if (!file) return std::nullopt;
  auto text = file->read_to_end();
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The result is a view into the caller's buffer, so that buffer must outlive it. Taking off '\r'
// lets files with CRLF line ends parse alike.
std::string_view webview_trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The Version of the installed stanza of the package, or nullopt.
std::optional<std::string> webview_installed_version(std::string_view status) {
  std::string package, architecture, state, version;
  const auto stanza_matches = [&] {
    // The state is compared whole, so a package that was removed but left its settings behind does
    // not match.
    return package == kWebviewPackage && architecture == kWebviewArchitecture && state == "install ok installed" &&
           !version.empty();
  };
  while (true) {
    const std::size_t end = status.find('\n');
    const std::string_view line = status.substr(0, end);
    if (webview_trim(line).empty()) {
      if (stanza_matches()) return version;
      package.clear();
      architecture.clear();
      state.clear();
      version.clear();
    } else if (line.front() != ' ' && line.front() != '\t') {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view name = line.substr(0, colon);
        // The split is at the first colon, so "Version: 1:2.3" gives "1:2.3" with its epoch.
        const std::string value(webview_trim(line.substr(colon + 1)));
        if (name == "Package") package = value;
        if (name == "Architecture") architecture = value;
        if (name == "Status") state = value;
        if (name == "Version") version = value;
      }
    }
    // Must come before the next step: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    status.remove_prefix(end + 1);
  }
  // The last stanza may end with the text instead of a blank line.
  if (stanza_matches()) return version;
  return std::nullopt;
}

// The files a pattern names, in name order; wildcards only in the last component.
std::vector<fs::path> webview_expand(const fs::path& pattern) {
  const std::string name = pattern.filename().string();
  // A plain name is passed on without a look at the disk; webview_read copes if it is not there.
  if (name.find_first_of("*?") == std::string::npos) return {pattern};
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(pattern.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with('.') && base::matches_wildcard(name, entry)) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting keeps the folder list the same from run to run.
  std::sort(files.begin(), files.end());
  return files;
}

// Appends to `folders` in reading order. A file that includes itself is read at depths 0 to 8, so
// folders may repeat, which costs repeated lookups but changes no answer.
void webview_linker_folders(const fs::path& config, int depth, std::vector<fs::path>& folders) {
  if (depth > kMaxIncludeDepth) return;
  const auto text = webview_read(config);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = webview_trim(line.substr(0, line.find('#')));
    // The blank after the word is required, so a folder line such as "include-libs" is still taken
    // as a folder.
    if (line.starts_with("include") && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
      std::string_view patterns = line.substr(8);
      while (!(patterns = webview_trim(patterns)).empty()) {
        const std::size_t gap = patterns.find_first_of(" \t");
        fs::path pattern(std::string(patterns.substr(0, gap)));
        patterns = gap == std::string_view::npos ? std::string_view() : patterns.substr(gap);
        // Relative patterns start from the including file's folder, not from the working
        // directory.
        if (pattern.is_relative()) pattern = config.parent_path() / pattern;
        for (const fs::path& file : webview_expand(pattern)) webview_linker_folders(file, depth + 1, folders);
      }
    } else if (line.starts_with("hwcap") && line.size() > 5 && (line[5] == ' ' || line[5] == '\t')) {
      // A hwcap line is a linker directive and names no folder.
      continue;
    } else if (!line.empty()) {
      folders.emplace_back(std::string(line));
    }
  }
}

bool webview_library_found(const WebviewSources& sources) {
  std::vector<fs::path> folders;
  webview_linker_folders(sources.linker_config, 0, folders);
  folders.insert(folders.end(), sources.default_library_folders.begin(), sources.default_library_folders.end());
  for (const fs::path& folder : folders) {
    std::error_code error;
    // fs::status follows symbolic links, so a link to the real library counts and a dangling one
    // does not. A folder that is not there just gives false.
    if (fs::is_regular_file(fs::status(folder / kWebviewLibrary, error))) return true;
  }
  return false;
}

}  // namespace

WebviewRuntime probe_webview_runtime(const WebviewSources& sources) {
  const auto status = webview_read(sources.package_status);
  if (!status) return {};
  auto version = webview_installed_version(*status);
  if (!version || !webview_library_found(sources)) return {};
  return {true, std::move(*version)};
}

}  // namespace kestrova::install
