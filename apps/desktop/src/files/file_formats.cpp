/*
 * Classifies files by name against lists parsed from a JSON text embedded below. The queries reach
 * the lists through formats(), so whichever runs first triggers the parse and later ones share the
 * result. Names are lower-cased and then compared for equality, so a manifest entry with a capital
 * or a leading dot would never match.
 */
#include "files/file_formats.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"

// Ties the manifest's JSON keys to the members of Formats. The specialisation has to come before
// json::read<Formats> is used in this file, and its field names must stay equal to the manifest's
// keys.
template <>
struct kestrova::base::json::Describe<kestrova::desktop::file_formats::Formats> {
  using Formats = kestrova::desktop::file_formats::Formats;
  static constexpr std::string_view name = "Formats";
  static constexpr auto fields = std::tuple{
      field("text", &Formats::text),
      field("image", &Formats::image),
      field("table", &Formats::table),
      field("names", &Formats::names),
  };
};

namespace kestrova::desktop::file_formats {

namespace {

// The manifest as it is compiled in.
constexpr std::string_view kFileFormatsManifest = R"manifest(
{
  "text": [
    "txt",
    "text",
    "log",
    "md",
    "markdown",
    "json",
    "jsonl",
    "ndjson",
    "xml",
    "svg",
    "csv",
    "tsv",
    "py",
    "pyi",
    "toml",
    "yaml",
    "yml",
    "ini",
    "cfg",
    "conf",
    "env",
    "lock",
    "js",
    "jsx",
    "mjs",
    "cjs",
    "ts",
    "tsx",
    "css",
    "scss",
    "html",
    "htm",
    "sql",
    "rs",
    "sh",
    "bash",
    "ps1",
    "bat",
    "cmd",
    "r",
    "c",
    "h",
    "cpp",
    "hpp",
    "java",
    "go",
    "rb",
    "vue",
    "svelte",
    "gitignore",
    "gitattributes",
    "editorconfig"
  ],
  "image": ["png", "jpg", "jpeg", "webp", "gif", "svg"],
  "table": ["csv", "tsv", "parquet"],
  "names": ["dockerfile", "makefile", "license", "readme"]
}
)manifest";

// The name of a path's last component, as text; none for a root or "..".
std::string file_formats_name(const std::filesystem::path& path) {
  // A path ending in a slash has an empty filename, so it yields no name and matches no list.
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return base::to_lower_full(name.string());
}

bool file_formats_listed(const std::vector<std::string>& list, std::string_view value) {
  for (const auto& entry : list) {
    if (entry == value) return true;
  }
  return false;
}

}  // namespace

// Skips the newline that follows the raw string's opening delimiter, so the text begins at the
// brace.
std::string_view manifest_text() { return kFileFormatsManifest.substr(1); }

const Formats& formats() {
  // A function-local static is initialised once even when threads make the first call together,
  // and the reference stays valid until the program exits.
  static const Formats parsed = [] {
    auto read = base::json::read<Formats>(manifest_text());
    if (!read) {
      std::fprintf(stderr, "file format manifest does not parse: %s\n", read.error().message.c_str());
      std::abort();
    }
    return std::move(*read);
  }();
  return parsed;
}

bool is_text(const std::filesystem::path& path) {
  const Formats& manifest = formats();
  const std::string name = file_formats_name(path);
  const auto dot = name.rfind('.');
  // Without a dot the whole name is tried as an extension, so a file named just "json" is text.
  // "a.tar.gz" gives "gz", and "notes." gives an empty text that no entry equals. The view points
  // into `name`, which must outlive it.
  const std::string_view last = dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1);
  if (file_formats_listed(manifest.text, last)) return true;
  // Compares the full name, so "Makefile" matches while "makefile.bak" does not.
  return file_formats_listed(manifest.names, name);
}

bool is_previewable(const std::filesystem::path& path) {
  // Settles names such as "Dockerfile" and ".env" first, which the stricter extension rule below
  // would turn away.
  if (is_text(path)) return true;
  const Formats& manifest = formats();
  const std::string name = file_formats_name(path);
  const auto dot = name.rfind('.');
  // "photo.PNG" gives "png", while ".png" and a bare "png" give an empty extension and so match
  // neither list.
  const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
  return file_formats_listed(manifest.image, extension) || file_formats_listed(manifest.table, extension);
}

// The views point into the process-wide manifest and stay valid after the call. "svg", "csv" and
// "tsv" occur twice; the whole names are left out because they are not extensions.
std::vector<std::string_view> preview_extensions() {
  const Formats& manifest = formats();
  std::vector<std::string_view> joined;
  joined.reserve(manifest.text.size() + manifest.image.size() + manifest.table.size());
  for (const auto* list : {&manifest.text, &manifest.image, &manifest.table}) {
    for (const auto& entry : *list) joined.emplace_back(entry);
  }
  return joined;
}

}  // namespace kestrova::desktop::file_formats
