#pragma once

// References of a draft to files and folders the agent reads itself: the
// absolute path a reference stands for when a turn's input is built, and the
// Markdown link that names a path for the agent and the front end alike.

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova/base/json.hpp"
#include "kestrova/core/sources.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"

namespace kestrova::runtime::path_reference {

// The `reference` of an attachment: a path inside a source and its kind
// ("directory" for a folder, anything else a file).
using PathReference = core::InputSource;

inline constexpr std::string_view kNeedsAbsolutePath = "旧引用缺少绝对路径，请修正草稿";
inline constexpr std::string_view kNoOriginRun = "旧产物引用缺少原始记录，请从历史结果重新选择";
inline constexpr std::string_view kOriginFileGone =
    "旧产物引用没有可定位的原文件；历史副本仍保留，请从历史结果重新选择";

// The absolute path of the referenced file or folder. A folder source joins
// its absolute location with the path; a saved result joins the directory
// its producing run's turn worked in, which must still hold the file. Takes
// the store mutex only to load that run.
TextResult<std::filesystem::path> resolve(ProfileRuntime& runtime, const PathReference& reference);

// "[" label "](" target ")": the label's backslashes and brackets escaped,
// the path with "/" separators, verbatim prefixes removed, a folder ending
// in "/", and white space and "%()<>#?[]" percent-encoded. Never fails.
std::string reference_link(std::string_view label, const std::filesystem::path& path, bool is_folder);
// The same for a path already held as UTF-8 text.
std::string reference_link_text(std::string_view label, std::string_view path, bool is_folder);

}  // namespace kestrova::runtime::path_reference

// The JSON forms the front end reads: a source with `origin_run_id` written
// null when absent, and a reference as source, path and kind.
template <>
struct kestrova::base::json::Describe<kestrova::core::SourceReference> {
  using T = kestrova::core::SourceReference;
  static constexpr std::string_view name = "SourceReference";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("kind", &T::kind),
      field("location", &T::location),
      field("identity", &T::identity),
      field("name", &T::name),
      field("origin_run_id", &T::origin_run_id),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::InputSource> {
  using T = kestrova::core::InputSource;
  static constexpr std::string_view name = "PathReference";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("source", &T::source),
      field("path", &T::path),
      field("kind", &T::kind),
  };
};
