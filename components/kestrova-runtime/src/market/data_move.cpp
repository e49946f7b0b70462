/*
 * Moves the market data store to another folder in steps that can be taken up again after an
 * interruption. move_location takes the permit and marks the status; data_move_run then checks the
 * folders, writes a move record, copies the files, switches the registered location, refreshes the
 * service and deletes the old files. The record stays on disk until the last step, and comparing
 * the registered location with its `from` and `to` tells whether the switch has happened.
 * resume_pending_move finishes the deletion of a switched move, but leaves an unfinished copy to a
 * new call of move_location.
 */
#include "kestrova/runtime/market/data_move.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/data_directories.hpp"
#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/market/data_index.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/market/data_store.hpp"

namespace kestrova::runtime::data_move {

namespace fs = std::filesystem;
namespace storage_paths = core::storage_paths;
using core::MarketLocation;

namespace {

template <class T = void>
TextResult<T> data_move_fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::string data_move_system_text(const std::error_code& error) { return core::describe_error(error); }

// Equal in all four fields; the paths as paths.
bool data_move_same_location(const MarketLocation& a, const MarketLocation& b) {
  // Paths compare element by element, so "a//b" equals "a/b", which a text comparison would deny.
  return a.schema_version == b.schema_version && a.application_id == b.application_id &&
         a.storage_id == b.storage_id && fs::path(a.path) == fs::path(b.path);
}

const std::string& data_move_instance(const DataService& service) { return service.account().root(); }

// Whether anything is at `path` (a link is not followed).
TextResult<bool> data_move_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // A missing path may set `ec` as well, so not_found is taken as an answer and not as a failure.
  if (ec && status.type() != fs::file_type::not_found) return std::unexpected(data_move_system_text(ec));
  return status.type() != fs::file_type::not_found;
}

// The exact length keeps the substr in range and stops prefix and extension from overlapping. For
// "objects/" and ".parquet" it is 8 + 64 + 8 = 80 characters.
bool data_move_is_digest_name(std::string_view name, std::string_view folder, std::string_view extension) {
  if (!name.starts_with(folder) || !name.ends_with(extension)) return false;
  if (name.size() != folder.size() + 64 + extension.size()) return false;
  return data_store::is_digest(name.substr(folder.size(), 64));
}

// The old folder of a switched move is gone: the location recorded now is
// `to` and nothing is at `from`'s path. Its files went with it, so there is
// nothing left to check or delete there.
bool data_move_old_folder_gone(const Move& move, const DataService& service) {
  auto present = data_move_exists(fs::path(move.from.path));
  // An error counts as "not gone", so in doubt check_move_record keeps its refusal.
  if (!present || *present) return false;
  auto recorded = storage_paths::read_market_location(service.application_root(), data_move_instance(service));
  return recorded && data_move_same_location(*recorded, move.to);
}

// The target of a move not switched yet is gone: the location recorded is
// still `from` and nothing is at `to`'s path. Nothing was switched and the
// old store is whole, so the record would only refuse every later sync and
// every move until it was removed by hand.
bool data_move_target_gone(const Move& move, const DataService& service) {
  auto present = data_move_exists(fs::path(move.to.path));
  if (!present || *present) return false;
  auto recorded = storage_paths::read_market_location(service.application_root(), data_move_instance(service));
  return recorded && data_move_same_location(*recorded, move.from);
}

TextResult<> data_move_drop_record(const fs::path& record_path) {
  std::error_code ec;
  // Removing a file that is already absent sets no error, so dropping the record twice succeeds.
  fs::remove(record_path, ec);
  if (ec) return std::unexpected(data_move_system_text(ec));
  return {};
}

// Carries out the file steps on the real disk. Callers can pass another MoveFiles to the longer
// move_location to replace them. copy writes into a file that is already open, so the same handle
// can be flushed before the rename.
class RealMoveFiles final : public MoveFiles {
 public:
  std::error_code create_folders(const fs::path& folder) override {
    std::error_code ec;
    fs::create_directories(folder, ec);
    return ec;
  }
  std::error_code copy(const fs::path& source, platform::File& target) override {
    auto opened = platform::File::open_read(source);
    if (!opened) return opened.error();
    auto copied = platform::copy_contents(*opened, target);
    return copied ? std::error_code{} : copied.error();
  }
  std::error_code flush(platform::File& file) override {
    auto synced = file.sync();
    return synced ? std::error_code{} : synced.error();
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    auto renamed = platform::rename_replacing(from, to);
    return renamed ? std::error_code{} : renamed.error();
  }
  TextResult<std::uint64_t> free_space(const fs::path& folder) override {
    return storage_paths::free_disk_space(folder);
  }
};

// Copies one entry into place at the target; see copy_files.
TextResult<> data_move_copy_one(const Move& move, const std::string& name, const DataFile& entry, MoveFiles& files) {
  const fs::path source = fs::path(move.from.path) / name;
  const fs::path destination = fs::path(move.to.path) / name;
  // 1. Already there from an earlier attempt.
  auto present = data_store::verify_object(destination, entry);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return {};
  // 2.
  auto intact = data_store::verify_object(source, entry);
  if (!intact) return std::unexpected(std::move(intact.error()));
  if (!*intact) return data_move_fail(kSourceChanged);
  // 3.
  if (auto checked = core::reject_reparse_points(destination); !checked) return checked;
  const fs::path parent = destination.parent_path();
  if (parent.empty() || parent == destination) return data_move_fail(kBadPath);
  if (auto ec = files.create_folders(parent)) return std::unexpected(data_move_system_text(ec));
  // 4.
  auto temporary = core::create_temporary_file(fs::path(move.to.path) / data_store::kDownloadsFolder);
  if (!temporary) return std::unexpected(std::move(temporary.error()));
  auto discard = [&](std::string text) -> TextResult<> {
    // The handle is closed first because Windows may refuse to remove an open file.
    temporary->file.close();
    (void)platform::remove_entry(temporary->path);
    return std::unexpected(std::move(text));
  };
  if (files.copy(source, temporary->file)) return discard(std::string(kCopyFailed));
  // 5.
  auto copied = data_store::verify_object(temporary->path, entry);
  if (!copied) return discard(std::move(copied.error()));
  if (!*copied) return discard(std::string(kCopyUnverified));
  // 6.
  if (auto ec = files.flush(temporary->file)) return discard(data_move_system_text(ec));
  if (auto ec = files.rename(temporary->path, destination)) {
    return discard(std::string(kPersistFailed) + data_move_system_text(ec));
  }
  temporary->file.close();
  (void)platform::sync_directory(parent);
  return {};
}

// Steps 3 to 10 of the move; the caller keeps the permit and the status.
// `copying` is set once the checks of the chosen folder have passed and the
// copy or the switch begins.
TextResult<> data_move_run(DataService& service, const fs::path& chosen, const fs::path& program_folder,
                           MoveFiles& files, bool& copying) {
  // The chosen folder at its real path: a link above it leads to the folder it names.
  const fs::path target = storage_paths::chosen_folder(chosen);
  const fs::path& application = service.application_root();
  const std::string& instance = data_move_instance(service);
  // 3.
  auto recorded = storage_paths::read_market_location(application, instance);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // 4.
  const fs::path record_path = move_record_path(service);
  auto pending = data_move_exists(record_path);
  if (!pending) return std::unexpected(std::move(pending.error()));
  Move move;
  if (*pending) {
    // 5.
    auto read = read_move_record(record_path);
    if (!read) return std::unexpected(std::move(read.error()));
    if (data_move_target_gone(*read, service)) {
      // With the stale record gone, the call goes on as a new move, which may have a different
      // target.
      if (auto dropped = data_move_drop_record(record_path); !dropped) return dropped;
      *pending = false;
    } else {
      move = std::move(*read);
      if (auto checked = check_move_record(move, service, target); !checked) return checked;
    }
  }
  if (!*pending) {
    // 6.1.
    auto current_key = storage_paths::validate_data_directory(fs::path(recorded->path));
    if (!current_key) return std::unexpected(std::move(current_key.error()));
    auto target_key = storage_paths::validate_data_directory(target);
    if (!target_key) return std::unexpected(std::move(target_key.error()));
    // Choosing the folder already in use succeeds without a record or a copy.
    if (*current_key == *target_key) return {};
    // 6.2-6.4.
    const MarketLocation from = *recorded;
    if (auto allowed = storage_paths::validate_market_data_dir(program_folder, application, target); !allowed) {
      return allowed;
    }
    auto from_key = storage_paths::validate_data_directory(fs::path(from.path));
    if (!from_key) return std::unexpected(std::move(from_key.error()));
    target_key = storage_paths::validate_data_directory(target);
    if (!target_key) return std::unexpected(std::move(target_key.error()));
    // Both directions are tested: neither folder may lie inside the other.
    if (storage_paths::key_starts_with(*from_key, *target_key) ||
        storage_paths::key_starts_with(*target_key, *from_key)) {
      return data_move_fail(kFoldersNested);
    }
    // 6.5-6.6.
    auto map = data_index::file_map(fs::path(from.path));
    if (!map) return std::unexpected(std::move(map.error()));
    // Space is checked before the target is claimed, so a lack of it is reported before
    // claim_market_location runs.
    auto free = files.free_space(target);
    if (!free) return std::unexpected(std::move(free.error()));
    if (*free < space_needed(*map)) return data_move_fail(kNoSpace);
    // 6.7-6.8.
    auto to = storage_paths::claim_market_location(application, target, instance);
    if (!to) return std::unexpected(std::move(to.error()));
    std::error_code ec;
    // The identity and lock files are excused; another entry means that the folder is in use for
    // something else, and the move is refused.
    for (fs::directory_iterator it(fs::path(to->path), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name != storage_paths::kMarketIdentityFile && name != storage_paths::kStorageLockFile) {
        return data_move_fail(kTargetNotEmpty);
      }
    }
    if (ec) return std::unexpected(data_move_system_text(ec));
    // 6.9.
    move = Move{.schema_version = 1, .from = from, .to = std::move(*to), .files = std::move(*map)};
    // The record must be on disk before the first copy, or an interrupted move would leave files
    // in the target that nothing accounts for.
    if (auto written = write_move_record(record_path, move); !written) return written;
  }
  // 7.
  copying = true;
  // If the registered location is still `from`, the copy is outstanding. If it is `to`, an earlier
  // attempt has switched already and only the refresh and the deletion remain.
  if (data_move_same_location(*recorded, move.from)) {
    if (auto copied = copy_files(move, files); !copied) return copied;
    // The old store is mapped again after the copy, so a file added, removed or changed meanwhile
    // prevents a switch to an outdated copy.
    auto again = data_index::file_map(fs::path(move.from.path));
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again != move.files) return data_move_fail(kStoreChanged);
    if (auto switched = storage_paths::register_market_root(move.to, application, instance); !switched) {
      return switched;
    }
  } else if (!data_move_same_location(*recorded, move.to)) {
    return data_move_fail(kLocationMismatch);
  }
  // 8.
  if (auto reloaded = data_local::refresh(service); !reloaded) return reloaded;
  // 9.
  if (auto cleaned = clean_old_copy(move); !cleaned) {
    return std::unexpected(std::string(kCleanupPending) + cleaned.error());
  }
  // 10.
  return data_move_drop_record(record_path);
}

}  // namespace

