#pragma once

// Whole-file locks, shared or exclusive, waiting or failing at once.
//
// These are open-file-description locks (F_OFD_SETLK / F_OFD_SETLKW), never classic per-process
// fcntl locks. A lock belongs to the open file, not to the process: two File objects opened on the
// same path exclude each other even inside one process and across its threads, closing one of them
// never drops the other's lock, a child process never inherits a lock (descriptors are O_CLOEXEC),
// and the lock goes away when the file is closed or its holder dies.

#include "kestrova/platform/files.hpp"

namespace kestrova::platform {

enum class LockKind { shared, exclusive };
enum class LockWait { block, fail_now };

// Locks the whole of `file` (every byte, including bytes beyond its end). With LockWait::fail_now
// a lock held by another open file gives std::errc::resource_unavailable_try_again at once.
//
// Calling it on a file that already holds a lock converts that lock in one step: exclusive to
// shared is an atomic downgrade; shared to exclusive is an attempt that, when it fails, leaves the
// shared lock in place (nobody can slip in between).
SysResult<void> lock_file(const File& file, LockKind kind, LockWait wait);

// Releases whatever lock `file` holds.
SysResult<void> unlock_file(const File& file);

// Locks `file` with a BSD lock (flock), the kind other programs take on their own lock files
// (uv on its package cache's ".lock"); it never meets the locks above. Busy as lock_file is.
SysResult<void> flock_file(const File& file, LockKind kind, LockWait wait);

// True when `error` is the answer of a fail_now lock that another holder blocks.
bool is_lock_busy(const std::error_code& error);

}  // namespace kestrova::platform
