#pragma once

// Which files the desktop treats as text, images and tables: one manifest
// compiled into the program, parsed once on first use (a manifest that does
// not parse stops the process: it is a defect of the build). Only a path's
// last component counts; no file is opened.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop::file_formats {

// Lower-case entries without a leading dot, in manifest order.
struct Formats {
  std::vector<std::string> text;   // extensions of text files
  std::vector<std::string> image;  // extensions of image files
  std::vector<std::string> table;  // extensions of table files
  std::vector<std::string> names;  // whole names that are text all the same
};

// The compiled-in manifest text.
std::string_view manifest_text();
// The parsed manifest, one instance for the process.
const Formats& formats();

// The part after the last "." of the lower-cased name (a leading dot counts,
// so ".env" is "env") is a text extension, or the whole name is in `names`.
bool is_text(const std::filesystem::path& path);
// Text, or an image or table extension by the usual rule (a leading dot
// does not separate one: ".png" has none).
bool is_previewable(const std::filesystem::path& path);
// The text, image and table lists joined (entries in two lists occur twice):
// the extensions of the picker's "可预览文件" filter.
std::vector<std::string_view> preview_extensions();

}  // namespace kestrova::desktop::file_formats
