#pragma once

// The profile runtime's queue of pending presentations and the records in it.
// The turn's presentation service (turn/presentation.hpp) fills, reads and
// acknowledges it; the runtime only holds it.

#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace kestrova::runtime {

// A research result as a link names it.
struct PublicationRef {
  std::string kind;  // "study", "strategy", "run" or "series"
  std::string id;
  std::string version;
  bool operator==(const PublicationRef&) const = default;
};

struct PresentationFile {
  std::string path;
  bool operator==(const PresentationFile&) const = default;
};
struct PresentationPublication {
  PublicationRef reference;
  std::string title;
  bool operator==(const PresentationPublication&) const = default;
};
using PresentationTarget = std::variant<PresentationFile, PresentationPublication>;

// One pending presentation, as the front end receives it.
struct Presentation {
  std::string id;  // a new UUID v4
  std::string thread;
  std::string workspace;
  PresentationTarget target;
  bool operator==(const Presentation&) const = default;
};

// The profile runtime's pending queue.
struct PresentationQueue {
  std::mutex mutex;
  std::vector<Presentation> pending;
};

}  // namespace kestrova::runtime
