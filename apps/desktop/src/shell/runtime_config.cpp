/*
 * Works out the paths and model settings the desktop runs with and gathers them in a
 * RuntimeConfig, which profile_template then copies into a runtime profile's fields. For the
 * engine, Python, Git, uv and Node, an environment variable goes before the copy under the
 * resource folder. A model that cannot be loaded does not stop the start-up: its reason travels in
 * the configuration. runtime_config itself fails only when the program's own path is unknown.
 */
#include "shell/runtime_config.hpp"

#include <system_error>

#include "kestrova/codex/environment_model.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/platform/paths.hpp"

namespace kestrova::desktop::shell {

namespace fs = std::filesystem;

namespace {

bool runtime_config_is_file(const fs::path& path) {
  // Links are followed, so a link to a regular file counts; an error while looking reads as no
  // file.
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// Reads raw bytes instead of using text_variable, since a path need not be UTF-8. A variable set
// to an empty value is still set: it gives an empty path, not none, and so takes the place of a
// fallback.
std::optional<fs::path> runtime_config_path_variable(const DesktopHost& host, std::string_view name) {
  auto value = host.variable ? host.variable(name) : std::nullopt;
  if (!value) return std::nullopt;
  return fs::path(*value);
}

}  // namespace

RuntimeConfig RuntimeConfig::make(fs::path data_dir, fs::path engine, fs::path tool_host,
                                  std::optional<runtime::StartupModelSettings> startup_model,
                                  std::optional<std::string> model_unavailable) {
  RuntimeConfig config;
  // The three folders are derived before data_dir is moved from below. For /d they are /d/cache,
  // /d/logs and /d/temp.
  config.cache_dir = data_dir / "cache";
  config.logs_dir = data_dir / "logs";
  config.temp_dir = data_dir / "temp";
  config.data_dir = std::move(data_dir);
  config.engine = std::move(engine);
  config.tool_host = std::move(tool_host);
  config.startup_model = std::move(startup_model);
  config.model_unavailable = std::move(model_unavailable);
  return config;
}

// A success always carries settings; a file that yields none comes back as an error with its
// display text.
core::TextResult<std::optional<runtime::StartupModelSettings>> environment_model(const DesktopHost& host,
                                                                                 const fs::path& file) {
  auto setup = codex::environment_model(file, host.environment);
  if (!setup) return std::unexpected(setup.error().display());
  return std::optional<runtime::StartupModelSettings>(
      runtime::StartupModelSettings{setup->slug, setup->base_url, setup->reasoning_effort, setup->provider_key});
}

core::TextResult<RuntimeConfig> runtime_config(const DesktopHost& host, fs::path data_root, const fs::path& resources) {
  std::optional<runtime::StartupModelSettings> model;
  // Exactly one of model and unavailable is set from here on. The notice starts as
  // kNoStartupModel, is replaced by the read error when the file fails, and is cleared once a
  // model is loaded.
  std::optional<std::string> unavailable = std::string(kNoStartupModel);
  if (auto file = runtime_config_path_variable(host, "KESTROVA_ENV_FILE")) {
    auto read = environment_model(host, *file);
    if (!read) {
      unavailable = read.error();
    } else if (*read) {
      model = std::move(*read);
      unavailable.reset();
    }
  }
  // The variable's folder at its real path, as the data root was taken.
  fs::path data_dir = std::move(data_root);
  if (auto variable = runtime_config_path_variable(host, "KESTROVA_DATA_DIR")) {
    // A path that cannot be resolved is used as it was written.
    data_dir = platform::real_path(*variable).value_or(*variable);
  }
  // The fallback stands when there is neither a variable nor a bundled file. Only the bundled
  // engine is checked on disk; a path from the variable is taken unchecked.
  fs::path engine = fs::path(kEngineFallback);
  if (auto variable = runtime_config_path_variable(host, "KESTROVA_CODEX_BIN")) {
    engine = *variable;
  } else if (runtime_config_is_file(resources / "runtime/codex/bin/codex")) {
    engine = resources / "runtime/codex/bin/codex";
  }
  auto program = host.executable();
  if (!program) return std::unexpected(std::string(kApplicationPathMissing));
  fs::path tool_host = program->parent_path() / kToolHostName;

  RuntimeConfig config = RuntimeConfig::make(std::move(data_dir), std::move(engine), std::move(tool_host), std::move(model),
                                             std::move(unavailable));
  if (auto python = runtime_config_path_variable(host, "KESTROVA_PYTHON_BIN")) {
    config.python = *python;
  } else if (runtime_config_is_file(resources / "runtime/python/bin/python3")) {
    config.python = resources / "runtime/python/bin/python3";
  }
  // Unlike the engine and Python, the bundled path is set without a check that a file is there.
  config.git = runtime_config_path_variable(host, "KESTROVA_GIT_BIN").value_or(resources / "runtime/git/cmd/git");
  config.research_source = runtime_config_path_variable(host, "KESTROVA_RESEARCH_SOURCE");
  // uv and Node are filled in only beside a Python, whether from the variable or the bundle.
  // Without one, their two variables are not even read.
  if (config.python) {
    config.uv = runtime_config_path_variable(host, "KESTROVA_UV_BIN").value_or(resources / "runtime/uv/bin/uv");
    config.node = runtime_config_path_variable(host, "KESTROVA_NODE_BIN").value_or(resources / "runtime/node/bin/node");
  }
  return config;
}

// One source can fill several fields: data_dir becomes both the profile folder and the device
// root, and python both the account tool and the managed Python. The configuration is only copied
// from, so it can serve again for another profile.
runtime::ProfileConfig profile_template(const RuntimeConfig& config) {
  runtime::ProfileConfig profile;
  profile.scope_key = config.profile;
  profile.profile_dir = config.data_dir;
  profile.cache_dir = config.cache_dir;
  profile.log_dir = config.logs_dir;
  profile.temp_dir = config.temp_dir;
  profile.device_root = config.data_dir;
  profile.startup_model = config.startup_model;
  profile.model_setup_notice = config.model_unavailable;
  profile.account_tool_path = config.python;
  profile.managed_tool_path = config.uv;
  profile.managed_tool_companion_path = config.node;
  profile.private_git_path = config.git;
  profile.research_source_path = config.research_source;
  profile.engine_program = config.engine;
  profile.managed_python = config.python;
  profile.credential_namespace = config.product;
  profile.tool_host_program = config.tool_host;
  return profile;
}

namespace development_preview {

bool enabled(const DesktopHost& host) {
  auto local = host.local_data();
  // When set, the variable decides alone: "1" is on, while "0", "true" or an empty value is off
  // even if the marker file exists. Without it the marker decides, and an unknown local data
  // folder means off.
  if (auto value = host.text_variable("KESTROVA_DEVELOPMENT_PREVIEW")) return *value == "1";
  if (!local) return false;
  return runtime_config_is_file(*local / kPreviewMarker);
}

}  // namespace development_preview
}  // namespace kestrova::desktop::shell
