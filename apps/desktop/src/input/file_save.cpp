/*
 * Writes a file so that the target path changes only once the content is complete.
 * create_temporary opens a uniquely named file in a folder, the caller fills it, and commit
 * flushes it and renames it over the target.
 */
#include "input/file_save.hpp"

#include <random>
#include <system_error>

#include "kestrova/platform/file_modes.hpp"

namespace kestrova::desktop::file_save {

std::string random_name_part(std::size_t count) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device source;
  // The upper bound is inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string part;
  for (std::size_t i = 0; i < count; ++i) part.push_back(kAlphabet[pick(source)]);
  return part;
}

platform::SysResult<TemporaryFile> create_temporary(const std::filesystem::path& folder) {
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path path = folder / (".tmp" + random_name_part(6));
    auto file = platform::File::create_new(path);
    if (file) {
      // A file saved for the user is shared as the user's other programs share theirs, not
      // with the desktop's private mask.
      (void)platform::set_file_mode(*file, 0666u & ~platform::user_creation_mask());
      return TemporaryFile{std::move(*file), path};
    }
    // Only a name collision is retried, with a new random name; the seventeenth collision or any
    // other error is returned.
    if (file.error() != std::errc::file_exists || attempt >= 16) return std::unexpected(file.error());
  }
}

std::expected<void, std::string> commit(TemporaryFile temporary, const std::filesystem::path& target) {
  const auto discard = [&] {
    temporary.file.close();
    (void)platform::remove_entry(temporary.path);
  };
  // Flushed before the rename, so that the target's name does not come to stand for data not yet
  // on disk.
  if (!temporary.file.sync()) {
    discard();
    return std::unexpected(std::string(kFlushFailed));
  }
  temporary.file.close();
  if (!platform::rename_replacing(temporary.path, target)) {
    discard();
    return std::unexpected(std::string(kMoveFailed));
  }
  (void)platform::sync_directory(target.parent_path());
  return {};
}

}  // namespace kestrova::desktop::file_save
