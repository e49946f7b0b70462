/*
 * Turns a reference to a file or folder into a real path, and writes such paths as Markdown links.
 * resolve joins the reference's path to either a given directory or the directory of the run it
 * came from. The link functions escape the label and the target separately, since Markdown and
 * URLs reserve different characters. They only build text and do not check that the path exists.
 */
#include "kestrova/runtime/conversation/path_reference.hpp"

#include <algorithm>
#include <system_error>

#include "kestrova/base/text.hpp"
#include "kestrova/core/catalog.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/runtime/conversation/continuation.hpp"

namespace kestrova::runtime::path_reference {

namespace path_reference_detail {

// `inside` below `base`: a root or leading separators of `inside` do not
// replace `base`, and an empty path names `base` itself.
std::filesystem::path join_inside(const std::filesystem::path& base, std::string_view inside) {
  // Appending an absolute path with "/" would replace the base, so the root is dropped first:
  // "/a/b" under /base gives /base/a/b.
  const std::filesystem::path relative = std::filesystem::path(inside).relative_path();
  return relative.empty() ? base : base / relative;
}

// Puts U+FFFD in place of each byte that does not decode, moving on one byte at a time so that
// valid text after it survives. The result is well-formed UTF-8, which the encoding loop in
// reference_link_text depends on.
std::string valid_text(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    if (auto scalar = base::decode_scalar(bytes)) {
      out.append(bytes.substr(0, scalar->length));
      bytes.remove_prefix(scalar->length);
    } else {
      base::append_utf8(out, U'\uFFFD');
      bytes.remove_prefix(1);
    }
  }
  return out;
}

// These characters could end a Markdown target or change how a URL is read. "%" is among them so
// that a name containing "%20" becomes "%2520" and decodes back to itself.
bool needs_escape(char32_t c) {
  switch (c) {
    case U'%':
    case U'(':
    case U')':
    case U'<':
    case U'>':
    case U'#':
    case U'?':
    case U'[':
    case U']':
      return true;
    default:
      return base::is_white_space(c);
  }
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text; otherwise replacing "\" with "\\" would find its
  // own output and never finish. `from` must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace path_reference_detail

// A "directory" source is only joined, without looking at the disk. Any other kind needs an origin
// run, and there the file must still exist.
TextResult<std::filesystem::path> resolve(ProfileRuntime& runtime, const PathReference& reference) {
  const core::SourceReference& source = reference.source;
  if (source.kind == "directory") {
    // An absolute path on this system begins with "/".
    if (!source.location.starts_with('/')) {
      return std::unexpected(std::string(kNeedsAbsolutePath));
    }
    return path_reference_detail::join_inside(source.location, reference.path);
  }
  if (!source.origin_run_id) {
    return std::unexpected(std::string(kNoOriginRun));
  }
  auto run = runtime.with_store([&](core::Store& store) { return core::load_run(store, *source.origin_run_id); });
  if (!run) {
    return std::unexpected(run.error().display());
  }
  auto directory = continuation::turn_directory(runtime, *run);
  if (!directory) {
    return std::unexpected(directory.error());
  }
  auto path = path_reference_detail::join_inside(*directory, reference.path);
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A failed status query is reported just like a missing file.
  if (error || !std::filesystem::exists(status)) {
    return std::unexpected(std::string(kOriginFileGone));
  }
  return path;
}

std::string reference_link_text(std::string_view label, std::string_view path, bool is_folder) {
  std::string escaped_label(label);
  // Backslashes go first; done later, this step would double the ones added before the brackets.
  path_reference_detail::replace_all(escaped_label, "\\", "\\\\");
  path_reference_detail::replace_all(escaped_label, "[", "\\[");
  path_reference_detail::replace_all(escaped_label, "]", "\\]");

  std::string target = path_reference_detail::valid_text(path);
  std::replace(target.begin(), target.end(), '\\', '/');
  // The prefixes are written with "/" because backslashes were converted just above.
  // "\\?\UNC\host\share" becomes "//host/share" and "\\?\C:\x" becomes "C:/x". The UNC form is
  // tested first, as it also matches the shorter prefix.
  if (target.starts_with("//?/UNC/")) {
    target = "//" + target.substr(8);
  } else if (target.starts_with("//?/")) {
    target = target.substr(4);
  }
  // A trailing slash marks the target as a folder; one already there is not doubled.
  if (is_folder && !target.ends_with('/')) {
    target += '/';
  }

  std::string encoded;
  std::string_view rest = target;
  while (!rest.empty()) {
    const auto scalar = base::decode_scalar(rest);  // always well formed here
    const std::string_view bytes = rest.substr(0, scalar->length);
    if (path_reference_detail::needs_escape(scalar->scalar)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // Each byte of the character is written as two hex digits: "(" is 0x28 and gives "%28". The
      // unsigned value keeps bytes from 0x80 up from giving a negative index. Characters that need
      // no escape, including most non-ASCII letters, stay readable.
      for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        encoded += '%';
        encoded += kHex[value >> 4];
        encoded += kHex[value & 0xF];
      }
    } else {
      encoded.append(bytes);
    }
    rest.remove_prefix(scalar->length);
  }
  return "[" + escaped_label + "](" + encoded + ")";
}

std::string reference_link(std::string_view label, const std::filesystem::path& path, bool is_folder) {
  // The native bytes need not be UTF-8; reference_link_text repairs them.
  return reference_link_text(label, path.native(), is_folder);
}

}  // namespace kestrova::runtime::path_reference
