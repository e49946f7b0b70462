/*
 * Answers the research tool calls of a run: listing local data sets, preparing the project's
 * environment, or passing on an activation request. The dispatcher loads the run's row first and
 * refuses unless the run is queued or running, then picks the tool by its name. A catalog is built
 * from a snapshot of the local data and returned whole while its text is short; a longer one goes
 * to a file in the cache, and the reply carries summaries and the file's path.
 */
#include "kestrova/runtime/research/research_tools.hpp"

#include <utility>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/core/runs.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/cache_directories.hpp"
#include "kestrova/core/storage/storage_paths.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_data.hpp"
#include "kestrova/runtime/research/research_environment.hpp"
#include "kestrova/runtime/research/research_requests.hpp"

namespace kestrova::runtime::research_tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kUnknownTool = "未知研究工具";

core::ResearchPaths tools_paths(const ProfileRuntime& runtime) {
  const ProfileConfig& config = runtime.config();
  return core::ResearchPaths::create(config.profile_dir, config.cache_dir, config.log_dir);
}

// The member `key` of an object, null when absent or when the value is no object.
json tools_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? json(nullptr) : *found;
}

// A text argument; anything else counts as the empty text.
std::string tools_text(const json& arguments, std::string_view key) {
  const json value = tools_member(arguments, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

json tools_path_or_null(const std::optional<fs::path>& path) {
  return path ? json(path->string()) : json(nullptr);
}

// The catalog entries of the snapshot for the filters, in array order.
json tools_entries(const json& snapshot, const std::string& query, const std::string& dataset) {
  // The at() and get() calls here throw on a missing or mistyped member. catalog_reply turns that
  // into an error, so one malformed selection fails the whole catalog instead of being left out.
  const fs::path objects = snapshot.at("objects_root").get<std::string>();
  json entries = json::array();
  for (const json& selection : snapshot.at("selections")) {
    const json& plan = selection.at("plan");
    for (const json& dataset_plan : plan.at("datasets")) {
      const json& view = dataset_plan.at("view");
      if (!dataset.empty() && tools_text(view, "dataset_id") != dataset) continue;
      // The query must already be lowercase. It is looked for in the view's serialized text, so it
      // matches member names as well as values; the ids added to the entry below are not searched.
      if (!query.empty() && base::to_lower_full(view.dump()).find(query) == std::string::npos) continue;
      json entry = view;
      entry["release_id"] = plan.at("request").at("release_id");
      entry["selection_id"] = selection.at("id");
      const json& files = dataset_plan.at("files");
      entry["file_count"] = files.size();
      // Only a request for one data set carries its spec and file list; a wider listing gives just
      // the file count.
      if (!dataset.empty()) {
        entry["spec"] = dataset_plan.at("spec");
        json located = json::array();
        for (json file : files) {
          // Files are addressed by their hash: sha256 "ab12" under root "/objects" gives
          // "/objects/ab12.parquet". Whether the file exists is not checked here.
          file["path"] = (objects / (file.at("sha256").get<std::string>() + ".parquet")).string();
          located.push_back(std::move(file));
        }
        entry["files"] = std::move(located);
      }
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

json tools_summary_entry(const json& entry) {
  json summary = json::object();
  for (const char* key : {"dataset_id", "name", "date_mode", "dates", "snapshot_at", "file_count", "release_id",
                          "selection_id"}) {
    // A member the entry lacks becomes null, so every summary has the same keys.
    summary[key] = tools_member(entry, key);
  }
  return summary;
}

}  // namespace

TextResult<json> catalog_reply(const json& snapshot, const json& arguments, const fs::path& indexes,
                               std::size_t inline_limit) {
  // Lowercased once here to match the lowercased view text; the data set id is compared exactly,
  // case included.
  const std::string query = base::to_lower_full(tools_text(arguments, "query"));
  const std::string dataset = tools_text(arguments, "dataset");
  json entries;
  json full;
  std::string text;
  try {
    entries = tools_entries(snapshot, query, dataset);
    full = json{{"current_only", true}, {"datasets", entries}, {"downloaded_only", true}};
    // Kept inside the try because dump() throws on text that is not valid UTF-8.
    text = full.dump();
  } catch (const json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  // The size is in bytes, not characters, and a text of exactly the limit is still returned
  // inline.
  if (text.size() <= inline_limit) return full;

  const std::string digest = base::sha256_hex(text);
  // The directory is named by the hash of the text: an unchanged catalog gets the same path again,
  // while a changed one goes elsewhere and leaves the file of an earlier reply as it was.
  auto directory = core::storage_paths::ensure_cache_directory(indexes, digest, false);
  if (!directory) return std::unexpected(std::move(directory.error()));
  const fs::path file = directory->path() / "data-catalog.json";
  if (auto written = core::write_text_atomically(file, [&]() -> TextResult<std::string> { return text; });
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  json summaries = json::array();
  // Made from the same entries as the file, so both list the same data sets in the same order.
  for (const json& entry : entries) summaries.push_back(tools_summary_entry(entry));
  return json{{"current_only", true},
              {"datasets", std::move(summaries)},
              {"downloaded_only", true},
              {"message", std::string(kCatalogSummary)},
              {"path", file.string()}};
}

TextResult<json> data_catalog(ProfileRuntime& runtime, const json& arguments) {
  const std::shared_ptr<DataReadiness> service = research_data::current(runtime);
  if (!service) return std::unexpected(std::string(kNoDataService));
  auto snapshot = research_data::local_data(*service);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return catalog_reply(*snapshot, arguments, tools_paths(runtime).cache / "indexes");
}

TextResult<json> prepare_research(ProfileRuntime& runtime, std::string_view run_id) {
  const auto& load = runtime.functions().load_work_for_run;
  // The loader is a replaceable function of the runtime and may be unset, so it is tested before
  // the call.
  if (!load) return std::unexpected(std::string(kLoadWorkMissing));
  auto record = load(runtime, run_id);
  if (!record) return std::unexpected(std::move(record.error()));
  const json project = tools_member(*record, "project");
  // An absent, null or non-text project ends here, before any environment is prepared for it.
  if (!project.is_string()) return std::unexpected(std::string(kInvalidProjectPath));
  auto python = research_environment::ensure_environment(runtime, fs::path(project.get<std::string>()));
  if (!python) return std::unexpected(std::move(python.error()));
  const ProfileConfig& config = runtime.config();
  json receipt = json::object();
  // Members missing from the record and tools without a configured path appear in the receipt as
  // null, so its keys are the same for every run.
  receipt["base_commit"] = tools_member(*record, "base_commit");
  receipt["project"] = project;
  receipt["results"] = tools_member(*record, "results");
  receipt["python"] = python->string();
  receipt["uv"] = tools_path_or_null(config.managed_tool_path);
  receipt["git"] = tools_path_or_null(config.private_git_path);
  receipt["data"] = tools_paths(runtime).library.string();
  receipt["instructions"] = std::string(kReceiptInstructions);
  return receipt;
}

TextResult<json> call(std::shared_ptr<ProfileRuntime> runtime, std::string_view run_id, const json& research) {
  auto run = runtime->with_store(
      [&](core::Store& store) { return core::load_run_row(store.connection(), run_id); });
  if (!run) return std::unexpected(run.error().display());
  // Tested before the tool's name, so a run in any other state gets this answer even for an
  // unknown tool.
  if (run->status != core::RunStatus::queued && run->status != core::RunStatus::running) {
    return std::unexpected(std::string(kRunStopped));
  }
  const json arguments = tools_member(research, "arguments");
  const json name = tools_member(research, "name");
  if (!name.is_string()) return std::unexpected(std::string(kUnknownTool));
  // get_ref throws on any other type, so the string test must come first. The reference points
  // into `name`, which lives until the return.
  const std::string& tool = name.get_ref<const std::string&>();
  // Missing arguments arrive as null, which the catalog reads as no filters and answers with every
  // data set.
  if (tool == "data_catalog") return data_catalog(*runtime, arguments);
  if (tool == "prepare_research") return prepare_research(*runtime, run_id);
  // The activation takes over this shared pointer, while the other two tools only borrow the
  // runtime for the length of the call.
  if (tool == "activate_research") return research_activation::request_activation(std::move(runtime), *run, arguments);
  return std::unexpected(std::string(kUnknownTool));
}

}  // namespace kestrova::runtime::research_tools
