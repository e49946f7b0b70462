#include "kestrova/runtime/services/terminal_activity.hpp"

#include <cstdint>
#include <initializer_list>

#include "kestrova/base/base64.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/codex/process_activity.hpp"

namespace kestrova::runtime::terminal_activity {

namespace {

bool terminal_activity_only_flags(const std::vector<std::string>& command,
                                  std::initializer_list<std::string_view> allowed) {
  for (std::size_t i = 1; i < command.size(); ++i) {
    auto lowered = base::ascii_lower(command[i]);
    bool known = false;
    for (auto flag : allowed) known = known || lowered == flag;
    if (!known) return false;
  }
  return true;
}

// The script as UTF-16 little-endian bytes (it is ASCII apart from the id,
// which is ASCII too; other code points are encoded properly all the same).
std::string terminal_activity_utf16le(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < text.size()) {
      cp = ((c & 0x07u) << 18) | ((text[i + 1] & 0x3Fu) << 12) | ((text[i + 2] & 0x3Fu) << 6) | (text[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      cp = ((c & 0x1Fu) << 6) | (text[i + 1] & 0x3Fu);
      len = 2;
    }
    i += len;
    auto unit = [&out](std::uint16_t u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

}  // namespace

std::string powershell_script(std::string_view marker) {
  return "$global:__kestrovaPrompt=$function:prompt; function global:prompt { [Console]::Title='" +
         std::string(marker) + "'+[guid]::NewGuid().ToString('N'); & $global:__kestrovaPrompt }";
}

TerminalActivity powershell_prompt_hook(std::vector<std::string>& command, std::string_view id) {
  TerminalActivity activity;
  if (!command.empty()) {
    // The last component after either separator, so that a Windows path
    // names its program on every platform.
    std::string_view first = command.front();
    auto slash = first.find_last_of("/\\");
    activity.program = base::ascii_lower(slash == std::string_view::npos ? first : first.substr(slash + 1));
  }
  std::string marker = std::string(kMarkerPrefix) + std::string(id);
  activity.pattern = "\x1b]0;" + marker;
  const auto& program = activity.program;
  if (program == "cmd.exe" || program == "cmd") {
    if (terminal_activity_only_flags(command, {"/d", "/q"})) {
      command.push_back("/K");
      command.push_back("prompt $E]0;" + marker + "$T$E\\$P$G");
    }
  } else if (program == "powershell.exe" || program == "pwsh.exe" || program == "powershell" ||
             program == "pwsh") {
    if (terminal_activity_only_flags(command, {"-noprofile", "-nologo"})) {
      command.push_back("-NoExit");
      command.push_back("-EncodedCommand");
      command.push_back(base::base64_encode(terminal_activity_utf16le(powershell_script(marker))));
    }
  }
  return activity;
}

void feed_output(TerminalActivity& activity, std::string_view piece_base64) {
  auto bytes = base::base64_decode(piece_base64);
  if (!bytes) return;
  activity.tail += *bytes;
  if (activity.tail.size() >= activity.pattern.size() &&
      activity.tail.find(activity.pattern) != std::string::npos) {
    activity.busy = false;
  }
  std::size_t keep = activity.pattern.size() - 1;
  if (activity.tail.size() > keep) activity.tail.erase(0, activity.tail.size() - keep);
}

void note_input(TerminalActivity& activity, std::string_view text) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return;
  activity.busy = true;
  activity.tail.clear();
}

TextResult<bool> is_busy(const TerminalActivity& activity, codex::CodexEngine& engine) {
  if (activity.busy) return true;
  auto busy = codex::process_activity::engine_busy(engine, activity.program);
  if (!busy) return std::unexpected(busy.error().display());
  return *busy;
}

}  // namespace kestrova::runtime::terminal_activity
