// Preloaded into a program that tests kill at every moment between its file-system calls: each
// call that can change the disk (or that opens, writes, flushes or closes a file) is counted, and
// KESTROVA_KILL_AT_CALL=N ends the process with SIGKILL right before the Nth one. With
// KESTROVA_COUNT_CALLS_FILE set, the number of calls made is written there when the process exits,
// so that a test knows the range to draw from. KESTROVA_KILL_THIS_PROCESS_ONLY=1 keeps all three
// variables (and the preload) from the process's children.
//
// A second count is of the folders made (mkdir that succeeded): KESTROVA_KILL_AFTER_MADE=N ends
// the process right after the Nth of them returned, before the caller can take its next step (a
// folder made, its record not yet written), a moment the first count reaches only once in every
// few thousand calls; the count file then holds both numbers, calls first.
//
// The writes to one file are counted on request of the running process (below).
//
// KESTROVA_KILL_ALSO=<pid> kills that process too, right before the process itself: loaded into a
// child (a git the desktop runs), the kill then stops the desktop at that very moment of the
// child's work.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// Counted from every thread of the process (a D-Bus client has its own).
static long calls_made = 0;
static long kill_at = -1;
static long entries_made = 0;
static long kill_after_made = -1;
static int counting = 0;
static pid_t kill_also = 0;

// The count file's name, kept for the end when the variables are taken away.
static char count_file[4096];

__attribute__((constructor)) static void killer_start(void) {
  const char* at = getenv("KESTROVA_KILL_AT_CALL");
  if (at != NULL && *at != '\0') kill_at = strtol(at, NULL, 10);
  const char* after = getenv("KESTROVA_KILL_AFTER_MADE");
  if (after != NULL && *after != '\0') kill_after_made = strtol(after, NULL, 10);
  const char* file = getenv("KESTROVA_COUNT_CALLS_FILE");
  if (file != NULL) snprintf(count_file, sizeof count_file, "%s", file);
  const char* also = getenv("KESTROVA_KILL_ALSO");
  if (also != NULL && *also != '\0') kill_also = (pid_t)strtol(also, NULL, 10);
  // KESTROVA_KILL_THIS_PROCESS_ONLY=1: the children this process starts inherit neither the
  // counter nor the kill.
  const char* only = getenv("KESTROVA_KILL_THIS_PROCESS_ONLY");
  if (only != NULL && strcmp(only, "1") == 0) {
    unsetenv("LD_PRELOAD");
    unsetenv("KESTROVA_KILL_AT_CALL");
    unsetenv("KESTROVA_KILL_AFTER_MADE");
    unsetenv("KESTROVA_COUNT_CALLS_FILE");
    unsetenv("KESTROVA_KILL_THIS_PROCESS_ONLY");
    unsetenv("KESTROVA_KILL_ALSO");
  }
  counting = 1;
}

__attribute__((destructor)) static void killer_end(void) {
  const char* file = count_file;
  if (*file == '\0') return;
  counting = 0;
  char text[64];
  const int length = snprintf(text, sizeof text, "%ld %ld\n", __atomic_load_n(&calls_made, __ATOMIC_RELAXED),
                              __atomic_load_n(&entries_made, __ATOMIC_RELAXED));
  const int fd = (int)syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)syscall(SYS_write, fd, text, (size_t)length);
  (void)syscall(SYS_close, fd);
}

// For a process forked from one that had the counter loaded (a zygote): counting starts again
// from 0 in the caller, with a kill before call `at` or right after the entry `after_made` (none
// when below 1) and the counts written to `count_path` at its end (none when NULL). Found with
// dlsym; absent when not preloaded.
__attribute__((visibility("default"))) void kestrova_fs_call_killer_arm(long at, long after_made,
                                                                         const char* count_path) {
  counting = 0;
  __atomic_store_n(&calls_made, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&entries_made, 0, __ATOMIC_RELAXED);
  kill_at = at >= 1 ? at : -1;
  kill_after_made = after_made >= 1 ? after_made : -1;
  if (count_path != NULL) snprintf(count_file, sizeof count_file, "%s", count_path);
  else count_file[0] = '\0';
  counting = 1;
}

// A third count, armed in the running process: the writes to one file (its path ending in a
// given text), from the moment kestrova_fs_call_killer_watch_writes is called; the kill comes
// right before the Nth of them. It places a kill among the writes of one job, such as the
// commits of a database's log during one command, whatever the process did before.
static char watched_suffix[256];
static long writes_seen = 0;
static long kill_at_write = -1;
static int watching = 0;

__attribute__((visibility("default"))) void kestrova_fs_call_killer_watch_writes(const char* suffix, long at) {
  watching = 0;
  snprintf(watched_suffix, sizeof watched_suffix, "%s", suffix);
  __atomic_store_n(&writes_seen, 0, __ATOMIC_RELAXED);
  kill_at_write = at >= 1 ? at : -1;
  watching = *watched_suffix != '\0';
}

