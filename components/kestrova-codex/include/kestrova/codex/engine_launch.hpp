#pragma once

// The launch request of one engine: what to start, against which state
// directory, with which model, tool host and managed research environment.
// Every step of the engine set-up reads it; the launch (launch.hpp) owns it
// for its whole run and then keeps it beside the engine for the engine's life.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrova::codex {

// The model an engine talks to.
struct ModelSetup {
  std::string slug;              // the engine's model identifier
  std::string base_url;          // of the provider endpoint the engine calls
  std::string reasoning_effort;  // empty when none
  // Given to the engine in KESTROVA_PROVIDER_API_KEY only; never written to a file.
  std::string provider_key;
  // A catalog the caller already has; absent: the engine's own pinned
  // catalog is asked for the slug's entry.
  std::optional<nlohmann::json> catalog;
  bool fast_service_tier = false;  // carried to the engine client unread
  // Keys of the model's catalog entry that its saved configuration decides
  // (its input modalities, reasoning levels and the like), an object; set on
  // the slug's entry of whichever catalog the engine is given, the pinned
  // one included. Absent for a model that no saved configuration describes.
  std::optional<nlohmann::json> catalog_grants;
};

// How the engine starts the tool host and reaches the turn's tool endpoint
// (always on 127.0.0.1).
struct ToolHostEntry {
  std::filesystem::path executable;
  std::string capability;  // 64 characters
  std::uint16_t port = 0;
  bool web_search = false;  // whether the web-search tool is offered
};

// The managed research runtime that engine-run commands use.
struct ManagedResearchEnvironment {
  std::vector<std::filesystem::path> directories;
  std::filesystem::path execution_directory;  // must exist
  std::filesystem::path temporary_directory;
  std::filesystem::path python;
  std::optional<std::filesystem::path> uv;  // its presence switches the research variables on
  std::filesystem::path research_environment_root;
  std::optional<std::filesystem::path> further_tool;  // only used with uv
};

struct EngineLaunch {
  // A request with every optional part absent, a 30-second request time
  // limit and all flags off; callers fill in the rest.
  EngineLaunch(std::filesystem::path engine_program, std::filesystem::path state_root)
      : engine_program(std::move(engine_program)), state_root(std::move(state_root)) {}

  std::filesystem::path engine_program;
  // Replaced by its canonical form while the state directory is prepared.
  std::filesystem::path state_root;
  std::optional<ModelSetup> model;
  std::optional<std::filesystem::path> mock_server_command;  // the fixture MCP server program
  std::optional<ToolHostEntry> tool_host;
  std::optional<ManagedResearchEnvironment> research_environment;
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(30);
  bool ephemeral = false;   // threads started on this engine are ephemeral
  bool memories = false;    // memories enabled in the engine configuration
  bool concurrent = false;  // the state directory is shared with other running engines
  bool probe_mode = false;  // a model-configuration test; carried to the engine client unread
  // The engine runs the user's own work (a terminal's shell, the commands of a turn in the user's
  // folders): it and everything it starts create files with the user's creation mask, not the
  // desktop's private one. What it keeps in the state root stays private all the same, below the
  // state root's folders, which are the owner's alone.
  bool user_work = false;

  std::filesystem::path codex_home() const { return state_root / "codex-home"; }
  std::filesystem::path sqlite_home() const { return state_root / "sqlite"; }
  std::filesystem::path workspace() const { return state_root / "workspace"; }
};

// `bytes` as text, with every sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as the text the engine reads: its bytes, with every sequence that
// is not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace kestrova::codex
