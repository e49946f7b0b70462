#pragma once

// A runtime whose bare engines really start: the fixture of the service tests
// that launch engines (memories, terminals).

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/async/worker_pool.hpp"
#include "kestrova/codex/launch.hpp"

namespace kestrova::runtime::runtime_testing {

class EngineRuntimeTest : public ::testing::Test {
 protected:
  // Opens an account runtime whose engines are `program`, started without the
  // variables `removed` and with `environment` added.
  void open_with_engine(std::filesystem::path program,
                        const std::vector<std::pair<std::string, std::string>>& environment,
                        std::initializer_list<const char*> removed = {}) {
    ProfileConfig config = account_config(dir.path());
    config.engine_program = std::move(program);
    auto opened = ProfileRuntime::open(config, provider_list(), doubles.table(loop));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
    auto context = std::make_shared<codex::LaunchContext>(codex::LaunchContext{loop.executor(), &workers});
    for (const char* name : removed) context->environment.remove(name);
    for (const auto& [name, value] : environment) context->environment.set(name, value);
    runtime->set_launch_context(context);
  }

  profiles_testing::TempDir dir;
  Loop loop;
  base::WorkerPool workers{2};
  Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
};

}  // namespace kestrova::runtime::runtime_testing