// The writes to the watched file since the watch began.
__attribute__((visibility("default"))) long kestrova_fs_call_killer_writes_seen(void) {
  return __atomic_load_n(&writes_seen, __ATOMIC_RELAXED);
}

static void writing(int fd) {
  if (!watching) return;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const long length = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
  if (length <= 0) return;
  path[length] = '\0';
  const size_t suffix = strlen(watched_suffix);
  if ((size_t)length < suffix || strcmp(path + length - suffix, watched_suffix) != 0) return;
  if (__atomic_add_fetch(&writes_seen, 1, __ATOMIC_RELAXED) == kill_at_write) raise(SIGKILL);
}

// After a call that made an entry: the kill, when it is the one.
static void made(int result) {
  if (!counting || result < 0) return;
  if (__atomic_add_fetch(&entries_made, 1, __ATOMIC_RELAXED) == kill_after_made) raise(SIGKILL);
}

static void counted(void) {
  if (!counting) return;
  if (__atomic_add_fetch(&calls_made, 1, __ATOMIC_RELAXED) != kill_at) return;
  if (kill_also > 0) kill(kill_also, SIGKILL);
  raise(SIGKILL);
}

// The next definition of `name`, the system's own, as a function of type `type`.
#define NEXT_AS(type, name) (__extension__(type) dlsym(RTLD_NEXT, name))
#define NEXT(name) NEXT_AS(name##_fn, #name)

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);

static mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | __O_TMPFILE)) ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN_LIKE(name)                                \
  int name(const char* path, int flags, ...) {         \
    va_list args;                                      \
    va_start(args, flags);                             \
    const mode_t mode = mode_of(flags, args);          \
    va_end(args);                                      \
    counted();                                         \
    return NEXT_AS(open_fn, #name)(path, flags, mode);         \
  }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                        \
  int name(int dir, const char* path, int flags, ...) {          \
    va_list args;                                                \
    va_start(args, flags);                                       \
    const mode_t mode = mode_of(flags, args);                    \
    va_end(args);                                                \
    counted();                                                   \
    return NEXT_AS(openat_fn, #name)(dir, path, flags, mode);         \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

#define WRAP(ret, name, params, args) \
  typedef ret(*name##_fn) params;     \
  ret name params {                   \
    counted();                        \
    return NEXT(name) args;           \
  }

// The same for a call that makes a folder.
#define WRAP_MAKING(ret, name, params, args) \
  typedef ret(*name##_fn) params;            \
  ret name params {                          \
    counted();                               \
    const ret result = NEXT(name) args;      \
    made(result);                            \
    return result;                           \
  }

WRAP(int, creat, (const char* path, mode_t mode), (path, mode))
WRAP_MAKING(int, mkdir, (const char* path, mode_t mode), (path, mode))
WRAP_MAKING(int, mkdirat, (int dir, const char* path, mode_t mode), (dir, path, mode))
WRAP(int, rmdir, (const char* path), (path))
WRAP(int, unlink, (const char* path), (path))
WRAP(int, unlinkat, (int dir, const char* path, int flags), (dir, path, flags))
WRAP(int, remove, (const char* path), (path))
WRAP(int, rename, (const char* from, const char* to), (from, to))
WRAP(int, renameat, (int a, const char* from, int b, const char* to), (a, from, b, to))
WRAP(int, renameat2, (int a, const char* from, int b, const char* to, unsigned int flags), (a, from, b, to, flags))
WRAP(int, link, (const char* from, const char* to), (from, to))
WRAP(int, linkat, (int a, const char* from, int b, const char* to, int flags), (a, from, b, to, flags))
WRAP(int, fsync, (int fd), (fd))
WRAP(int, fdatasync, (int fd), (fd))
WRAP(int, close, (int fd), (fd))
// The same for a call that writes to a descriptor.
#define WRAP_WRITING(ret, name, params, args) \
  typedef ret(*name##_fn) params;             \
  ret name params {                           \
    counted();                                \
    writing(fd);                              \
    return NEXT(name) args;                   \
  }

WRAP_WRITING(ssize_t, write, (int fd, const void* data, size_t size), (fd, data, size))
WRAP_WRITING(ssize_t, writev, (int fd, const struct iovec* parts, int count), (fd, parts, count))
WRAP_WRITING(ssize_t, pwrite, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at))
WRAP_WRITING(ssize_t, pwrite64, (int fd, const void* data, size_t size, off_t at), (fd, data, size, at))
WRAP(int, ftruncate, (int fd, off_t size), (fd, size))
WRAP(int, fchmod, (int fd, mode_t mode), (fd, mode))
WRAP(int, chmod, (const char* path, mode_t mode), (path, mode))
WRAP(ssize_t, copy_file_range, (int in, off_t* in_at, int out, off_t* out_at, size_t size, unsigned int flags),
     (in, in_at, out, out_at, size, flags))
WRAP(ssize_t, sendfile, (int out, int in, off_t* at, size_t size), (out, in, at, size))
WRAP(ssize_t, sendfile64, (int out, int in, off_t* at, size_t size), (out, in, at, size))
