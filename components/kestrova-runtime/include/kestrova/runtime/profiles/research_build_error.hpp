#pragma once

// The one error of a research front-end build and of a candidate's checks:
// a kind and the message the user sees (its display text, whatever the kind).

#include <expected>
#include <string>

namespace kestrova::runtime {

struct ResearchBuildError {
  enum class Kind {
    StepFailed,  // a type check, bundle or check command ran and exited with a non-zero status
    Other,       // everything else
  };
  Kind kind = Kind::Other;
  std::string message;

  static ResearchBuildError other(std::string message) { return {Kind::Other, std::move(message)}; }
  const std::string& display() const { return message; }
  bool operator==(const ResearchBuildError&) const = default;
};

template <class T = void>
using BuildResult = std::expected<T, ResearchBuildError>;

}  // namespace kestrova::runtime
