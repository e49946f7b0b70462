#pragma once

// Project folders: a workspace becomes a research project when it is saved
// with 1 to 16 local folders. The folders are stored with the workspace as a
// compact JSON array of their canonical paths, in the order given; a thread
// created while its workspace has folders is a project thread and reads the
// workspace's current list, and each run keeps the list it was created with.
//
// A folder is accepted when it is an absolute path to an existing folder with
// no symbolic link on it or on any ancestor, on a local disk (not NFS,
// CIFS/SMB or FUSE), and not "/" itself.

#include <kestrova/base/json.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::core {

inline constexpr std::size_t kMaxProjectFolders = 16;

// A workspace and its project folders, as the front end receives them.
struct WorkspaceProject {
  std::string id;
  std::string name;
  std::vector<std::string> directories;

  bool operator==(const WorkspaceProject&) const = default;
};

// The canonical forms of `folders`, in the given order, or the first refusal:
//   "文件夹不存在或不是绝对路径"      relative, missing, or not a folder
//   "项目文件夹不支持链接或目录联接"  the folder itself a symbolic link (links above it are
//                                     followed: the canonical form is what is kept)
//   "文件夹路径编码无效"              a canonical form that is not UTF-8
//   "请选择本地磁盘中的文件夹"        a network or user-space file system, or "/"
//   "不能重复添加同一个文件夹"        equal to an earlier one but for ASCII case
// A failure to examine the file system is StoreError::Io.
StoreResult<std::vector<std::string>> project_directory_name_check(
    const std::vector<std::filesystem::path>& folders);

// Creates the workspace (a new id when none is given) or renames it, and
// replaces its folder list, in one transaction. Refused before anything is
// written: a bad name (60) or id (100), a folder count outside 1..16 ("请添加
// 1 至 16 个本地文件夹"), any folder refusal, the default workspace
// ("默认工作区不能关联项目目录"), and an active run in a thread of this
// workspace ("请等待项目中的执行结束后保存"). Existing threads do not become
// project threads and earlier runs keep their lists; an archived workspace
// may be saved. Answers the workspace id.
StoreResult<std::string> save_workspace_project(Store& store, const std::optional<std::string>& id,
                                                std::string_view name,
                                                const std::vector<std::filesystem::path>& folders);

// The readers below answer each stored folder with the links above it
// followed (a folder saved before its home folder became a link opens where it
// now is); the folder's own last component stays as stored, for the link
// checks of its users to judge.

// The workspace's name and folder list (empty when it is no project). An
// unknown workspace is kWorkspaceUnavailableMessage.
StoreResult<WorkspaceProject> workspace_directories(Connection& connection,
                                                    std::string_view workspace_id);

// The current folder list of the thread's workspace when the thread is a
// project thread; empty otherwise, also for an unknown thread.
StoreResult<std::vector<std::string>> thread_project_directories(Connection& connection,
                                                                 std::string_view thread_id);

// The folder list a run was created with; empty when it has none.
StoreResult<std::vector<std::string>> run_directories(Connection& connection,
                                                      std::string_view run_id);

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::WorkspaceProject> {
  using T = kestrova::core::WorkspaceProject;
  static constexpr std::string_view name = "WorkspaceProject";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("name", &T::name),
      field("directories", &T::directories),
  };
};
