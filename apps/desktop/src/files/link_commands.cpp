/*
 * Turns a conversation link into a file-system path, then reports on, reads and decodes what it
 * points to. The link commands call resolve_path first and hand the result to link_info,
 * copy_content or preview on a worker. Bytes from disk come through read_bounded, whole texts go
 * through decode_text, and beginnings go through decode_prefix, which retries decode_text on
 * shorter input. The content_ functions follow the same rules for bytes the caller already holds.
 * No state is shared between calls, so a file may change between the metadata lookup and the read.
 */
#include "files/link_commands.hpp"

#include <system_error>

#include "files/file_formats.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/platform/file_info.hpp"
#include "kestrova/runtime/projects/projects.hpp"

namespace kestrova::desktop::link_commands {

namespace fs = std::filesystem;

namespace {

bool link_is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// UTF-16 units of `bytes` (even length), strictly decoded into UTF-8.
std::expected<std::string, std::string> link_decode_utf16(std::string_view bytes, bool little_endian) {
  // The caller has removed the byte order mark and checked the length, so unit_at can read two
  // bytes at each even index.
  std::string out;
  out.reserve(bytes.size());
  auto unit_at = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (char32_t(b) << 8 | a) : (char32_t(a) << 8 | b);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = unit_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs two more bytes after its own; text ending in half a pair is
      // refused, which decode_prefix relies on to trim a cut pair.
      if (i + 3 >= bytes.size()) return std::unexpected(std::string(kUtf16Invalid));
      const char32_t low = unit_at(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(std::string(kUtf16Invalid));
      // Joins the pair into one scalar: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      // The extra i += 2 then skips the low unit, which would otherwise be refused as unpaired on
      // the next pass.
      base::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::unexpected(std::string(kUtf16Invalid));
    } else {
      base::append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace

std::string path_text(const fs::path& path) {
  const std::string& raw = path.native();
  // Valid names are returned unchanged. Otherwise each undecodable byte becomes its own U+FFFD, so
  // the result is for display and may no longer open the same file.
  if (base::is_valid_utf8(raw)) return raw;
  std::string out;
  std::string_view rest = raw;
  while (!rest.empty()) {
    if (auto scalar = base::decode_scalar(rest)) {
      out.append(rest.substr(0, scalar->length));
      rest.remove_prefix(scalar->length);
    } else {
      base::append_utf8(out, 0xFFFD);
      rest.remove_prefix(1);
    }
  }
  return out;
}

bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::symlink;
}

std::expected<fs::path, std::string> resolve_path(runtime::ProfileRuntime& runtime, const std::optional<std::string>& thread,
                                                  std::string_view workspace, std::string_view path) {
  // 1. Control characters first, before anything is looked up.
  std::string_view rest = path;
  while (!rest.empty()) {
    auto scalar = base::decode_scalar(rest);
    // A byte that does not decode is judged by its own value, so a stray 0x85 is refused while a
    // stray 0xFF passes. Bytes inside a valid multi-byte scalar are not tested singly.
    const char32_t c = scalar ? scalar->scalar : static_cast<unsigned char>(rest.front());
    if (link_is_control(c)) return std::unexpected(std::string(kControlCharacter));
    rest.remove_prefix(scalar ? scalar->length : 1);
  }
  // 2. An absolute path as given.
  const fs::path given{std::string(path)};
  // Returning here means an absolute link works without the thread or workspace folder being
  // opened.
  if (given.is_absolute()) return given;
  // 3-5. Joined to the working folder, not normalised.
  auto directory = runtime::workspace_paths::open_directory(runtime, thread, workspace);
  if (!directory) return std::unexpected(std::move(directory.error()));
  return *directory / given;
}

std::expected<std::string, std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
  // Only a regular file is read, tested on the open file: a folder would
  // open for reading here, and a FIFO or device would block the worker or
  // never end.
  auto file = platform::File::open_regular(path);
  if (!file) return std::unexpected(std::string(kCannotOpen));
  auto info = platform::file_info(*file);
  if (!info) return std::unexpected(std::string(kMetadataUnreadable));
  // The open file is already known to be regular, but a link to a regular file can get this far;
  // the path itself must be tested to refuse it.
  if (is_link(path)) return std::unexpected(std::string(kNotRegular));
  std::string bytes;
  // The extra byte leaves room for the read that finds the end: a 100-byte file gets 101 bytes,
  // fills 100, and the next read returns 0 without the buffer growing.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, info->size + 1)));
  std::size_t filled = 0;
  while (filled < limit) {
    // Reached when the file is longer than its metadata said. As filled is below limit here, the
    // new size is larger than filled, so read_some is not given a zero length that would look like
    // the end of the file.
    if (filled == bytes.size()) bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, bytes.size() * 2 + 4096)));
    auto got = platform::read_some(*file, bytes.data() + filled, bytes.size() - filled);
    if (!got) return std::unexpected(std::string(kReadFailed));
    if (*got == 0) break;
    filled += *got;
  }
  bytes.resize(filled);
  return bytes;
}

