#pragma once

// The engine's line protocol: one JSON object per line in both directions,
// JSON-RPC 2.0 shapes without a version member. This module holds the table
// in which requests wait for their answers, the router of every line the
// engine writes on its standard output, the close of the conversation once
// that output has ended, and the redaction of the provider key.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kestrova/agent/agent_error.hpp"
#include "kestrova/agent/event_stream.hpp"
#include "kestrova/agent/request_id.hpp"
#include "kestrova/base/async/oneshot.hpp"
#include "kestrova/codex/engine_result.hpp"

namespace kestrova::codex {

using agent::EventStream;

// What a waiting request receives: the answer's "result", or the error the
// router chose (Rpc, InvalidResponse, ProcessTerminated).
using ReplyOutcome = EngineResult<nlohmann::json>;
using ReplySender = base::OneshotSender<ReplyOutcome>;
using ReplyReceiver = base::OneshotReceiver<ReplyOutcome>;

inline constexpr std::string_view kRedacted = "[REDACTED]";

// The client's requests waiting for answers and the engine's requests waiting
// for the client's, with a closed flag set once. Shared by the client and its
// standard-output reader. The two mutexes are never held together, and each
// only for one map operation.
class PendingTable {
 public:
  // Registers a reply slot under `id`; ProcessTerminated once the table is
  // closed. An earlier slot of the same id would be replaced.
  EngineResult<ReplyReceiver> register_request(std::uint64_t id);
  // Takes the slot of `id` out of the table, if it is still there.
  std::optional<ReplySender> take_request(std::uint64_t id);
  // Removes the slot of `id`; its receiver then learns nothing will come.
  void remove_request(std::uint64_t id);

  // Answers false when an equal identifier is already outstanding.
  bool insert_server_request(const RequestId& id);
  // Answers whether the identifier was outstanding.
  bool remove_server_request(const RequestId& id);

  bool closed() const { return closed_.load(); }
  std::size_t pending_count();

 private:
  friend void close_transport(const std::shared_ptr<PendingTable>&, EventStream&);

  std::mutex pending_mutex_;
  std::map<std::uint64_t, ReplySender> pending_;
  std::mutex server_mutex_;
  std::unordered_set<RequestId, agent::RequestIdHash> server_requests_;
  std::atomic<bool> closed_{false};
};

// The waiting side's guard of one registered request: removes the request's
// slot from the table when it goes, however the request ended.
class PendingRequest {
 public:
  PendingRequest(std::shared_ptr<PendingTable> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
  PendingRequest(PendingRequest&& other) noexcept = default;
  PendingRequest& operator=(PendingRequest&&) = delete;
  PendingRequest(const PendingRequest&) = delete;
  ~PendingRequest() {
    if (table_) table_->remove_request(id_);
  }
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<PendingTable> table_;
  std::uint64_t id_;
};

// Replaces every non-overlapping occurrence of `secret` in `text`, scanning
// from the start. No secret, or an empty one, changes nothing.
std::string redact_text(std::string_view text, const std::optional<std::string>& secret);

// Redacts every string of `value` in place; member names stay as they are.
void redact_value(nlohmann::json& value, const std::optional<std::string>& secret);

// Classifies one line of the engine's standard output and routes it: an
// answer completes its waiting request, an engine request or notification is
// published, anything else becomes a protocol warning. Never fails.
void handle_line(std::string_view line, PendingTable& table, EventStream& events,
                 const std::optional<std::string>& secret);

// Fails every waiting request with ProcessTerminated, forgets the engine's
// requests and publishes transport_closed, once; later calls do nothing.
void close_transport(const std::shared_ptr<PendingTable>& table, EventStream& events);

}  // namespace kestrova::codex
