// Stands in for the private git in the desktop's kill cases, to stop the desktop at a chosen
// moment of one of its git commands: the moment a git of the desktop is at when the desktop is
// killed (a check-out half written, a lock file taken, a work tree half removed).
//
// Its settings lie beside its own program file (the desktop gives git an emptied environment):
// "git-moments" holds lines "<call> <pattern>". The first git whose arguments, joined by blanks,
// match a line's pattern (fnmatch) takes that line, once per line (the file "git-moments.<line>
// .taken" marks it), and runs with the file-system call counter loaded for itself alone
// (fs_call_killer.c): its calls are counted into "git-moments.<line>.count" and, when <call> is
// above 0, it is killed right before that call together with the desktop that runs it (its parent,
// or the parent of the job keepers between them). Each
// command is also appended to "git-commands" when that file exists. Every other git runs as it is.

#define _GNU_SOURCE
#include <fcntl.h>
#include <fnmatch.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// The parent of `pid` and the first 15 bytes of its name, from /proc/<pid>/stat; 0 when unknown.
static pid_t parent_of(pid_t pid, char* name, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE* stat = fopen(path, "re");
  if (stat == NULL) return 0;
  char text[1024];
  const size_t got = fread(text, 1, sizeof text - 1, stat);
  fclose(stat);
  text[got] = '\0';
  char* open = strchr(text, '(');
  char* close = strrchr(text, ')');
  if (open == NULL || close == NULL || close < open) return 0;
  snprintf(name, size, "%.*s", (int)(close - open - 1), open + 1);
  char state = 0;
  int parent = 0;
  if (sscanf(close + 1, " %c %d", &state, &parent) != 2) return 0;
  return (pid_t)parent;
}

// The desktop that runs this git: the parent, past the job keepers.
static pid_t desktop_of_this_git(void) {
  pid_t pid = getppid();
  for (int depth = 0; depth < 8 && pid > 1; ++depth) {
    char name[64] = "";
    const pid_t parent = parent_of(pid, name, sizeof name);
    if (strncmp(name, "kestrova-job-ke", 15) != 0) return pid;
    pid = parent;
  }
  return pid;
}

int main(int argc, char** argv) {
  (void)argc;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    self[length] = '\0';
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", dirname(self));
    static char command[1 << 16];
    size_t used = 0;
    for (char** arg = argv + 1; *arg != NULL && used + strlen(*arg) + 2 < sizeof command; ++arg) {
      used += (size_t)snprintf(command + used, sizeof command - used, "%s%s", used > 0 ? " " : "", *arg);
    }
    char path[4352];
    snprintf(path, sizeof path, "%s/git-commands", folder);
    const int log = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (log >= 0) {
      dprintf(log, "%s\n", command);
      close(log);
    }
    snprintf(path, sizeof path, "%s/git-moments", folder);
    FILE* moments = fopen(path, "re");
    char line[4096];
    for (int number = 0; moments != NULL && fgets(line, sizeof line, moments) != NULL; ++number) {
      line[strcspn(line, "\n")] = '\0';
      char* pattern = strchr(line, ' ');
      if (pattern == NULL) continue;
      *pattern++ = '\0';
      if (fnmatch(pattern, command, 0) != 0) continue;
      snprintf(path, sizeof path, "%s/git-moments.%d.taken", folder, number);
      const int taken = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (taken < 0) continue;
      close(taken);
      snprintf(path, sizeof path, "%s/git-moments.%d.count", folder, number);
      setenv("LD_PRELOAD", KESTROVA_FS_CALL_KILLER_PATH, 1);
      setenv("KESTROVA_KILL_THIS_PROCESS_ONLY", "1", 1);
      setenv("KESTROVA_COUNT_CALLS_FILE", path, 1);
      if (atol(line) > 0) {
        char desktop[32];
        snprintf(desktop, sizeof desktop, "%d", (int)desktop_of_this_git());
        setenv("KESTROVA_KILL_AT_CALL", line, 1);
        setenv("KESTROVA_KILL_ALSO", desktop, 1);
      }
      break;
    }
    if (moments != NULL) fclose(moments);
  }
  argv[0] = (char*)KESTROVA_REAL_GIT;
  execv(KESTROVA_REAL_GIT, argv);
  perror("git-moment: " KESTROVA_REAL_GIT);
  return 127;
}
