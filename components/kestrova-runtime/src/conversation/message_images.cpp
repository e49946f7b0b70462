/*
 * Loads an image named by a path in a thread and returns it as a data URL, provided the file lies
 * in one of the directories the thread may read. load_image collects those directories, and
 * read_allowed_image checks the path text, resolves it and compares it with each root.
 * read_image_file then reads a bounded amount, and check_image_bytes settles the MIME type. The
 * order matters: the root comparison works only on resolved paths, and the file is opened only
 * after it succeeds.
 */
#include "kestrova/runtime/conversation/message_images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "kestrova/base/text.hpp"
#include "kestrova/core/lib.hpp"
#include "kestrova/core/projects.hpp"
#include "kestrova/runtime/conversation/attachments.hpp"
#include "kestrova/runtime/conversation/thread_forks.hpp"
#include "kestrova/runtime/projects/projects.hpp"

namespace kestrova::runtime::workspace_paths {

// The directory is handed out only after the link check has passed, so a failure there ends
// load_image before any image path is looked at.
TextResult<std::filesystem::path> open_directory(ProfileRuntime& runtime, std::string_view thread_id) {
  auto directory = thread_forks::thread_directories(runtime, thread_id);
  if (!directory) {
    return std::unexpected(directory.error());
  }
  if (auto unlinked = ensure_no_links_of_existing(*directory); !unlinked) {
    return std::unexpected(unlinked.error());
  }
  return directory;
}

}  // namespace kestrova::runtime::workspace_paths

namespace kestrova::runtime::message_images {

namespace message_images_detail {

// A control character (below U+0020, or U+007F to U+009F) or bytes that are
// not UTF-8 anywhere in the path.
bool has_control_character(std::string_view path) {
  while (!path.empty()) {
    const auto scalar = base::decode_scalar(path);
    // Whole scalars are tested, not bytes: "é" is C3 A9 and passes as U+00E9, while C2 85 is
    // refused as U+0085.
    if (!scalar || scalar->scalar < 0x20 || (scalar->scalar >= 0x7F && scalar->scalar <= 0x9F)) {
      return true;
    }
    path.remove_prefix(scalar->length);
  }
  return false;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Any two of "/" and "\" at the start: a network or device path in one of
// its spellings ("//", "\\", "\/", "/\").
bool is_network_path(std::string_view path) {
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

// Compares component by component, so /a/b contains /a/b/c and itself but not /a/bc. It looks only
// at the text of the paths, so both must be canonical beforehand.
bool contains_path(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) {
      return false;
    }
  }
  return true;
}

// Owns the descriptor and closes it on every return. Copying is disabled because two owners would
// close the same number twice. A negative value from a failed open is allowed and left alone.
class ImageFd {
 public:
  explicit ImageFd(int fd) : fd_(fd) {}
  ImageFd(const ImageFd&) = delete;
  ImageFd& operator=(const ImageFd&) = delete;
  ~ImageFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

TextResult<std::string> read_image_file(const std::filesystem::path& path) {
  // The path is already resolved, so the extension is that of the real file, not of a link that
  // led to it.
  const bool is_svg = base::ascii_lower(path.extension().string()) == ".svg";
  // Not blocking, so that a pipe in the folder cannot hold the read.
  ImageFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    return std::unexpected(std::string(kNotOpened));
  }
  struct stat info {};
  // Asks the open descriptor rather than the path, so the type checked belongs to the very file
  // that is read.
  if (::fstat(fd.get(), &info) != 0) {
    return std::unexpected(std::string(kNoMetadata));
  }
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(std::string(kNotAFile));
  }
  std::string content;
  // One byte over the maximum is enough to tell a file that is too large from one exactly at the
  // limit, without reading the rest. The size reported by fstat is not relied on.
  const std::uint64_t limit = kMaxImageBytes + 1;
  char chunk[65536];
  while (content.size() < limit) {
    const auto want = std::min<std::uint64_t>(sizeof chunk, limit - content.size());
    const ssize_t got = ::read(fd.get(), chunk, want);
    // A read interrupted by a signal is simply tried again; nothing was added to content.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      return std::unexpected(std::string(kReadFailed));
    }
    if (got == 0) break;
    content.append(chunk, static_cast<std::size_t>(got));
  }
  if (content.size() > kMaxImageBytes) {
    return std::unexpected(std::string(kTooLarge));
  }
  auto mime = check_image_bytes(content, is_svg);
  if (!mime) {
    return std::unexpected(mime.error());
  }
  return attachments::data_url(*mime, content);
}

}  // namespace message_images_detail

