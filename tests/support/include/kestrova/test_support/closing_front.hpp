#pragma once

// A front of a service on 127.0.0.1, as a service's own proxy or balancer
// stands before it: an HTTP/1.1 server (or HTTPS with a test certificate)
// that keeps its connections alive, reads each request whole, hands it to
// the service behind it on a connection of its own (or answers it itself),
// and passes the answer back framed by a length or in chunks. Once armed, the
// next request that comes on a connection which has already carried an
// answer is read whole and handed on, and then, instead of its answer, the
// connection closes or is reset: the service did the work and the client
// never learns it. Every request it read is recorded. It serves from its own
// thread until it is destroyed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::test_support {

struct FrontRequest {
  std::size_t connection = 0;  // the connections in the order they came, from 1
  std::size_t ordinal = 0;     // the request's place on its connection, from 1
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool lost = false;  // its answer was dropped with the connection
};

class ClosingFront {
 public:
  enum class Loss { close, reset };
  enum class Framing { length, chunked };
  struct Options {
    // The service behind it on 127.0.0.1; 0: the front answers every
    // request itself with status 200 and `answer_type` and `answer_body`.
    std::uint16_t backend = 0;
    std::string answer_type = "text/event-stream";
    std::string answer_body;
    Framing framing = Framing::length;
    const TestCertificate* certificate = nullptr;  // HTTPS with it; must outlive the front
  };

  explicit ClosingFront(Options options);
  ~ClosingFront();
  ClosingFront(const ClosingFront&) = delete;
  ClosingFront& operator=(const ClosingFront&) = delete;

  // Drops the answer of the next request (for `target` when one is given,
  // with its query if any) that comes on a connection which has already
  // carried one, ending the connection in the way given.
  void lose_next_answer(Loss loss = Loss::close, std::string target = {});

  // "http://127.0.0.1:<port>/" (or https).
  std::string base_url() const;
  std::uint16_t port() const;

  std::vector<FrontRequest> requests() const;
  // The requests whose target is `target` (with its query, if any).
  std::size_t count(const std::string& target) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::test_support
