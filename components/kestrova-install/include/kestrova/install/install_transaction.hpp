#pragma once

// The install transaction: a first install, a repair or an upgrade as a job that survives between
// processes. prepare creates the job (its folder with an empty stage, the transaction file, the
// recovery pointer); the front end fills the stage; commit checks the staged package, backs up
// the installation being replaced, writes the phase "applying" with the new record, copies the
// files into the program folder, writes the install record and the registration, and marks the
// job "committed"; cancel rolls an applied job back; recover finishes or rolls back whatever job
// the data root's pointer names. A process ended at any point leaves a job that the next recover
// (which prepare, and every command that judges an installation, runs first: recovery.hpp)
// finishes or rolls back from the transaction file alone.
//
// prepare (from its lock on), commit and recover hold the exclusive runtime lock of the data root
// while they work, so that no desktop runs on it; cancel_install takes none, since commit and
// recover call it under theirs (the lock is one per open of "runtime.lock": a second open in the
// same process would conflict with the first). The cancel subcommand holds the lock around it.

#include <filesystem>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/inspection.hpp"
#include "kestrova/install/installation.hpp"
#include "kestrova/install/registry_access.hpp"
#include "kestrova/install/transaction.hpp"

namespace kestrova::install {

inline constexpr std::string_view kRecoveryPointerDamaged = "安装恢复指针损坏";
inline constexpr std::string_view kRecoveryInstanceMismatch = "安装恢复记录所属实例不匹配";
inline constexpr std::string_view kProgramOverBudget = "安装文件超出已签名空间预算，请重新获取安装包";
inline constexpr std::string_view kUnregisteredFilePrefix = "安装位置有同名未登记文件，已保留：";
inline constexpr std::string_view kInstallRolledBackPrefix = "安装失败，已恢复原程序：";
inline constexpr std::string_view kInstallFailedPrefix = "安装失败：";
inline constexpr std::string_view kRollbackUnfinishedInfix = "。恢复尚未完成，请重试安装：";
inline constexpr std::string_view kRollbackTargetMissing = "安装恢复目标缺失";
inline constexpr std::string_view kChangedFileKeptPrefix = "保留安装过程中被修改的文件：";
inline constexpr std::string_view kCommitRefused = "安装任务已结束或正在恢复，不能提交";

namespace install_transaction {

// Recovers the data root first, then, after the admission plan, claims the data root's identity
// and (when it has none) its market location, and creates the job in phase "staging" with its
// pointer.
TextResult<Transaction> prepare_install(const Package& package, const Locations& locations,
                                        const SetupContext& context);

// Commits a job in phase "staging" (any other phase is kCommitRefused before anything changes);
// answers the new install record. A failed apply is rolled back at once.
TextResult<installation::Record> commit_install(Transaction transaction, const SetupContext& context);

// Rolls an "applying" job back to the previous installation (or to none), marks the job
// "cancelled" and finishes it; a job in any other phase is only marked and finished. A file of the
// new installation that matches neither version stops it with kChangedFileKeptPrefix and its key.
TextResult<> cancel_install(Transaction transaction, registry_access::Registry& registry);

// Finishes ("committed") or cancels (any other phase) the job that the pointer of `application`
// names; nothing to do without a pointer.
TextResult<> recover_install(const std::filesystem::path& application, std::string_view instance,
                             registry_access::Registry& registry);

// The steps of the commit, for its tests.
TextResult<> check_unregistered_files(const Transaction& transaction);
TextResult<> backup_previous_files(const Transaction& transaction);
TextResult<> apply_install(const Transaction& transaction, const std::filesystem::path& stage,
                           const installation::Record& record, registry_access::Registry& registry);

}  // namespace install_transaction
}  // namespace kestrova::install