// An SVG is text and is judged by its size, encoding and markup. Any other content gets its type
// from its own bytes, whatever the file is called, so a JPEG named .png is still reported by what
// it holds.
TextResult<std::string> check_image_bytes(std::string_view content, bool is_svg) {
  if (is_svg) {
    if (content.size() > kMaxSvgBytes) {
      return std::unexpected(std::string(kSvgTooLarge));
    }
    if (!base::is_valid_utf8(content)) {
      return std::unexpected(std::string(kSvgEncoding));
    }
    // The <svg tag may stand anywhere, since an XML declaration or comments can precede it. A
    // document that declares entities is refused whole.
    if (content.find("<svg") == std::string_view::npos || content.find("<!ENTITY") != std::string_view::npos) {
      return std::unexpected(std::string(kSvgInvalid));
    }
    return std::string("image/svg+xml");
  }
  auto mime = attachments::image_mime(content);
  if (!mime) {
    return std::unexpected(std::string(kRasterInvalid));
  }
  return mime;
}

TextResult<std::string> read_allowed_image(const std::filesystem::path& working_directory,
                                           const std::vector<std::filesystem::path>& roots,
                                           std::string_view path) {
  // Both text checks run before the path reaches the file system.
  if (message_images_detail::has_control_character(path)) {
    return std::unexpected(std::string(kPathInvalid));
  }
  if (message_images_detail::is_network_path(path)) {
    return std::unexpected(std::string(kNetworkPath));
  }
  const std::filesystem::path written(path);
  const std::filesystem::path joined = written.is_absolute() ? written : working_directory / written;
  std::error_code error;
  // canonical removes ".." and follows links, and fails if the file does not exist. With working
  // directory /w, "../x.png" becomes /x.png, which a root of /w does not contain.
  const auto resolved = std::filesystem::canonical(joined, error);
  if (error) {
    return std::unexpected(std::string(kNotFound));
  }
  for (const auto& root : roots) {
    const auto canonical_root = std::filesystem::canonical(root, error);
    if (error) {
      // A root that cannot be resolved, such as a deleted project folder, is skipped so that the
      // others still count.
      continue;
    }
    if (message_images_detail::contains_path(canonical_root, resolved)) {
      // The first root that contains the file decides; an error while reading is returned without
      // trying further roots.
      return message_images_detail::read_image_file(resolved);
    }
  }
  return std::unexpected(std::string(kOutsideRoots));
}

TextResult<std::string> load_image(ProfileRuntime& runtime, std::string_view thread_id, std::string_view path) {
  auto working_directory = workspace_paths::open_directory(runtime, thread_id);
  if (!working_directory) {
    return std::unexpected(working_directory.error());
  }
  auto projects = runtime.with_store(
      [&](core::Store& store) { return core::thread_project_directories(store.connection(), thread_id); });
  if (!projects) {
    return std::unexpected(projects.error().display());
  }
  std::vector<std::filesystem::path> roots(projects->begin(), projects->end());
  // The working directory is both the base for relative paths and a permitted root, so images in
  // it load even when the thread has no project directories.
  roots.push_back(*working_directory);
  return read_allowed_image(*working_directory, roots, path);
}

}  // namespace kestrova::runtime::message_images
