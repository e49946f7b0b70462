#pragma once

// The build and release folders that the release state files of a profile's research folder
// still refer to, so that cache retention keeps them. The state files (state/active.json,
// selected-release.json, git-activation.json, database-activation.json, online.json, and the
// candidate.json of each waiting entry of state/activation-queue) belong to other owners and are
// read here only as free JSON. Nothing is written, not even a short-name record.

#include <filesystem>
#include <optional>
#include <set>

#include "kestrova/base/json.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::core::release_state {

// The referenced folders, each once.
using ReferenceSet = std::set<std::filesystem::path>;

// What one scan reads once: the paths, and the short-name record of the releases folder when a
// release identity first needs it.
struct ReferenceScan {
  ResearchPaths paths;
  std::optional<storage_paths::DirectoryMap> releases;
};

// Every folder the state files refer to. A missing state folder or file adds nothing; a file
// that exists but cannot be read or parsed fails the scan with its text.
TextResult<ReferenceSet> read_all(const ResearchPaths& paths);

// Adds the references of `value` at any depth (array elements, object member values; keys are
// not examined): a string of 8 lower-case letters and digits names cache/builds/<name>; 64
// hexadecimal digits name the release folder recorded for that identity (an identity without a
// recorded folder has none and adds nothing); another absolute path inside the cache or logs
// member is itself.
TextResult<> collect_references(const nlohmann::json& value, ReferenceScan& scan, ReferenceSet& found);

}  // namespace kestrova::core::release_state
