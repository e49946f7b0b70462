/*
 * Checks and stores the folders that belong to a workspace, and reads folder lists back for a
 * workspace, a thread or a run. On a save every path passes checked_folder, and its canonical form
 * goes into a JSON list that replaces the previous one. Reads go through folder_list, which
 * follows links above each folder again but does not repeat the checks made on saving. The caller
 * gets an empty list, not an error, when no list is stored.
 */
#include <kestrova/core/projects.hpp>

#include <kestrova/base/text.hpp>
#include <kestrova/base/time.hpp>
#include <kestrova/core/catalog.hpp>
#include <kestrova/core/migrations.hpp>
#include <kestrova/core/runs.hpp>
#include <kestrova/platform/paths.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace kestrova::core {
namespace {

constexpr std::string_view kLocalFolderMessage = "请选择本地磁盘中的文件夹";

// Whether the last component of `folder` is a symbolic link (trailing separators aside).
platform::SysResult<bool> folder_is_link(std::filesystem::path folder) {
  while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  // The separators must be gone before this point: lstat on "/a/link/" would follow the link and
  // describe its target, while "/a/link" describes the link itself.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return S_ISLNK(info.st_mode);
}

// A stored folder with the links above it followed: a folder saved before its home folder became
// a link opens at the same place. The folder's own entry stays as it was stored, for the link
// checks that follow to judge; a parent that cannot be resolved leaves the folder as it stands.
std::string folder_at_real_parent(const std::string& stored) {
  std::filesystem::path folder(stored);
  while (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  // The root and relative paths have no parent worth resolving and are returned unchanged.
  if (!folder.is_absolute() || !folder.has_relative_path()) return stored;
  // Only the parent is resolved. If /home/u has become a link to /data/u, "/home/u/proj" turns
  // into "/data/u/proj", and a `proj` that is itself a link keeps its own name.
  auto parent = platform::canonical_path(folder.parent_path());
  if (!parent) return stored;
  std::string text = (*parent / folder.filename()).native();
  return base::is_valid_utf8(text) ? text : stored;
}

// One folder's canonical form, or its refusal.
StoreResult<std::string> checked_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // The error_code overload makes a missing or unreadable path come out as false instead of
  // throwing. is_directory follows links, so a link to a folder passes here and is refused by the
  // next check.
  if (!folder.is_absolute() || !std::filesystem::is_directory(folder, error)) {
    return std::unexpected(StoreError::message("文件夹不存在或不是绝对路径"));
  }
  // The folder the user chose is itself no link; links above it (a home folder kept on another
  // disk, a linked /home) lead to where the folder really is, which the canonical form names.
  auto linked = folder_is_link(folder);
  if (!linked) return std::unexpected(StoreError::io(linked.error()));
  if (*linked) return std::unexpected(StoreError::message("项目文件夹不支持链接或目录联接"));

  auto canonical = platform::canonical_path(folder);
  if (!canonical) return std::unexpected(StoreError::io(canonical.error()));
  std::string text = canonical->native();
  // The path is going to be stored as JSON text and therefore has to be valid UTF-8, which a file
  // name on Linux need not be.
  if (!base::is_valid_utf8(text)) return std::unexpected(StoreError::message("文件夹路径编码无效"));

  // Judges the canonical path, so a folder reached through a link is assessed by the disk it
  // really lies on.
  auto local = platform::is_on_local_disk(*canonical);
  if (!local) return std::unexpected(StoreError::io(local.error()));
  // "/" is the root of the only drive there is.
  if (!*local || !canonical->has_relative_path()) {
    return std::unexpected(StoreError::message(kLocalFolderMessage));
  }
  return text;
}

// A stored folder list; a missing row reads as "[]".
StoreResult<std::vector<std::string>> folder_list(const std::optional<std::string>& stored) {
  auto folders = base::json::read<std::vector<std::string>>(stored.value_or("[]"));
  if (!folders) return std::unexpected(StoreError::json(folders.error().text()));
  for (std::string& folder : *folders) folder = folder_at_real_parent(folder);
  return std::move(*folders);
}

template <class... P>
StoreResult<std::vector<std::string>> read_folder_list(Connection& connection, std::string_view sql,
                                                       const P&... params) {
  auto stored = connection.query_optional(sql, [](const Row& row) { return row.json_text(0); },
                                          params...);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return folder_list(*stored);
}

// Refuses the save while a thread of the workspace has an active run.
StoreResult<void> check_no_active_run(Connection& connection, std::string_view workspace_id) {
  // Active runs of other workspaces do not block the save. A run whose thread cannot be loaded
  // does, since its workspace is then unknown.
  auto runs = active_runs(connection);
  if (!runs) return std::unexpected(std::move(runs.error()));
  for (const Run& run : *runs) {
    auto thread = load_thread(connection, run.thread_id);
    if (!thread) return std::unexpected(std::move(thread.error()));
    if (thread->workspace_id == workspace_id) {
      return std::unexpected(StoreError::message("请等待项目中的执行结束后保存"));
    }
  }
  return {};
}

}  // namespace

