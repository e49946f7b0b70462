#pragma once

// The research page views the front end has mounted ("studio_view"). Only
// the command writes the set and the studio's restart empties it.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "window/shell.hpp"

namespace kestrova::desktop::studio {

inline constexpr std::string_view kViewIdInvalid = "研究页面身份无效";
inline constexpr std::size_t kMaxViewIdBytes = 128;

// The mounted view identifiers behind a mutex held for one change.
class Views {
 public:
  void insert(std::string id);
  void remove(const std::string& id);
  void clear();
  std::set<std::string> ids() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};

namespace studio_idle {

// Records that the view `id` is mounted or not. An id over 128 bytes fails
// with kViewIdInvalid; mounting takes a profile lease first (its refusal is
// answered unchanged and the set stays as it was), unmounting takes none.
core::TextResult<> set_view_mounted(window::AppHandle& app, std::string_view id, bool mounted);

}  // namespace studio_idle

}  // namespace kestrova::desktop::studio
