// The fixture model provider as a program, for scripts/demo: it answers every
// "POST .../responses" and ".../chat/completions" on 127.0.0.1 (a port of its
// own choosing) with one short streamed answer, and the desktop's model test
// with its tool call and marker (model_provider.hpp), until it gets SIGINT
// or SIGTERM, and prints
//   address <base address>          once, first ("http://127.0.0.1:<port>/v1")
//
//   kestrova-model-provider [--pause-ms N] [TEXT...]
// The answer is made of the given pieces of text (a short Chinese greeting
// without any); with --pause-ms each piece goes out N ms after the one before.

#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "kestrova/test_support/model_provider.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> pieces(argv + 1, argv + argc);
  std::chrono::milliseconds pause{0};
  if (pieces.size() >= 2 && pieces[0] == "--pause-ms") {
    pause = std::chrono::milliseconds(std::stoi(pieces[1]));
    pieces.erase(pieces.begin(), pieces.begin() + 2);
  }
  if (pieces.empty()) pieces = {"你好，", "这是演示用的模型服务的回答。"};
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's thread starts

  kestrova::test_support::FixtureModelProvider provider(pieces, pause);
  std::cout << "address " << provider.base_url() << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
