#include "kestrova/core/storage/atomic_files.hpp"

#include <random>

#include "kestrova/platform/files.hpp"
#include "kestrova/platform/paths.hpp"
#include "storage/storage_detail.hpp"

namespace kestrova::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTemporaryPrefix = ".tmp";
constexpr std::string_view kTemporaryAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kTemporaryNameAttempts = 65536;

std::string random_temporary_name() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kTemporaryAlphabet.size() - 1);
  std::string name(kTemporaryPrefix);
  for (int i = 0; i < 6; ++i) name += kTemporaryAlphabet[pick(generator)];
  return name;
}

std::string at_path(const fs::path& path) { return " at path \"" + path.string() + "\""; }

}  // namespace

TextResult<TemporaryFile> create_temporary_file(const fs::path& folder) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    fs::path path = folder / random_temporary_name();
    auto file = platform::File::create_new(path);
    if (file) return TemporaryFile{std::move(path), std::move(*file)};
    if (file.error() != std::errc::file_exists) return std::unexpected(describe_error(file.error()) + at_path(path));
  }
  return std::unexpected("too many temporary files exist" + at_path(folder));
}

std::string describe_error(const std::error_code& error) { return error.message(); }

TextResult<> reject_reparse_points(const fs::path& path) {
  auto linked = platform::has_link_on_path(path);
  if (!linked) return std::unexpected(describe_error(linked.error()));
  if (*linked) return std::unexpected(std::string(kLinkRefusedMessage));
  return {};
}

TextResult<> write_text_atomically(const fs::path& target, const std::function<TextResult<std::string>()>& produce) {
  if (auto checked = reject_reparse_points(target); !checked) return checked;
  auto parent = detail::parent_folder(target);
  if (!parent) return std::unexpected(std::string("状态目录无效"));
  auto folder = platform::canonical_path(*parent);
  if (!folder) return std::unexpected(describe_error(folder.error()));
  auto name = detail::final_name(target);
  if (!name) return std::unexpected(std::string("状态文件名无效"));
  fs::path final_target = *folder / *name;

  auto text = produce();
  if (!text) return std::unexpected(text.error());

  auto temporary = create_temporary_file(*folder);
  if (!temporary) return std::unexpected(temporary.error());
  auto fail = [&](std::string message) -> TextResult<> {
    temporary->file.close();
    (void)platform::remove_entry(temporary->path);
    return std::unexpected(std::move(message));
  };
  if (auto written = temporary->file.write_all(*text); !written) {
    return fail(describe_error(written.error()) + at_path(temporary->path));
  }
  if (auto synced = temporary->file.sync(); !synced) return fail(describe_error(synced.error()));
  if (auto renamed = platform::rename_replacing(temporary->path, final_target); !renamed) {
    return fail("failed to persist temporary file: " + describe_error(renamed.error()));
  }
  temporary->file.close();
  // The new content is in place; flushing the folder makes the rename itself durable. A failure
  // here cannot undo the replacement, so it does not turn the write into a failure.
  (void)platform::sync_directory(*folder);
  return {};
}

bool is_leftover_temporary_name(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + 6 || !name.starts_with(kTemporaryPrefix)) return false;
  for (char c : name.substr(kTemporaryPrefix.size())) {
    if (kTemporaryAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace kestrova::core
