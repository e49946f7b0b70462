#pragma once

// What the studio tests share.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/records/project_state.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/core/storage/project_review.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/research_candidate.hpp"

namespace kestrova::desktop::studio::testing {

// The whole content of a file; empty when it cannot be read.
inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A research script of exactly `bytes` bytes (at least 16).
inline std::string script_of(std::size_t bytes) {
  std::string script = "window.built=1;";
  script.append(bytes - script.size() - 1, ' ');
  script += '\n';
  return script;
}

// A build folder: its research.js and research.css, and a build.json that
// lists their digests unless `manifest` gives the file's text.
inline void write_build(const std::filesystem::path& folder, std::string_view script, std::string_view style,
                        std::optional<std::string> manifest = std::nullopt) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "research.js", std::ios::binary | std::ios::trunc) << script;
  std::ofstream(folder / "research.css", std::ios::binary | std::ios::trunc) << style;
  if (!manifest) {
    manifest = "{\n  \"research.css\": \"" + kestrova::base::sha256_hex(style) + "\",\n  \"research.js\": \"" +
               kestrova::base::sha256_hex(script) + "\"\n}\n";
  }
  std::ofstream(folder / "build.json", std::ios::binary | std::ios::trunc) << *manifest;
}

// A commit of a single README.md holding `readme` on `parent` (none: a root
// commit), `ref` then naming it; staged in a fresh folder below `scratch`.
inline std::string commit_readme(const core::ProjectRepository& repository, const std::filesystem::path& scratch,
                                 std::string_view readme, const std::optional<std::string>& parent,
                                 std::string_view ref) {
  const std::filesystem::path staging = scratch / ("staging-" + base::new_uuid_v4());
  std::filesystem::create_directories(staging);
  std::ofstream(staging / "README.md", std::ios::binary) << readme;
  auto made = core::project_repository::commit_snapshot(repository, staging, parent, ref);
  EXPECT_TRUE(made) << made.error();
  return made.value_or("");
}

// An official update waiting for review: the account branch at a base
// commit, our change and the release's on top of it, the review stored.
struct PendingOfficialUpdate {
  std::string base;
  std::string ours;
  std::string theirs;
  core::Review review;
};
inline PendingOfficialUpdate pending_official_update(const core::ProjectRepository& repository,
                                                     const std::filesystem::path& research,
                                                     const std::filesystem::path& scratch) {
  PendingOfficialUpdate update;
  update.base = commit_readme(repository, scratch, "base\n", std::nullopt, "refs/heads/account");
  update.ours = commit_readme(repository, scratch, "ours\n", update.base, "refs/test/ours");
  update.theirs = commit_readme(repository, scratch, "theirs\n", update.base, "refs/test/theirs");
  update.review = core::project_review::new_review("official", update.ours, update.theirs, 1);
  auto stored = core::project_review::store_review_refs(update.review, repository, research);
  EXPECT_TRUE(stored) << stored.error();
  return update;
}

// An official update's candidate on a baseline the account branch has left:
// its activation is refused and changes no build.
inline runtime::ResearchCandidate stale_official_candidate(const std::filesystem::path& source,
                                                           const core::ResearchPaths& paths) {
  runtime::ResearchCandidate candidate;
  candidate.path = source;
  candidate.commit = std::string(40, 'a');
  candidate.baseline = std::string(40, 'b');
  candidate.next = nlohmann::json{{"build", "x"}, {"source", "y"}, {"baseline", "r-2"}};
  candidate.log = paths.logs / "update-q.log";
  candidate.origin = runtime::OfficialOrigin{(paths.research / "pending").string()};
  return candidate;
}

}  // namespace kestrova::desktop::studio::testing
