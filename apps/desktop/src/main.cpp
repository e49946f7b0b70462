#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <optional>
#include <string_view>

#include <boost/asio/post.hpp>

#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/fixtures/fixture_server.hpp"

namespace {

bool has_argument(int argc, char** argv, std::string_view argument) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == argument) return true;
  }
  return false;
}

// "--mock-mcp": only the fixture MCP server, on a runtime of its own, until
// standard input ends. No window, data root or state object exists.
int run_fixture_mode() {
  // A closed standard output is a write error (exit code 1), not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<kestrova::base::WorkerPool> runtime;
  try {
    runtime.emplace(2);
  } catch (const std::exception&) {
    std::fputs("async runtime\n", stderr);
    return 101;
  }
  std::promise<bool> served;
  auto outcome = served.get_future();
  boost::asio::post(runtime->executor(), [&served] { served.set_value(kestrova::fixtures::serve_mock_mcp().has_value()); });
  return outcome.get() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (has_argument(argc, argv, "--mock-mcp")) return run_fixture_mode();
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kestrova-desktop %s\n", KESTROVA_VERSION);
    return 0;
  }
  std::fprintf(stderr, "kestrova-desktop: 尚未构建完成。\n");
  return 1;
}
