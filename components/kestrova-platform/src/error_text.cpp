/*
 * Turns an error code into a Chinese sentence for the user, taking errno values from a fixed table
 * and leaving other categories to their own message.
 */
#include "kestrova/platform/error_text.hpp"

#include <cerrno>
#include <string_view>

namespace kestrova::platform {

namespace {

// An empty view means the code is not in the table. Aliases with equal values on Linux, such as
// EWOULDBLOCK for EAGAIN, cannot be added as cases of their own.
std::string_view error_text_sentence(int code) {
  switch (code) {
    case ENOENT: return "系统找不到指定的文件或文件夹";
    case ENOTDIR: return "路径中的某一级不是文件夹";
    case EISDIR: return "目标是一个文件夹";
    case ELOOP: return "路径中的符号链接层级过多，可能存在循环链接";
    case EROFS: return "所在文件系统为只读，无法写入";
    case EACCES:
    case EPERM: return "拒绝访问";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "已超出磁盘配额";
    case EEXIST: return "文件已存在";
    case ENAMETOOLONG: return "文件名或路径过长";
    case EIO: return "磁盘读写出错";
    case EBUSY: return "文件或文件夹正在使用中";
    case ENOTEMPTY: return "文件夹不是空的";
    case EMFILE:
    case ENFILE: return "打开的文件过多";
    case EXDEV: return "不能在不同的磁盘之间移动";
    case EINVAL: return "参数无效";
    case ETXTBSY: return "程序文件正在运行，无法写入";
    case EAGAIN: return "资源暂时不可用，请稍后重试";
    case EINTR: return "操作被中断";
    case ENODEV:
    case ENXIO: return "设备不可用";
    case EFBIG: return "文件过大";
    case ESTALE: return "网络文件已失效";
    case ETIMEDOUT: return "操作超时";
    case EOPNOTSUPP: return "不支持此操作";
    case ENOMEM: return "内存不足";
    default: return {};
  }
}

}  // namespace

std::string error_text(const std::error_code& error) {
  // The table is keyed by errno, and the same number in another category can mean something else.
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return error.message();
  }
  const std::string_view sentence = error_text_sentence(error.value());
  if (!sentence.empty()) return std::string(sentence);
  // Keeps the number visible for codes without a sentence; 0 ends up here too.
  return "系统错误（错误码 " + std::to_string(error.value()) + "）";
}

}  // namespace kestrova::platform
