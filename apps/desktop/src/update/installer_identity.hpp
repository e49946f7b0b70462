#pragma once

// The identity of a downloaded installer: the strings of its version resource (product, version,
// instance, platform and the disk-space budget it declares), read from the file without running it
// and checked before the installer is accepted as an update candidate and whenever the candidate
// is verified again.

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova/core/storage/storage_result.hpp"
#include "kestrova/install/package.hpp"

namespace kestrova::desktop::update {

using core::TextResult;

inline constexpr std::string_view kVersionResourceInvalid = "安装包版本资源无效";
inline constexpr std::string_view kVersionResourceUnreadable = "无法读取安装包版本身份";
inline constexpr std::string_view kTranslationMissing = "安装包语言身份缺失";
inline constexpr std::string_view kIdentityEncodingInvalid = "安装包身份编码无效";
inline constexpr std::string_view kIdentityKeyMissingPrefix = "安装包缺少 ";
inline constexpr std::string_view kIdentityMismatch = "更新包版本、产品或平台不匹配，请重新检查更新";
inline constexpr std::string_view kBudgetInvalid = "更新包缺少有效空间预算";
inline constexpr std::string_view kInstallerPlatform = "windows-x86_64";

// The most bytes a version resource may have.
inline constexpr std::uint64_t kMostVersionBytes = 1'048'576;

namespace installer_identity {

// The value of `key` in the string table of the first translation that holds it (in the order the
// translation list stores them), with trailing NULs removed. Refuses a path through a link with the
// link text; a block of 0 or more than kMostVersionBytes bytes is kVersionResourceInvalid, one that
// cannot be read kVersionResourceUnreadable; no translation (fewer than 4 bytes) is
// kTranslationMissing; a value that is not valid UTF-16 kIdentityEncodingInvalid; a key no
// translation holds kIdentityKeyMissingPrefix and the key.
TextResult<std::string> read_version_string(const std::filesystem::path& path, std::string_view key);

// read_version_string on a block already read: from the translation list on.
TextResult<std::string> read_block_string(std::string_view block, std::string_view key);

// "Kestrova" for the product's own instance, "Kestrova Acceptance" for every other.
std::string_view expected_product_name(std::string_view instance);

// Checks, one after the other, the product name, the version (as text), the instance and the
// platform (kIdentityMismatch on a difference, the reader's text when a key cannot be read), then
// answers the budget the installer declares: its JSON must parse (kBudgetInvalid) and be complete
// (budget::require_complete's text).
TextResult<install::Budget> check(const std::filesystem::path& installer, std::string_view instance,
                                  std::string_view version);

}  // namespace installer_identity
}  // namespace kestrova::desktop::update
