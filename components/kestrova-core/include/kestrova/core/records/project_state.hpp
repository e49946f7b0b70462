#pragma once

// The records of a research project's state files beside its repository:
// a pending review of a source change ("source-state.json"), the activity of
// a research session ("state/sessions/<thread>.json"), a clean-up job for an
// expired session's work area ("state/cleanup/<thread>.json") and the
// recovery journal of a source switch ("state/git-activation.json"), and
// the studio's active build ("state/active.json").
//
// Files hold them in the indented form (base::json::write_indented, or
// write_json_atomically). Times are unsigned milliseconds since 1970. File
// maps are written in key order, a repeated key keeping its last value; the
// runs of a session are a set, written ascending with repeats folded. Review,
// Session and Job are strict (an unknown key is refused); Journal skips
// unknown keys, and so does Active. The Journal writer fails when its path is
// not valid UTF-8.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "kestrova/base/json.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/storage_records.hpp"

namespace kestrova::core {

// Relative file path -> SHA-256 of the file's bytes in hexadecimal.
using StateFileMap = std::map<std::string, std::string>;

// One pending review: an official release update to be merged (kind
// "official") or the changes a research session made (kind "work"). Its git
// references are "refs/pending/" + id + "/" + "ours", "theirs", "candidate"
// or "base".
struct Review {
  std::string id;    // a random v4 UUID, lower-case and hyphenated
  std::string kind;  // "official" or "work"; any text to the reader
  std::optional<std::string> thread;  // the session's thread; none for official updates
  std::optional<std::string> run;
  std::string ours;    // the account's own version
  std::string theirs;  // the incoming version
  std::optional<std::string> candidate;  // the merged candidate, once there is one
  std::optional<std::string> base;       // the common base, once known
  std::optional<std::string> release;    // the release an official update comes from
  std::uint64_t created_ms = 0;
  bool resolved = false;   // the change has been taken into the account's branch
  bool compacted = false;  // only its git references remain

  bool operator==(const Review&) const = default;
};

// The activity of one research session (the work of one thread).
struct Session {
  std::string thread;
  std::set<std::string> runs;  // every run that has worked in the session
  std::optional<std::string> active_run;  // one of runs, while it works
  std::uint64_t last_activity_ms = 0;

  bool operator==(const Session&) const = default;
};

// A clean-up job for the work area of an expired session.
struct Job {
  Session session;  // as it stood when the job was made
  std::optional<StateFileMap> source;  // the work area's files when the job was made
  std::optional<std::string> recovery;  // "refs/recovery/..." holding saved work
  bool quarantined = false;  // moved out of its place into the clean-up area

  bool operator==(const Job&) const = default;
};

// The build the studio serves: the build folder's name under the research
// cache's "builds", the digest of the source file map it was built from
// (empty when unknown), the official release it rests on, and the build
// active before the last activation. build, baseline and previous are single
// path components; source is not checked.
struct Active {
  std::string build;
  std::string source;
  std::string baseline;
  std::optional<std::string> previous;  // a stored null or a missing key read as none

  // The record as the file holds it, for records that embed it.
  nlohmann::json to_value() const;

  bool operator==(const Active&) const = default;
};

// The recovery journal of a switch of a project's source to a new version.
struct Journal {
  std::string source;  // the project folder; must be valid UTF-8 to be written
  std::string before;  // the account branch's commit before the switch
  std::string after;   // and after it
  StateFileMap before_files;
  StateFileMap after_files;
  // What "state/active.json" becomes when the switch completes; none leaves
  // that file unchanged. A stored null reads as none.
  std::optional<nlohmann::json> next_active;

  // Kind-aware on next_active: 1 and 1.0 differ.
  bool operator==(const Journal& other) const;
};

template <>
struct JsonWriteCheck<Journal> {
  static TextResult<> check(const Journal& journal) {
    if (!base::is_valid_utf8(journal.source)) return std::unexpected(std::string(kInvalidPathTextMessage));
    return {};
  }
};

}  // namespace kestrova::core

template <>
struct kestrova::base::json::Describe<kestrova::core::Review> {
  using T = kestrova::core::Review;
  static constexpr std::string_view name = "Review";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("kind", &T::kind),
      field("thread", &T::thread),
      field("run", &T::run),
      field("ours", &T::ours),
      field("theirs", &T::theirs),
      field("candidate", &T::candidate),
      field("base", &T::base),
      field("release", &T::release),
      field("created_ms", &T::created_ms),
      field("resolved", &T::resolved),
      field("compacted", &T::compacted),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::Session> {
  using T = kestrova::core::Session;
  static constexpr std::string_view name = "Session";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("thread", &T::thread),
      field("runs", &T::runs),
      field("active_run", &T::active_run),
      field("last_activity_ms", &T::last_activity_ms),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::Job> {
  using T = kestrova::core::Job;
  static constexpr std::string_view name = "Job";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("session", &T::session),
      field("source", &T::source),
      field("recovery", &T::recovery),
      field("quarantined", &T::quarantined),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::Active> {
  using T = kestrova::core::Active;
  static constexpr std::string_view name = "Active";
  static constexpr auto fields = std::tuple{
      field("build", &T::build),
      field("source", &T::source),
      field("baseline", &T::baseline),
      field("previous", &T::previous),
  };
};

template <>
struct kestrova::base::json::Describe<kestrova::core::Journal> {
  using T = kestrova::core::Journal;
  static constexpr std::string_view name = "Journal";
  static constexpr bool positional = true;
  static constexpr auto fields = std::tuple{
      field("source", &T::source),
      field("before", &T::before),
      field("after", &T::after),
      field("before_files", &T::before_files),
      field("after_files", &T::after_files),
      field("next_active", &T::next_active),
  };
};

namespace kestrova::core {

// Everything here is inline: the state files are handled by the storage
// library, which links neither SQLite nor the rest of the core.

inline nlohmann::json Active::to_value() const { return base::json::to_value(*this); }
inline bool Journal::operator==(const Journal& other) const {
  const bool same_next = next_active.has_value() == other.next_active.has_value() &&
                         (!next_active || base::json::equal(*next_active, *other.next_active));
  return source == other.source && before == other.before && after == other.after &&
         before_files == other.before_files && after_files == other.after_files && same_next;
}

// The indented text of `journal` appended to `out`, or kInvalidPathTextMessage
// (and nothing appended) when its source is not valid UTF-8.
inline TextResult<> write_journal(std::string& out, const Journal& journal) {
  if (auto checked = JsonWriteCheck<Journal>::check(journal); !checked) return checked;
  base::json::write_indented(out, journal);
  return {};
}

}  // namespace kestrova::core