fs::path move_record_path(const DataService& service) {
  return storage_paths::config_dir(service.application_root()) / kMoveRecordFile;
}

MoveFiles& real_files() {
  static RealMoveFiles files;
  return files;
}

// Adds up the sizes, the largest size once more and a fixed margin. Files of 10, 30 and 20 bytes
// need 60 + 30 = 90 bytes plus kSpaceMargin. The sum stops at the largest 64-bit value, since
// wrapping round to a small number would let a full disk pass.
std::uint64_t space_needed(const std::map<std::string, DataFile>& files) {
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  std::uint64_t largest = 0;
  auto add = [&](std::uint64_t bytes) { sum = bytes > most - sum ? most : sum + bytes; };
  for (const auto& [name, file] : files) {
    add(file.size_bytes.value);
    largest = std::max(largest, file.size_bytes.value);
  }
  add(largest);
  add(kSpaceMargin);
  return sum;
}

// The names in a record are joined to both folders for copying and deleting, so "objects/../x"
// must not pass. The literals here have to match the names that data_index::file_map produces, or
// a valid record would be refused on resuming.
bool is_authorised_name(std::string_view name) {
  return name == data_store::kIndexFile || data_move_is_digest_name(name, "objects/", ".parquet") ||
         data_move_is_digest_name(name, "manifests/", ".json");
}

