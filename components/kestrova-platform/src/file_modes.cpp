#include "kestrova/platform/file_modes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kestrova::platform {

namespace {

// The mask the process started with, once make_created_files_private has taken it; -1 before.
std::atomic<int> file_modes_user_mask{-1};

std::error_code file_modes_error() { return {errno, std::system_category()}; }

unsigned file_modes_current_mask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<unsigned>(mask);
}

// Takes group's and others' bits from the folder `fd` holds, when this user owns it. Answers
// whether it changed it.
SysResult<bool> file_modes_restrict(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(file_modes_error());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & kGroupAndOthers) == 0) return false;
  if (::fchmod(fd, info.st_mode & 07700) != 0) return std::unexpected(file_modes_error());
  return true;
}

// The folder `name` in `parent` (or at the path `name` when `parent` is AT_FDCWD), links not
// followed; -1 when it is missing, a link or not a folder.
SysResult<int> file_modes_open_folder(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return fd;
  if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return -1;
  return std::unexpected(file_modes_error());
}

// The entries of the open folder `folder`, `depth` levels down, as restrict_tree_to_owner takes
// them; the first failure is kept in `failure`.
std::size_t file_modes_restrict_entries(int folder, std::size_t depth, std::error_code& failure) {
  const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) {
    if (!failure) failure = file_modes_error();
    return 0;
  }
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    if (!failure) failure = file_modes_error();
    ::close(listed);
    return 0;
  }
  const uid_t user = ::geteuid();
  std::size_t changed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (S_ISDIR(info.st_mode)) {
      auto child = file_modes_open_folder(folder, entry->d_name);
      if (!child) {
        if (!failure) failure = child.error();
        continue;
      }
      if (*child < 0) continue;
      auto done = file_modes_restrict(*child);
      if (!done && !failure) failure = done.error();
      if (done && *done) ++changed;
      if (depth > 1) changed += file_modes_restrict_entries(*child, depth - 1, failure);
      ::close(*child);
    } else if (S_ISREG(info.st_mode) && info.st_uid == user && (info.st_mode & kGroupAndOthers) != 0) {
      // Not followed: a link put there meanwhile is refused, not changed through.
      if (::fchmodat(folder, entry->d_name, info.st_mode & 07700, AT_SYMLINK_NOFOLLOW) == 0) {
        ++changed;
      } else if (errno != ENOENT && errno != EOPNOTSUPP && !failure) {
        failure = file_modes_error();
      }
    }
  }
  ::closedir(listing);
  return changed;
}

// The default access list of a folder, in the kernel's form: a version, then each entry's tag,
// permissions and id (little-endian, in the order of the tags): the owner everything, the owning
// group and others nothing.
std::string file_modes_private_default_list() {
  std::string bytes;
  const auto put = [&](std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  constexpr std::uint32_t kVersion = 2, kNoId = 0xFFFFFFFF;
  constexpr std::uint16_t kOwner = 0x01, kOwningGroup = 0x04, kOthers = 0x20;
  put(kVersion, 4);
  for (const auto& [tag, permissions] : {std::pair{kOwner, 7}, {kOwningGroup, 0}, {kOthers, 0}}) {
    put(tag, 2);
    put(static_cast<std::uint16_t>(permissions), 2);
    put(kNoId, 4);
  }
  return bytes;
}

// Gives the folder `fd` holds the private default access list, when this user owns it. Answers
// whether it did; false also where the file system keeps no access lists.
SysResult<bool> file_modes_keep_private(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(file_modes_error());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  static const std::string list = file_modes_private_default_list();
  if (::fsetxattr(fd, "system.posix_acl_default", list.data(), list.size(), 0) == 0) return true;
  if (errno == EOPNOTSUPP || errno == ENOTSUP) return false;
  return std::unexpected(file_modes_error());
}

// Applies `change` to the folder `folder` and to each folder `names` names directly in it, links
// not followed; counts the folders it changed, the first failure kept for after the rest.
SysResult<std::size_t> file_modes_each_folder(const std::filesystem::path& folder,
                                              std::span<const std::string_view> names,
                                              const std::function<SysResult<bool>(int)>& change) {
  auto opened = file_modes_open_folder(AT_FDCWD, folder.c_str());
  if (!opened) return std::unexpected(opened.error());
  if (*opened < 0) return 0;
  const int root = *opened;
  std::size_t changed = 0;
  std::error_code failure;
  const auto change_one = [&](int fd) {
    auto done = change(fd);
    if (!done && !failure) failure = done.error();
    if (done && *done) ++changed;
  };
  change_one(root);
  for (std::string_view name : names) {
    const std::string entry(name);
    if (entry.empty() || entry.find('/') != std::string::npos || entry == "." || entry == "..") continue;
    auto child = file_modes_open_folder(root, entry.c_str());
    if (!child) {
      if (!failure) failure = child.error();
      continue;
    }
    if (*child < 0) continue;
    change_one(*child);
    ::close(*child);
  }
  ::close(root);
  if (failure) return std::unexpected(failure);
  return changed;
}

}  // namespace

void make_created_files_private() {
  const int before = static_cast<int>(::umask(kGroupAndOthers));
  int unset = -1;
  file_modes_user_mask.compare_exchange_strong(unset, before);
}

unsigned user_creation_mask() {
  const int kept = file_modes_user_mask.load();
  return kept >= 0 ? static_cast<unsigned>(kept) : file_modes_current_mask();
}

unsigned shared_like_owner(unsigned mode) {
  const unsigned owner = owner_only(mode);
  const unsigned readable = (owner & 0500u) >> 3 | (owner & 0500u) >> 6;
  return (owner | readable) & ~(user_creation_mask() & kGroupAndOthers);
}

SysResult<unsigned> file_mode(const File& file) {
  struct stat info {};
  if (::fstat(file.descriptor(), &info) != 0) return std::unexpected(file_modes_error());
  return static_cast<unsigned>(info.st_mode & 07777);
}

SysResult<void> set_file_mode(File& file, unsigned mode) {
  if (::fchmod(file.descriptor(), static_cast<mode_t>(mode & 07777)) != 0) return std::unexpected(file_modes_error());
  return {};
}

SysResult<std::size_t> restrict_folders_to_owner(const std::filesystem::path& folder,
                                                 std::span<const std::string_view> names) {
  return file_modes_each_folder(folder, names, file_modes_restrict);
}

SysResult<std::size_t> keep_created_entries_private(const std::filesystem::path& folder,
                                                    std::span<const std::string_view> names) {
  return file_modes_each_folder(folder, names, file_modes_keep_private);
}

SysResult<std::size_t> restrict_tree_to_owner(const std::filesystem::path& folder, std::size_t depth) {
  auto opened = file_modes_open_folder(AT_FDCWD, folder.c_str());
  if (!opened) return std::unexpected(opened.error());
  if (*opened < 0 || depth == 0) {
    if (*opened >= 0) ::close(*opened);
    return 0;
  }
  std::error_code failure;
  const std::size_t changed = file_modes_restrict_entries(*opened, depth, failure);
  ::close(*opened);
  if (failure) return std::unexpected(failure);
  return changed;
}

UserCreationMask::UserCreationMask() : kept_(static_cast<unsigned>(::umask(user_creation_mask()))) {}

UserCreationMask::~UserCreationMask() { ::umask(kept_); }

}  // namespace kestrova::platform
