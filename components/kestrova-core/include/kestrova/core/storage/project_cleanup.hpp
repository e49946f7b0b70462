#pragma once

// Guarded removal: the one way whole directory trees below a root are deleted. A deletion never
// touches the root itself or anything outside it, and never enters a tree that holds a link, so it
// cannot follow a link out of the root.

#include <filesystem>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core {
class CacheLease;
}

namespace kestrova::core::project_cleanup {

inline constexpr std::string_view kOutsideRootMessage = "回收目标超出账号研究目录";

// Deletes `target` with everything inside it when it lies strictly inside `root` (compared on the
// canonical forms, component by component). A missing target is done. The whole tree is checked
// for links before anything is deleted; a failure of the deletion itself may leave part of the
// tree, which the next call removes.
TextResult<> recycle_path(const std::filesystem::path& root, const std::filesystem::path& target);

// Refuses `path` when it, an ancestor, or anything inside it is a link.
TextResult<> reject_linked_tree(const std::filesystem::path& path);

// Deletes the directory of `lease` now, unless another lease also holds it: then fails with "lock
// acquisition failed because the operation would block" and leaves the directory alone. Either way
// the caller still holds its lease and releases it later (which rewrites the record).
TextResult<> recycle_entry(CacheLease& lease);

}  // namespace kestrova::core::project_cleanup
