#pragma once

// The research front-end build: a research source's frontend/ turned into a
// build directory with the bundle research.js and research.css, its file map
// build.json and the fingerprint of the source it was made from,
// frontend-source.json (written last: a directory without it is incomplete
// and never reused). npm, the TypeScript compiler and Vite run with the
// managed Node through research_build. A source whose front end did not
// change since an earlier complete build is not built again: that build is
// verified and copied into a new directory. Every successful call answers a
// directory nobody was handed before.
//
// Below the research cache root: frontends/short(fingerprint) holds the
// source copy "source" (complete once "source-ready.json" is there) whose
// frontend/node_modules stays from build to build, its dependency stamp
// node_modules/.kestrova-research-lock (the SHA-256 of package.json and then
// package-lock.json when npm last installed them), and ".build.lock", which
// one build of the fingerprint at a time holds while it copies, installs and
// builds; builds/short(random UUID) holds one build.

#include <filesystem>
#include <optional>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/runtime/profiles/research_build_error.hpp"
#include "kestrova/runtime/projects/research_build.hpp"

namespace kestrova::runtime::project_build {

using core::TextResult;
using core::project_files::FileMap;

inline constexpr std::string_view kNoNodeMessage = "缺少受管 Node，请通过启动脚本准备研究环境";
inline constexpr std::string_view kInvalidNodeMessage = "Node 路径无效";
inline constexpr std::string_view kBuildLine = "Research frontend build\n";
inline constexpr std::string_view kReusedLine = "Frontend source unchanged; reused verified build.\n";

// One build.
struct FrontendBuild {
  std::filesystem::path source;      // holds project.json, frontend/ and backend/
  std::filesystem::path cache_root;  // the research cache
  std::filesystem::path log;         // every line and every child's output go here
  std::optional<std::filesystem::path> node;  // the managed Node, when there is one
  bool offline = false;
};

// The entries of a source map the front end is built from: "project.json"
// and everything below "frontend/".
FileMap frontend_source_entries(const FileMap& entries);

// The fingerprint of `source`'s front end: the digest of its front-end
// entries.
TextResult<std::string> frontend_fingerprint(const std::filesystem::path& source);

// A new build directory copied from the first complete earlier build of
// `fingerprint` in the listing, verified against its build.json on the way;
// none when there is no such build. An earlier build that matches but can no
// longer be held or no longer verifies (a file changed after it was built)
// fails with its text: no other build is tried, so the build that asked
// fails too rather than serve or silently replace a build that was altered.
// Blocking.
TextResult<std::optional<std::filesystem::path>> reuse_verified_build(const std::filesystem::path& cache_root,
                                                                      std::string_view fingerprint);

// Builds or reuses the front end of `build.source`; answers the build
// directory.
base::Awaitable<BuildResult<std::filesystem::path>> build_research_frontend(research_build::BuildHost host,
                                                                           FrontendBuild build);

}  // namespace kestrova::runtime::project_build
