#pragma once

// What the tests of saves, deletes and turn model preparation share: a
// runtime over a real store in a private folder, drafts, queued runs that
// select a model version, and the loopback listeners this process holds.

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/models/model_records.hpp"

namespace kestrova::runtime::models_testing {

using runtime_testing::Doubles;
using runtime_testing::Loop;

inline constexpr std::string_view kNamespace = "7d0c4e1a-9b2f-4c3d-8e5f-6a7b8c9d0e1f";

// A runtime of an account with a start-up model, the credential namespace
// set, and a launch context over the test's loop and workers.
struct ModelRuntime {
  profiles_testing::TempDir dir;
  Loop loop;
  base::WorkerPool workers{2};
  Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;

  explicit ModelRuntime(std::function<void(ProfileConfig&)> adjust = {}) {
    ProfileConfig config = runtime_testing::account_config(dir.path());
    config.credential_namespace = kNamespace;
    if (adjust) adjust(config);
    auto opened = ProfileRuntime::open(config, runtime_testing::provider_list(), doubles.table(loop));
    if (!opened) throw std::runtime_error(opened.error());
    runtime = *opened;
    auto context = std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop.executor(), &workers});
    for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy",
                             "OPENAI_BASE_URL", "OPENAI_API_KEY", "CODEX_HOME", "CODEX_SQLITE_HOME"}) {
      context->environment.remove(name);
    }
    context->environment.set("NO_PROXY", "127.0.0.1,localhost");
    runtime->set_launch_context(context);
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return loop.run(std::move(op));
  }

  // A queued run in a new thread whose submission selects `selection`.
  core::Run queue_run(std::optional<core::ModelSelection> selection) {
    core::ComposerRequest request = runtime_testing::new_thread_request();
    request.selection = std::move(selection);
    auto created = runtime->with_store([&](core::Store& store) {
      return core::accept_submission(store, request, core::ModelProfile{"m", "kestrova", "", "", "v"});
    });
    if (!created) throw std::runtime_error(created.error().display());
    return created->run;
  }

  void end_run(const core::Run& run) {
    auto ended = runtime->with_store([&](core::Store& store) { return core::request_cancel_run(store, run.id); });
    if (!ended) throw std::runtime_error(ended.error().display());
  }
};

// A custom configuration of the provider at `base_url` with a key.
inline ModelDraft custom_draft(std::string base_url, std::optional<std::string> key = "sk-stored-key-0042") {
  ModelDraft draft;
  draft.config.name = "自定义模型";
  draft.config.preset = "custom";
  draft.config.protocol = core::ModelProtocol::responses;
  draft.config.base_url = std::move(base_url);
  draft.config.model = "m-1";
  draft.config.auth = true;
  draft.config.efforts = {"low", "high"};
  draft.config.default_effort = "high";
  draft.key = std::move(key);
  return draft;
}

inline core::ModelSelection select(const ModelListEntry& entry, std::optional<std::string> effort = std::nullopt) {
  return core::ModelSelection{entry.id, entry.version, std::move(effort), false};
}

// The inodes of this process's listening TCP sockets on 127.0.0.1: a
// gateway that still listens shows here.
inline std::set<std::string> listening_loopback_sockets() {
  std::set<std::string> listening;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.starts_with("0100007F:")) listening.insert(inode);
  }
  std::set<std::string> owned;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || !target.starts_with("socket:[")) continue;
    const std::string inode = target.substr(8, target.size() - 9);
    if (listening.contains(inode)) owned.insert(inode);
  }
  return owned;
}

}  // namespace kestrova::runtime::models_testing