std::expected<std::string, std::string> decode_text(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")) {
    // The two-byte mark does not change whether the length is even, so the whole input can be
    // tested before the mark is cut off.
    if (bytes.size() % 2 != 0) return std::unexpected(std::string(kUtf16Incomplete));
    return link_decode_utf16(bytes.substr(2), bytes[0] == '\xFF');
  }
  // Zero bytes are valid UTF-8, so they need their own test; it comes after the UTF-16 branch
  // because ordinary UTF-16 text is full of them.
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected(std::string(kBinary));
  if (!base::is_valid_utf8(bytes)) return std::unexpected(std::string(kUtf8Invalid));
  return std::string(bytes);
}

std::expected<std::string, std::string> decode_prefix(std::string_view bytes, bool truncated) {
  // Three bytes are enough: a cut four-byte UTF-8 scalar leaves at most three, and a cut surrogate
  // pair also leaves at most three. The min keeps the trimmed length from going below zero on very
  // short input.
  const std::size_t attempts = truncated ? std::min<std::size_t>(3, bytes.size()) + 1 : 1;
  for (std::size_t trim = 0; trim < attempts; ++trim) {
    if (auto text = decode_text(bytes.substr(0, bytes.size() - trim))) return text;
  }
  return std::unexpected(std::string(kPrefixUndecodable));
}

FileCopyResult link_info(const fs::path& path, bool check_text) {
  FileCopyResult info;
  info.path = path_text(path);
  // A missing path has no type to ask for, so a trailing slash decides: "/w/out/" is recorded as a
  // directory. For an existing path the real type replaces this guess.
  if (!info.path.empty() && info.path.back() == '/') info.kind = "directory";
  std::error_code error;
  // This follows links, so a link whose target is gone is reported as missing, and a link to a
  // folder gets the kind "directory" before is_link marks it as not copyable.
  const auto status = fs::status(path, error);
  if (error || status.type() == fs::file_type::not_found) {
    info.error = std::string(kPathMissing);
    info.copy_reason = std::string(kPathMissing);
    return info;
  }
  const bool directory = status.type() == fs::file_type::directory;
  info.kind = directory ? "directory" : "file";
  if (directory) {
    // A folder's size as the file system reports it.
    auto folder = platform::path_info(path);
    info.size = folder ? folder->size : 0;
  } else {
    const auto size = fs::file_size(path, error);
    info.size = error ? 0 : size;
  }
  if (is_link(path)) {
    info.copy_reason = std::string(kUnsupportedType);
  } else if (directory) {
  } else if (info.size > kCopyLimit) {
    info.copy_reason = std::string(kTooLargeReason);
  } else if (check_text) {
    auto bytes = read_bounded(path, kCopyCheckBytes);
    // A failed read or decode becomes only the copy reason; info.error stays empty because the
    // path does exist.
    if (!bytes) {
      info.copy_reason = std::move(bytes.error());
    } else if (auto text = decode_prefix(*bytes, info.size > bytes->size()); !text) {
      info.copy_reason = std::move(text.error());
    }
  }
  return info;
}

std::expected<std::string, std::string> copy_content(const fs::path& path) {
  if (!file_formats::is_text(path)) return std::unexpected(std::string(kNotCopyableFormat));
  // One byte past the limit is requested so that the bytes read, not the reported size, decide:
  // 20971520 bytes pass, while 20971521 are refused instead of being copied cut short.
  auto bytes = read_bounded(path, kCopyLimit + 1);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > kCopyLimit) return std::unexpected(std::string(kTooLargeCopy));
  return decode_text(*bytes);
}

std::expected<TextPreview, std::string> preview(const fs::path& path) {
  if (!file_formats::is_text(path)) return std::unexpected(std::string(kNotTextFormat));
  TextPreview result;
  result.info = link_info(path, false);
  auto bytes = read_bounded(path, kPreviewBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A 300000-byte file yields 262144 bytes and counts as truncated, which lets decode_prefix drop
  // a character split at the cut. A missing file does not get here, as read_bounded has already
  // failed.
  result.truncated = result.info.size > bytes->size();
  auto text = decode_prefix(*bytes, result.truncated);
  if (!text) return std::unexpected(std::move(text.error()));
  result.text = std::move(*text);
  return result;
}

FileCopyResult content_info(std::string_view path, std::string_view content, std::uint64_t size, bool check_text,
                            std::optional<std::string> path_reason) {
  FileCopyResult info;
  info.path = std::string(path);
  info.size = size;
  info.path_reason = std::move(path_reason);
  if (size > kCopyLimit) {
    info.copy_reason = std::string(kTooLargeReason);
  } else if (check_text) {
    // `size` is the full length and `content` may be only its beginning; the difference tells
    // decode_prefix whether a broken ending may be trimmed.
    if (auto text = decode_prefix(content, size > content.size()); !text) info.copy_reason = std::move(text.error());
  }
  return info;
}

std::expected<TextPreview, std::string> content_preview(std::string_view path, std::string_view content,
                                                        std::uint64_t size) {
  if (!file_formats::is_text(fs::path(std::string(path)))) return std::unexpected(std::string(kNotTextFormat));
  TextPreview result;
  result.truncated = size > content.size();
  auto text = decode_prefix(content, result.truncated);
  if (!text) return std::unexpected(std::move(text.error()));
  result.text = std::move(*text);
  // check_text is false because the same content was decoded just above; the path reason is set on
  // every preview made this way.
  result.info = content_info(path, content, size, false, std::string(kProjectPathReason));
  return result;
}

}  // namespace kestrova::desktop::link_commands
