#include "setup_main.hpp"

#include <ostream>

#include "setup_result.hpp"

namespace kestrova::setup {

int setup_main(const std::vector<std::string>& arguments, const SetupOperations& operations, std::ostream& out,
               std::ostream& error) {
  const std::string program = arguments.empty() ? std::string() : arguments.front();
  const std::vector<std::string> rest(arguments.empty() ? arguments.end() : arguments.begin() + 1, arguments.end());
  if (rest.size() == 1 && rest.front() == "--version") {
    out << "kestrova-setup " << KESTROVA_VERSION << "\n";
    return kExitSuccess;
  }
  auto parsed = parse_setup_args(program, rest, out, error);
  if (const int* code = std::get_if<int>(&parsed)) return *code;
  const Args& args = std::get<Args>(parsed);
  if (!args.result) return kExitUsage;
  ResultValues values;
  TextResult<> outcome;
  try {
    outcome = run_setup_command(args.command, operations, values);
  } catch (...) {
    return kExitInternal;
  }
  values.insert_or_assign("status", outcome ? "ok" : "error");
  if (!outcome) values.insert_or_assign("error", outcome.error());
  if (!write_setup_result(*args.result, values)) return kExitNoResult;
  return outcome ? kExitSuccess : kExitFailed;
}

}  // namespace kestrova::setup
