#pragma once

// The conversation database of one profile: the Store, how it is opened, and
// the repair of what an earlier process left unfinished.
//
// The operations of the store areas are free functions of their modules
// (conversation_items.hpp, runs.hpp, ...). One that is a whole unit of work
// takes the Store; one that is a step of its caller's transaction takes the
// Connection the caller works on.

#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>
#include <kestrova/platform/files.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace kestrova::core {

// The refusal of an open while another Store, in this or another process,
// holds the database.
inline constexpr std::string_view kStoreInUseMessage = "研究库已由另一个 Kestrova 实例使用";
// The refusal of a database path that names no file ("/").
inline constexpr std::string_view kInvalidProfileFolderMessage = "账号资料目录无效";

// The handle of one profile's conversation database: the only connection to
// the file, the attachments directory beside it and, for a Store made by
// open(), the instance lock that keeps every other Store away from the file
// for as long as this one lives. A Store is used by one thread at a time; its
// owner keeps it behind a mutex, because the connection has no mutex of its
// own.
class Store {
 public:
  // Opens the database at `database` ("client.sqlite" in the profile folder):
  // creates the folder, takes the exclusive lock on the lock file beside the
  // database ("client.lock", held without waiting; a held lock is refused
  // with kStoreInUseMessage before the database is touched), opens and sets up
  // the connection, migrates the schema, freezes the reading views of forked
  // threads that have none yet, creates the "attachments" folder and runs
  // the start-up recovery. The first failing step ends the open;
  // work that earlier steps committed (the migration, earlier repairs) stays,
  // and the connection and the lock are released before the error returns.
  static StoreResult<Store> open(const std::filesystem::path& database);

  // Assembles a store from a connection whose schema is already migrated,
  // without a lock and without the start-up recovery (tests and tools that
  // work on a database nobody else opens).
  Store(std::filesystem::path attachments_dir, Connection connection)
      : attachments_dir_(std::move(attachments_dir)), connection_(std::move(connection)) {}

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) = delete;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Connection& connection() noexcept { return connection_; }
  // "attachments" in the folder of the database file.
  const std::filesystem::path& attachments_dir() const noexcept { return attachments_dir_; }

  // Raises the change revision by one, on `connection` or inside the
  // transaction or savepoint open on it, so that the raise commits or rolls
  // back with the caller's change.
  static StoreResult<void> bump_revision(Connection& connection);
  // The same, for a caller that holds the Store itself.
  StoreResult<void> bump_revision_public();
  // The current change revision; a missing metadata row is an error.
  StoreResult<std::int64_t> metadata_revision();

  // The start-up repair, in one transaction: nothing of an earlier process
  // runs any more, so titles still 'generating' become 'failed', active runs
  // become 'interrupted' with an error that says so and the time of
  // the repair, running tool calls of interrupted runs become 'interrupted', and
  // so do streaming items of ended runs. Raises the change revision only when
  // it interrupted a run. A failure rolls everything back. Run by open();
  // running it again changes nothing.
  StoreResult<void> repair_interrupted();

  // The number of threads the last sidebar snapshot of this store listed
  // (0 before the first): the next one reserves room for that many.
  std::size_t listed_threads_hint() const noexcept { return listed_threads_hint_; }
  void set_listed_threads_hint(std::size_t threads) noexcept { listed_threads_hint_ = threads; }

 private:
  Store(std::filesystem::path attachments_dir, platform::File lock, Connection connection)
      : attachments_dir_(std::move(attachments_dir)),
        lock_(std::move(lock)),
        connection_(std::move(connection)) {}

  // The steps that turn what the previous process left in progress into
  // final states, in their order; run by open() on the assembled Store.
  StoreResult<void> recover_at_open();

  // Destroyed in reverse order of declaration: the connection closes first,
  // then the lock file (which releases the lock), then the path.
  std::filesystem::path attachments_dir_;
  platform::File lock_;
  Connection connection_;
  std::size_t listed_threads_hint_ = 0;
};

}  // namespace kestrova::core