TextResult<std::string> record_text(const Move& move) {
  if (auto checked = core::JsonWriteCheck<MarketLocation>::check(move.from); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (auto checked = core::JsonWriteCheck<MarketLocation>::check(move.to); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return base::json::to_indented_string(move);
}

TextResult<Move> read_record_text(std::string_view text) {
  auto move = core::read_json_text<Move>(text);
  if (!move) return data_move_fail<Move>(kDamagedRecord);
  return std::move(*move);
}

TextResult<Move> read_move_record(const fs::path& path) {
  auto bytes = core::project_files::read_source_file(path.parent_path(), path.filename().string());
  // A record that cannot be read gets the same error as one that cannot be parsed.
  if (!bytes) return data_move_fail<Move>(kDamagedRecord);
  return read_record_text(*bytes);
}

TextResult<> write_move_record(const fs::path& path, const Move& move) {
  return core::write_text_atomically(path, [&] { return record_text(move); });
}

// Runs before a recorded move is continued, because the record decides which files are written and
// deleted. resume_pending_move passes the record's own target, so there the comparison in step 2
// cannot turn up another folder.
TextResult<> check_move_record(const Move& move, DataService& service, const fs::path& target) {
  const fs::path& application = service.application_root();
  const std::string& instance = data_move_instance(service);
  // 1.
  if (move.schema_version != 1) return data_move_fail(kOtherMovePending);
  // 2.
  auto to_key = storage_paths::validate_data_directory(fs::path(move.to.path));
  if (!to_key) return std::unexpected(std::move(to_key.error()));
  auto target_key = storage_paths::validate_data_directory(target);
  if (!target_key) return std::unexpected(std::move(target_key.error()));
  if (*to_key != *target_key) return data_move_fail(kOtherMovePending);
  // 3. A switched move whose old folder was removed would otherwise fail
  // here on every attempt, and with it every later sync.
  if (auto checked = storage_paths::check_application_identity(move.from, application, instance); !checked) {
    if (!data_move_old_folder_gone(move, service)) return checked;
  }
  if (auto checked = storage_paths::check_application_identity(move.to, application, instance); !checked) {
    return checked;
  }
  // 4.
  auto from_key = storage_paths::validate_data_directory(fs::path(move.from.path));
  if (!from_key) return std::unexpected(std::move(from_key.error()));
  to_key = storage_paths::validate_data_directory(fs::path(move.to.path));
  if (!to_key) return std::unexpected(std::move(to_key.error()));
  if (storage_paths::key_starts_with(*from_key, *to_key) || storage_paths::key_starts_with(*to_key, *from_key)) {
    return data_move_fail(kRecordOverlap);
  }
  // 5.
  for (const auto& [name, file] : move.files) {
    if (auto digest = data_store::check_digest(file.sha256); !digest) return digest;
    if (!is_authorised_name(name) || file.size_bytes.value > kMaxMoveFileBytes) {
      return data_move_fail(kUnauthorisedFile);
    }
  }
  return {};
}

TextResult<> copy_files(const Move& move, MoveFiles& files) {
  const fs::path to(move.to.path);
  // Both folders are made even for a store without objects, and the downloads folder must exist
  // before the first temporary file. The manifests folder is made when its first file is copied.
  for (std::string_view folder : {data_store::kDownloadsFolder, data_store::kObjectsFolder}) {
    if (auto ec = files.create_folders(to / folder)) return std::unexpected(data_move_system_text(ec));
  }
  // Only this move writes into the target, which is not in use yet: a file in
  // its downloads folder is a copy that an earlier attempt left unfinished
  // (its mover was killed), and goes.
  std::error_code ec;
  for (fs::directory_iterator it(to / data_store::kDownloadsFolder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !ec) (void)platform::remove_entry(it->path());
  }
  if (ec) return std::unexpected(data_move_system_text(ec));
  for (const auto& [name, entry] : move.files) {
    if (auto copied = data_move_copy_one(move, name, entry, files); !copied) return copied;
  }
  return {};
}

// Call this only once the location is switched. Each file is verified just before its deletion,
// and one that differs from the record stops the run. Absent files are skipped, so an interrupted
// deletion can be repeated. Folders and files outside the record stay.
TextResult<> clean_old_copy(const Move& move) {
  for (const auto& [name, entry] : move.files) {
    const fs::path path = fs::path(move.from.path) / name;
    auto present = data_move_exists(path);
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) continue;
    auto intact = data_store::verify_object(path, entry);
    if (!intact) return std::unexpected(std::move(intact.error()));
    if (!*intact) return data_move_fail(kOldFileChanged);
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected(data_move_system_text(ec));
  }
  return {};
}

TextResult<> move_location(DataService& service, const fs::path& target, const fs::path& program_folder) {
  return move_location(service, target, program_folder, real_files());
}

// The permit and the `running` flag both have to be free. A refusal by either returns before the
// status is changed, and the permit is held until the function returns.
TextResult<> move_location(DataService& service, const fs::path& target, const fs::path& program_folder,
                           MoveFiles& files) {
  // 1-2.
  std::optional<DataPermit> permit = service.try_permit();
  if (!permit) return data_move_fail(kWaitForDownload);
  std::optional<std::string> earlier_error;
  const bool started = service.with_state([&](DataServiceStatus& status) {
    if (status.running) return false;
    status.running = true;
    status.phase = DataServicePhase::moving;
    earlier_error = std::exchange(status.error, std::nullopt);
    return true;
  });
  if (!started) return data_move_fail(kWaitForDownload);
  // 3-10.
  bool copying = false;
  TextResult<> result = data_move_run(service, target, program_folder, files, copying);
  // 11. A chosen folder refused before anything was copied is the answer to
  // the user's choice alone: the status keeps the error it had, so the sync
  // is not shown as failed for it. A failure of the copy or the switch
  // concerns the store and stays in the status.
  service.with_state([&](DataServiceStatus& status) {
    status.running = false;
    // `initial_ready` may have been changed by the refresh inside the move, so the phase is worked
    // out from it now. After a success, an error set by that refresh stays.
    status.phase = status.initial_ready ? DataServicePhase::ready : DataServicePhase::idle;
    if (!result) status.error = copying ? std::optional<std::string>(result.error()) : std::move(earlier_error);
  });
  return result;
}

// Looks for a record before asking for the permit, so without a pending move it succeeds even
// while another operation runs.
TextResult<> resume_pending_move(DataService& service) {
  // 1.
  const fs::path record_path = move_record_path(service);
  auto pending = data_move_exists(record_path);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return {};
  // 2.
  std::optional<DataPermit> permit = service.try_permit();
  if (!permit) return data_move_fail(kOperationRunning);
  // 3.
  auto move = read_move_record(record_path);
  if (!move) return std::unexpected(std::move(move.error()));
  if (data_move_target_gone(*move, service)) return data_move_drop_record(record_path);
  if (auto checked = check_move_record(*move, service, fs::path(move->to.path)); !checked) return checked;
  // 4.
  auto recorded = storage_paths::read_market_location(service.application_root(), data_move_instance(service));
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  // A copy that was never switched is only reported, with its target path, so that the user can
  // choose that folder again.
  if (!data_move_same_location(*recorded, move->to)) return std::unexpected(std::string(kMoveUnfinished) + move->to.path);
  // If the old folder is gone altogether, each file counts as absent, the deletion succeeds at
  // once and the record is dropped.
  if (auto cleaned = clean_old_copy(*move); !cleaned) return cleaned;
  // 5. The permit goes back with `permit`.
  return data_move_drop_record(record_path);
}

}  // namespace kestrova::runtime::data_move
