#pragma once

// The permission table of the window shell's own commands ("plugin:" +
// plug-in + "|" + command). It is fixed when the program is built and only
// read at run time; the application's own commands are not in it.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop {

enum class ExecutionContext { local, remote };

struct CommandGrant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> windows;   // label patterns ("main")
  std::vector<std::string> webviews;  // label patterns (none)
};

// Who calls: the label of the calling window and web view, and whether the
// calling content was served from the embedded files.
struct CommandCaller {
  std::string_view window;
  std::string_view webview;
  bool local = false;
};

class PermissionTable {
 public:
  // The application's grant resolved: 97 commands, each granted once to the
  // window "main" for local content.
  static PermissionTable resolved();

  const std::map<std::string, std::vector<CommandGrant>, std::less<>>& allowed() const { return allowed_; }

  // Allowed when a grant of `command` matches the caller's context and one of
  // its window (or web view) patterns; else "Command <name> not allowed by ACL".
  std::expected<void, std::string> check(std::string_view command, const CommandCaller& caller) const;

 private:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed_;
};

// "Command <name> not found": a command that no plug-in of this shell offers.
std::string command_not_found_text(std::string_view command);

}  // namespace kestrova::desktop
