#pragma once

// A scripted model provider for the gateway's tests: a loopback server
// (HTTP, or HTTPS with a certificate the test makes) that answers each
// request with the next script: a status and headers, then the body as the
// given pieces with pauses and gates between them, or silence, or a reset.
// Bodies are written as they are and end with the connection (no length),
// so a test decides every byte and every split. Every request is recorded.
// It serves from its own thread until it is destroyed.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::test_support {

struct UpstreamStep {
  enum class Kind {
    send,   // write `bytes`
    pause,  // wait `pause`
    gate,   // wait until open_gate(`gate`)
    reset,  // end the connection with a reset (no orderly close)
    hold,   // keep the connection open without writing, until the peer closes it
  };
  Kind kind = Kind::send;
  std::string bytes;
  std::chrono::milliseconds pause{0};
  int gate = 0;

  static UpstreamStep send(std::string bytes) { return {Kind::send, std::move(bytes), {}, 0}; }
  static UpstreamStep wait(std::chrono::milliseconds pause) { return {Kind::pause, {}, pause, 0}; }
  static UpstreamStep wait_gate(int gate) { return {Kind::gate, {}, {}, gate}; }
  static UpstreamStep reset() { return {Kind::reset, {}, {}, 0}; }
  static UpstreamStep hold() { return {Kind::hold, {}, {}, 0}; }
};

struct UpstreamScript {
  unsigned status = 200;
  // Written in this order; "connection: close" is added.
  std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "text/event-stream"}};
  // Read the request, then write nothing (the headers never come) until the peer closes.
  bool silent = false;
  // Reset the connection right after reading the request.
  bool reset = false;
  std::vector<UpstreamStep> body;

  // An event-stream answer of `events`, each written as its own piece.
  static UpstreamScript events(const std::vector<std::string>& payloads);
  // A Responses stream that answers `text` as one assistant message, in one
  // delta, with a small usage.
  static UpstreamScript responses_text(const std::string& text);
};

struct UpstreamRequestRecord {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// A self-signed certificate and its key, made with the openssl program in a
// temporary folder that goes with the object. `subject_alt_name` is for
// example "IP:127.0.0.1" or "DNS:other.test".
class TestCertificate {
 public:
  explicit TestCertificate(const std::string& subject_alt_name);
  ~TestCertificate();
  TestCertificate(const TestCertificate&) = delete;
  TestCertificate& operator=(const TestCertificate&) = delete;
  const std::filesystem::path& certificate() const { return certificate_; }
  const std::filesystem::path& key() const { return key_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path certificate_;
  std::filesystem::path key_;
};

class ScriptedUpstream {
 public:
  // Plain HTTP, or HTTPS with `certificate`, which must outlive the server.
  explicit ScriptedUpstream(const TestCertificate* certificate = nullptr);
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  // Scripts are used in order, one per request; the last one repeats.
  void push(UpstreamScript script);
  void open_gate(int gate);

  // "http://127.0.0.1:<port>/v1" (or https).
  std::string base_url() const;
  std::uint16_t port() const;

  std::vector<UpstreamRequestRecord> requests() const;
  // Waits until `count` requests were read; false after `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;
  // How many connections the peer closed while the script still held them
  // (silent, holding, or paused at a gate or in a pause).
  std::size_t closed_by_peer() const;
  bool wait_for_closed_by_peer(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova::test_support
