#pragma once

// The identifier of a request that the engine sends to the client: a JSON
// number or string, kept in its JSON kind. 1, 1.0 and "1" are three different
// identifiers, and each is answered exactly as it was read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace kestrova::agent {

class RequestId {
 public:
  // Integers read non-negative are unsigned, negative ones signed; floats are
  // finite.
  using Value = std::variant<std::uint64_t, std::int64_t, double, std::string>;

  explicit RequestId(Value value) : value_(std::move(value)) {}

  // Tries the number form, then the string form. Anything else fails with
  // "data did not match any variant of untagged enum RequestId".
  static std::expected<RequestId, std::string> from_json(const nlohmann::json& value);
  nlohmann::json to_json() const;

  const Value& value() const { return value_; }
  friend bool operator==(const RequestId&, const RequestId&) = default;

 private:
  Value value_;
};

struct RequestIdHash {
  std::size_t operator()(const RequestId& id) const;
};

}  // namespace kestrova::agent
