#pragma once

// The install job's memory and housekeeping. Every install runs as a job in a folder of its own
// under the data root's "temp/setup" (a short folder recorded for the job id in that root's
// ".directories.json"): "transaction.json" (the Transaction, rewritten with each phase), "stage"
// (the package as the front end places it) and "backup" (the files of the installation being
// replaced). The data root's "config/setup.json" names the folder of the unfinished job; it is
// written after the transaction file and removed before it, so that it never names a job whose
// transaction file the setup program removed. Nothing here takes a lock: the install transaction
// holds the runtime lock around these operations where it must.

#include <cstdint>
#include <map>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/installation.hpp"
#include "kestrova/install/package.hpp"

namespace kestrova::install {

using core::TextResult;

inline constexpr std::string_view kTransactionFile = "transaction.json";
inline constexpr std::string_view kStageFolder = "stage";
inline constexpr std::string_view kBackupFolder = "backup";
// Below the data root's "temp" folder.
inline constexpr std::string_view kJobRootFolder = "setup";

inline constexpr std::string_view kPhaseStaging = "staging";
inline constexpr std::string_view kPhaseApplying = "applying";
inline constexpr std::string_view kPhaseCommitted = "committed";
inline constexpr std::string_view kPhaseCancelled = "cancelled";

inline constexpr std::string_view kTransactionDamaged = "安装恢复记录损坏，请保留暂存资料";
inline constexpr std::string_view kTransactionFolderMismatch = "安装恢复目录归属不一致";

// One install job.
struct Transaction {
  std::uint32_t schema = 0;  // written as 1; a job of any other schema is not loaded
  std::string id;            // a v4 UUID: the owner of the job folder's short name
  std::string folder;        // the job folder (path)
  Locations locations;
  Package package;           // the commit adds the uninstaller and the manifest to its files
  std::optional<installation::Record> previous;  // the installation replaced; none for a first install
  std::optional<installation::Record> next;      // the installation the commit writes, from "applying" on
  std::string phase;         // one of the four phases when written; any text is read
  bool operator==(const Transaction&) const = default;
};

namespace transaction {

// The job root of the data root `application`: application/"temp"/"setup".
std::filesystem::path job_root(const std::filesystem::path& application);

// The recovery pointer of the data root `application`: application/"config"/"setup.json".
std::filesystem::path recovery_pointer(const std::filesystem::path& application);

// The reading rules: every key known, none twice, schema, id, folder, locations, package and
// phase present, previous and next missing or null, nothing but white space after the object,
// nesting at most 127 levels. The error is the reader's description.
TextResult<Transaction> parse_transaction(std::string_view bytes);

// The job in `job`: its "transaction.json" read with project_files::read_source_file (its texts,
// such as the link text or the system's for a missing file), parsed (kTransactionDamaged), and
// owned by that very folder: schema 1, and the folder that the job root of its data root records
// for its id (found without creating or recording anything) and its `folder` are both `job`, else
// kTransactionFolderMismatch; then validate_package's texts.
TextResult<Transaction> load_transaction(const std::filesystem::path& job);

// Writes the transaction to "transaction.json" in its folder (core::write_json_atomically).
TextResult<> write_transaction(const Transaction& transaction);

// Removes the job: the staged files of the package (with the uninstaller and the manifest when
// staged), the backup of the previous installation's files, the writer's leftover temporary files
// in their folders, the recovery pointer, "transaction.json" (a missing one is the system's text),
// and the folders stage, backup and the job folder when that leaves them empty. A file the package
// does not list stays, and so do its folders.
TextResult<> finish_job(const Transaction& transaction);

// Whether two paths name the same folder as written: component by component, each by its exact
// text, a trailing separator ignored.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Removes the writer's leftover temporary files (core::is_leftover_temporary_name) at the top of
// `root` and in the folder of every key of `files` below it, then the key folders that this leaves
// empty, up to (never including) `root`. Best effort: what cannot be removed stays.
void remove_leftovers(const std::filesystem::path& root, const std::map<std::string, Entry>& files);
// The same at the top of `folder` only.
void remove_leftovers_in(const std::filesystem::path& folder);

}  // namespace transaction
}  // namespace kestrova::install

template <>
struct kestrova::core::JsonWriteCheck<kestrova::install::Transaction> {
  static TextResult<> check(const kestrova::install::Transaction& transaction);
};

template <>
struct kestrova::base::json::Describe<kestrova::install::Transaction> {
  using T = kestrova::install::Transaction;
  static constexpr std::string_view name = "Transaction";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("schema", &T::schema),   field("id", &T::id),
      field("folder", &T::folder),   field("locations", &T::locations),
      field("package", &T::package), field("previous", &T::previous),
      field("next", &T::next),       field("phase", &T::phase),
  };
};