StoreResult<std::vector<std::string>> project_directory_name_check(
    const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> accepted;
  for (const std::filesystem::path& folder : folders) {
    auto text = checked_folder(folder);
    if (!text) return std::unexpected(std::move(text.error()));
    for (const std::string& earlier : accepted) {
      // Compares canonical forms without regard to ASCII case, so "/srv/Code" and "/srv/code"
      // count as the same folder. Lowering ASCII letters never changes the length, which makes the
      // size test a cheap first filter. Nested folders such as "/srv" and "/srv/code" are both
      // accepted.
      if (earlier.size() == text->size() && base::ascii_lower(earlier) == base::ascii_lower(*text)) {
        return std::unexpected(StoreError::message("不能重复添加同一个文件夹"));
      }
    }
    accepted.push_back(std::move(*text));
  }
  return accepted;
}

StoreResult<std::string> save_workspace_project(Store& store, const std::optional<std::string>& id,
                                                std::string_view name,
                                                const std::vector<std::filesystem::path>& folders) {
  auto checked_name = validate_text(name, base::text_limits::kName);
  if (!checked_name) return std::unexpected(std::move(checked_name.error()));
  if (folders.empty() || folders.size() > kMaxProjectFolders) {
    return std::unexpected(StoreError::message("请添加 1 至 16 个本地文件夹"));
  }
  auto directories = project_directory_name_check(folders);
  if (!directories) return std::unexpected(std::move(directories.error()));

  // Without an id a new workspace is created. A given id is used as it stands after validation: it
  // updates the workspace if one exists and otherwise creates it under that id.
  const std::string given_id = id.value_or(new_id());
  auto checked_id = validate_text(given_id, base::text_limits::kRequestId);
  if (!checked_id) return std::unexpected(std::move(checked_id.error()));
  const std::string workspace_id(*checked_id);
  if (workspace_id == kDefaultWorkspaceId) {
    return std::unexpected(StoreError::message("默认工作区不能关联项目目录"));
  }

  Connection& db = store.connection();
  if (auto idle = check_no_active_run(db, workspace_id); !idle) {
    return std::unexpected(std::move(idle.error()));
  }
  auto saved = in_transaction(db, [&]() -> StoreResult<void> {
    // On conflict only the name changes, so an existing workspace keeps its original created_at.
    if (auto workspace = db.execute(
            "INSERT INTO workspaces(id,name,created_at) VALUES(?1,?2,?3) "
            "ON CONFLICT(id) DO UPDATE SET name=excluded.name",
            workspace_id, *checked_name, base::now_ms());
        !workspace) {
      return std::unexpected(std::move(workspace.error()));
    }
    // The stored list is replaced as a whole: a folder left out of `folders` is no longer part of
    // the workspace.
    if (auto list = db.execute(
            "INSERT INTO workspace_directories VALUES(?1,?2) "
            "ON CONFLICT(workspace_id) DO UPDATE SET directories=excluded.directories",
            workspace_id, base::json::to_string(*directories));
        !list) {
      return std::unexpected(std::move(list.error()));
    }
    return Store::bump_revision(db);
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return workspace_id;
}

StoreResult<WorkspaceProject> workspace_directories(Connection& connection,
                                                    std::string_view workspace_id) {
  auto name = connection.query_row("SELECT name FROM workspaces WHERE id=?1",
                                   [](const Row& row) { return row.text(0); }, workspace_id);
  // An unknown id is the user's to read, not the database's.
  if (!name && name.error().is_no_rows()) return std::unexpected(StoreError::message(kWorkspaceUnavailableMessage));
  if (!name) return std::unexpected(std::move(name.error()));
  // A workspace that has no row in workspace_directories, as the default one cannot get through
  // save_workspace_project, yields an empty list.
  auto directories = read_folder_list(
      connection, "SELECT directories FROM workspace_directories WHERE workspace_id=?1", workspace_id);
  if (!directories) return std::unexpected(std::move(directories.error()));
  return WorkspaceProject{std::string(workspace_id), std::move(*name), std::move(*directories)};
}

StoreResult<std::vector<std::string>> thread_project_directories(Connection& connection,
                                                                 std::string_view thread_id) {
  // A thread gets its workspace's current folders only if it has a row in thread_projects. Without
  // that row, or with an unknown thread id, the joins find nothing and the list is empty.
  return read_folder_list(connection,
                          "SELECT d.directories FROM threads t "
                          "JOIN thread_projects p ON p.thread_id=t.id "
                          "JOIN workspace_directories d ON d.workspace_id=t.workspace_id "
                          "WHERE t.id=?1",
                          thread_id);
}

StoreResult<std::vector<std::string>> run_directories(Connection& connection,
                                                      std::string_view run_id) {
  // The run has a list of its own in a separate table, which save_workspace_project does not
  // touch, so a later change to the workspace's folders does not show up here.
  return read_folder_list(connection, "SELECT directories FROM run_directories WHERE run_id=?1",
                          run_id);
}

}  // namespace kestrova::core
