/*
 * Takes and drops advisory locks on whole files in two kinds: open-file-description locks through
 * fcntl (lock_file, undone by unlock_file) and flock locks (flock_file). Both belong to the open
 * file, not to the process, so two separate opens of one file can conflict even within a process.
 * A lock held elsewhere comes back, when not waiting, as an error that is_lock_busy recognises.
 */
#include "kestrova/platform/locks.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace kestrova::platform {
namespace {

SysResult<void> set_lock(const File& file, short type, LockWait wait) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = 0;
  request.l_len = 0;  // to the end of the file and beyond: the whole file
  request.l_pid = 0;  // required for open-file-description locks
  int command = wait == LockWait::block ? F_OFD_SETLKW : F_OFD_SETLK;
  for (;;) {
    if (::fcntl(file.descriptor(), command, &request) == 0) return {};
    if (errno == EINTR) continue;
    // A conflicting lock is reported as EAGAIN or EACCES; give one answer for both.
    if (errno == EACCES) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

}  // namespace

// A shared lock needs a descriptor open for reading, an exclusive one a descriptor open for
// writing.
SysResult<void> lock_file(const File& file, LockKind kind, LockWait wait) {
  return set_lock(file, kind == LockKind::shared ? F_RDLCK : F_WRLCK, wait);
}

// Unlocking cannot conflict with another lock, so there is nothing to wait for.
SysResult<void> unlock_file(const File& file) { return set_lock(file, F_UNLCK, LockWait::fail_now); }

SysResult<void> flock_file(const File& file, LockKind kind, LockWait wait) {
  int operation = kind == LockKind::shared ? LOCK_SH : LOCK_EX;
  if (wait == LockWait::fail_now) operation |= LOCK_NB;
  for (;;) {
    if (::flock(file.descriptor(), operation) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
}

bool is_lock_busy(const std::error_code& error) {
  // The errors above carry the system or the generic category; comparing with std::errc goes by
  // the portable condition, so both match.
  return error == std::errc::resource_unavailable_try_again || error == std::errc::operation_would_block;
}

}  // namespace kestrova::platform
