#pragma once

// Web links of the reading pane: opened in the default browser, or
// downloaded into a file that the user chose. Only HTTP(S) links without
// login credentials pass, and the same rule governs every redirect of a
// download. A download streams its body into a temporary file beside the
// target and commits it only when the whole body has arrived.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova/base/url.hpp"
#include "shell/commands.hpp"

namespace kestrova::desktop::web_links {

inline constexpr std::string_view kMalformed = "链接格式无效";
inline constexpr std::string_view kNotPlainHttp = "仅支持不带登录凭据的 HTTP(S) 链接";
inline constexpr std::string_view kRedirectRefused = "重定向无效";
inline constexpr std::string_view kSaveTitle = "链接另存为";
inline constexpr std::string_view kNotLocal = "请选择本地保存位置";
inline constexpr std::string_view kClientFailed = "下载客户端无法启动";
inline constexpr std::string_view kRequestFailed = "链接下载失败";
inline constexpr std::string_view kFailureStatus = "服务器返回失败状态，未保存文件";
inline constexpr std::string_view kTargetInvalid = "保存路径无效";
inline constexpr std::string_view kTemporaryFailed = "无法创建下载文件";
inline constexpr std::string_view kBodyInterrupted = "下载中断，未保存不完整文件";
inline constexpr std::string_view kTooLarge = "下载超过 100 MiB 上限，未保存不完整文件";
inline constexpr std::string_view kWriteFailed = "下载写入失败";

// The limits of one download; a test puts a shorter total time into the
// application's state.
struct DownloadLimits {
  std::chrono::milliseconds total{60000};
  std::uint64_t max_bytes = 104857600;
  // Redirects followed; the first request and this many make the chain.
  unsigned max_redirects = 9;
};

// The link rule: an absolute URL ("链接格式无效" otherwise) whose scheme is
// http or https, with a host and without user name or password.
std::expected<base::Url, std::string> validate_link(std::string_view text);

// The name proposed for a download: the last path segment as written
// (still percent-encoded), "download.html" when empty.
std::string proposed_name(const base::Url& link);

// Whether a redirect to `target` is followed after `requested` requests of
// the chain (the first counts); "重定向无效" otherwise.
std::expected<void, std::string> redirect_policy(const base::Url& target, unsigned requested,
                                                 const DownloadLimits& limits = {});

// Downloads `link` into `target` (blocking): true when saved.
std::expected<bool, std::string> download(const base::Url& link, const std::filesystem::path& target,
                                          const DownloadLimits& limits = {});

// link_open_web and link_save_web.
void register_web_link_commands(shell::CommandRegistry& registry);

}  // namespace kestrova::desktop::web_links
