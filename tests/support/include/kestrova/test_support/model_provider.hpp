#pragma once

// A fixture model provider: a loopback HTTP server that answers every
// "POST .../responses" with one short streamed Responses answer (server-sent
// events: the message's text in the given pieces, then "response.completed")
// and every "POST .../chat/completions" with the same answer as Chat
// Completions chunks, and one that does not stream (a conversation's title)
// with one JSON answer naming the conversation after the user's words
// (title_answer.hpp). A request that offers the desktop's model-test tool
// "probe_echo" is answered as a model that follows the test answers: a call
// of that tool, then, once the tool's output has come back, "KESTROVA_OK".
// With a pause, the answer goes out in chunks and waits that long before each
// piece, so that a partial answer can be seen.
// It listens on 127.0.0.1 on a port of its own choosing and serves from its
// own thread until it is destroyed.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestrova::test_support {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string authorization;
  std::string body;
};

class FixtureModelProvider {
 public:
  explicit FixtureModelProvider(std::vector<std::string> text_deltas,
                                std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  ~FixtureModelProvider();
  FixtureModelProvider(const FixtureModelProvider&) = delete;
  FixtureModelProvider& operator=(const FixtureModelProvider&) = delete;

  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;
  // Every request received so far, in order.
  std::vector<RecordedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::test_support
