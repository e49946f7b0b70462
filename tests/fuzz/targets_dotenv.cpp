// The dotenv reader.

#include <kestrova/base/dotenv.hpp>

#include "fuzz_driver.hpp"

namespace kestrova::fuzz::dotenv_targets {
namespace {

namespace dotenv = base::dotenv;

// Checks that whatever the dotenv reader accepts survives being written out and read again, and
// that a refusal reports its place and the entries before it correctly. dotenv_target reads each
// input once: a refusal goes through the line and preceding-entry checks, while accepted
// assignments pass dotenv_key, are rewritten by dotenv_line and are read a second time. The
// registration at the end hands the target to the driver during static initialisation.
bool dotenv_key(std::string_view key) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (key.empty() || !letter(key[0])) return false;
  for (char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

// An assignment written back: the value in double quotes with its special
// characters escaped, line feeds kept as they are.
std::string dotenv_line(const dotenv::Assignment& assignment) {
  std::string line = assignment.key + "=\"";
  for (char c : assignment.value) {
    if (c == '\\' || c == '"' || c == '$') line += '\\';
    line += c;
  }
  return line + "\"\n";
}

void dotenv_target(std::string_view input) {
  const dotenv::Variables environment = {{"HOME", "/home/研究员"}, {"EMPTY", ""}};
  const auto read = dotenv::read_text(input, environment);
  if (!read) {
    const auto& error = read.error();
    fuzz_check(error.failure == dotenv::Failure::malformed, "a text is unreadable");
    std::size_t lines = 1, start_of_bad = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (input[i] != '\n') continue;
      ++lines;
      if (lines == error.line) start_of_bad = i + 1;
    }
    fuzz_check(error.line >= 1 && error.line <= lines, "a refusal outside the text's lines");
    // What came before the bad entry reads alone as the same assignments.
    const auto before = dotenv::read_text(input.substr(0, error.line == 1 ? 0 : start_of_bad), environment);
    fuzz_check(before.has_value() && *before == error.preceding, "the assignments before a refusal differ");
    return;
  }
  std::string written;
  for (const auto& assignment : *read) {
    fuzz_check(dotenv_key(assignment.key), "an assignment to an invalid key");
    written += dotenv_line(assignment);
  }
  // dotenv_line escaped every `$`, so this read needs no variables; with an empty environment a
  // lookup cannot quietly supply the HOME value again.
  const auto again = dotenv::read_text(written, {});
  fuzz_check(again.has_value(), "the assignments written back are refused");
  // Must come before the loop, which indexes both lists by the size of the first.
  fuzz_check(again->size() == read->size(), "the assignments written back are another number");
  for (std::size_t i = 0; i < read->size(); ++i) {
    fuzz_check((*again)[i].key == (*read)[i].key && (*again)[i].value == (*read)[i].value,
               "an assignment changed when written back");
  }
}

const bool dotenv_registered = register_target({
    "dotenv",
    dotenv_target,
    {
        "export KESTROVA_MODEL=deepseek\nKESTROVA_BASE_URL = http://localhost:8080/v1/\n",
        "A='$X literal'\nB=\"escaped \\\\ \\' \\\" \\$ \\n end\"\nC=b#c\nD= #comment\nE=#x\n",
        "X=${HOME}/data\nY=$X/more\nZ=$UNSET.\n",
        "MULTI=\"line one\nline two\"\r\nNEXT=1\r\n",
        "KESTROVA_REASONING_EFFORT=\" medium\"\nKESTROVA_API_KEY=sk-123\\ x\n",
        "# comment only\n\n   \t\n",
        "1BAD=x\n",
        "A=b c\n",
        "A=\"unterminated\n",
        "A=${BAD NAME}\n",
        "A=\\t\n",
    },
    {"=", "'", "\"", "\\", "$", "${", "}", "#", " ", "\t", "\n", "\r\n", "export ", "A", "_x.y", "$HOME", "${HOME}",
     "\\n", "\\$"},
});

}  // namespace
}  // namespace kestrova::fuzz::dotenv_targets
