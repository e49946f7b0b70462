// The desktop killed with SIGKILL at any moment while a user stages inputs
// and sends a message with them, and started again on the same data root,
// which must finish the same job and leave only what its records name
// (desktop_kill_cases.hpp): the inputs staged to a new conversation's draft,
// the message sent with them on the account's hosted model, and its run
// ended with its inputs where the run's records name them.

#include "desktop_kill_cases.hpp"

#include "kestrova/base/base64.hpp"

namespace kestrova::kill_desktop {
namespace {

// Kills of the case, spread over its workers.
constexpr int kInputKills = 260;

constexpr std::string_view kWorkspace = "workspace-default";
constexpr std::string_view kDraftId = "5b0e8c1d-2f3a-4b5c-8d9e-0a1b2c3d4e5f";
constexpr std::string_view kRequestId = "kill-inputs-request";
constexpr std::string_view kPrompt = "请结合附件说明这个策略的思路。";

struct StagedInput {
  std::string_view name;
  std::string_view kind;
  std::string_view content;
};
constexpr StagedInput kInputs[] = {
    {"说明.txt", "text", "双均线策略：短均线上穿长均线时买入，下穿时卖出。"},
    {"prices.csv", "file", "date,close\n2024-01-02,10.5\n2024-01-03,10.8\n"},
};

class DesktopInputKills : public DesktopKills {
 protected:
  static void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string draft_key() { return "new:" + std::string(kWorkspace) + ":draft:" + std::string(kDraftId); }

  // The account's hosted model, as the composer offers it.
  static std::optional<json> hosted_selection(HostProcess& host, std::string& failure) {
    auto models = host.call("list_models");
    if (!models) return std::nullopt;
    for (const json& entry : models->value("value", json::array())) {
      if (entry.value("preset", "") == "kestrova") {
        return json{{"config_id", entry.at("id")}, {"version", entry.at("version")}, {"effort", nullptr}, {"fast", false}};
      }
    }
    failure = "no hosted model: " + models->dump();
    return json();
  }

  static json request(const std::string& id, const json& thread, const json& retry_of, const json& selection,
                      const json& attachments) {
    json request = {{"client_request_id", id},
                    {"workspace_id", kWorkspace},
                    {"thread_id", thread},
                    {"topic_id", nullptr},
                    {"prompt", kPrompt},
                    {"retry_of", retry_of},
                    {"selection", selection},
                    {"goal", false},
                    {"attachments", attachments}};
    if (thread.is_null()) request["draft_id"] = kDraftId;
    return {{"request", request}};
  }

  // The run of a request; null before it was accepted, none once the process ended.
  static std::optional<json> run_of(HostProcess& host, const std::string& request_id, std::string& failure) {
    auto answer = host.call("submission", {{"requestId", request_id}});
    if (!answer) return std::nullopt;
    if (!answer->value("ok", false)) {
      failure = "submission: " + answer->dump();
      return json();
    }
    return answer->value("value", json());
  }

  JobResult inputs_job(HostProcess& host, Worker& worker) {
    KILL_STEP(ready, started(host));
    if (JobResult checked = environment_ready(host); checked.ran != Ran::finished || !checked.failure.empty()) {
      return checked;
    }
    std::string failure;
    std::string request_id(kRequestId);
    auto run = run_of(host, request_id, failure);
    if (!run) return JobResult::ended();
    if (!failure.empty()) return JobResult::failed(failure);
    std::optional<json> selection;
    const auto select = [&]() -> JobResult {
      if (!selection) selection = hosted_selection(host, failure);
      if (!selection) return JobResult::ended();
      if (!failure.empty()) return JobResult::failed(failure);
      return JobResult::finished();
    };
    if (run->is_null()) {
      // Staged as the composer stages pasted content; the same content again is the same input.
      json ids = json::array();
      for (const StagedInput& input : kInputs) {
        KILL_STEP(staged, host.call("input_stage", {{"draft", draft_key()},
                                                    {"name", input.name},
                                                    {"kind", input.kind},
                                                    {"encoded", base::base64_encode(input.content)}}));
        ids.push_back(staged->at("value").at("id"));
      }
      KILL_STEP(listed, host.call("input_list", {{"draft", draft_key()}}));
      if (listed->at("value").size() != std::size(kInputs)) return JobResult::failed("the draft's inputs: " + listed->dump());
      for (const json& input : listed->at("value")) {
        if (input.contains("unavailable")) return JobResult::failed("a staged input: " + listed->dump());
      }
      if (JobResult chosen = select(); chosen.ran != Ran::finished || !chosen.failure.empty()) return chosen;
      KILL_STEP(sent, host.call("submit", request(request_id, nullptr, nullptr, *selection, ids)));
      run = sent->at("value");
    }
    // Until a run of the message succeeded: a run the kill interrupted the user sends again
    // (its retry, a request of its own with the run's inputs).
    for (;;) {
      while (run->value("status", "") == "queued" || run->value("status", "") == "running" ||
             run->value("status", "") == "cancelling") {
        std::this_thread::sleep_for(20ms);
        run = run_of(host, request_id, failure);
        if (!run) return JobResult::ended();
        if (!failure.empty()) return JobResult::failed(failure);
      }
      const std::string status = run->value("status", "");
      if (status == "succeeded") break;
      if (status != "interrupted") return JobResult::failed("the run: " + run->dump());
      const std::string retry_id = "retry-" + run->at("id").get<std::string>();
      auto retried = run_of(host, retry_id, failure);
      if (!retried) return JobResult::ended();
      if (!failure.empty()) return JobResult::failed(failure);
      if (retried->is_null()) {
        KILL_STEP(inputs, host.call("input_run_list", {{"runId", run->at("id")}, {"itemId", nullptr}}));
        json ids = json::array();
        for (const json& input : inputs->at("value")) ids.push_back(input.at("id"));
        if (JobResult chosen = select(); chosen.ran != Ran::finished || !chosen.failure.empty()) return chosen;
        KILL_STEP(sent, host.call("submit", request(retry_id, run->at("thread_id"), run->at("id"), *selection, ids)));
        retried = sent->at("value");
      }
      request_id = retry_id;
      run = std::move(retried);
    }
    // The run's inputs, as the sent message shows them: each whole.
    KILL_STEP(inputs, host.call("input_run_list", {{"runId", run->at("id")}, {"itemId", nullptr}}));
    if (inputs->at("value").size() != std::size(kInputs)) return JobResult::failed("the run's inputs: " + inputs->dump());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < std::size(kInputs); ++i) {
      const json& input = inputs->at("value").at(i);
      KILL_STEP(text, host.call("input_text", {{"id", input.at("id")}}));
      if (input.value("name", "") != kInputs[i].name || text->at("value") != kInputs[i].content) {
        return JobResult::failed("the run's input " + input.dump() + ": " + text->dump());
      }
      ids.insert(input.at("id").get<std::string>());
    }
    {
      std::lock_guard lock(sent_mutex_);
      sent_inputs_[worker.number] = std::move(ids);
    }
    // The user opens the text of the sent message: a verified copy in a folder of the temporary
    // folder, with the default program (kill-open.desktop), until the exit removes it.
    KILL_STEP(opened, host.call("input_open", {{"id", inputs->at("value").at(0).at("id")}}));
    auto code = host.exit();
    if (!code) return JobResult::ended();
    return JobResult::finished();
  }

  // The stored copies are the sent run's inputs, every run's folder and every engine's own
  // folder went with them, and nothing of a run is left in the temporary folder.
  void expect_inputs_where_named(const Worker& worker) {
    std::set<std::string> stored;
    std::set<std::string> run_folders;
    for (const std::string& entry : entries_below(worker.folder.data())) {
      const fs::path path(entry);
      if (path.extension() == ".input") stored.insert(path.stem().string());
      if (!entry.ends_with("/")) continue;
      const fs::path folder = entry.substr(0, entry.size() - 1);
      const fs::path parent = folder.parent_path();
      if ((parent.filename() == "runs" && parent.parent_path().parent_path().filename() == "temp") ||
          folder.filename().string().starts_with("process-config-")) {
        run_folders.insert(entry);
      }
    }
    {
      std::lock_guard lock(sent_mutex_);
      EXPECT_EQ(stored, sent_inputs_[worker.number]);
    }
    EXPECT_TRUE(run_folders.empty()) << testing::PrintToString(run_folders);
    const auto temporary = entries_below(worker.folder.root / "tmp");
    EXPECT_TRUE(temporary.empty()) << testing::PrintToString(temporary);
  }

  std::mutex sent_mutex_;
  std::map<int, std::set<std::string>> sent_inputs_;
};

TEST_F(DesktopInputKills, StagingInputsAndSendingAMessageWithThem) {
  Case which;
  which.name = "inputs and a message";
  which.kills = kInputKills;
  which.prepare = [&](Worker& worker) {
    // The default program of the opened text: one that ends at once.
    write_text(worker.folder.root / "share" / "applications" / "kill-open.desktop",
               "[Desktop Entry]\nType=Application\nName=kill-open\nExec=/bin/true %f\n");
    write_text(worker.folder.config() / "mimeapps.list", "[Default Applications]\ntext/plain=kill-open.desktop\n");
    prepared_by(which, worker, [this](HostProcess& host, Worker& w) { return sign_in(host, w); });
    prepared_by(which, worker, [this](HostProcess& host, Worker& w) { return market_sync(host, w); });
  };
  which.job = [this](HostProcess& host, Worker& worker) { return inputs_job(host, worker); };
  which.check = [this](Worker& worker) { expect_inputs_where_named(worker); };
  run_case(which);
}

}  // namespace
}  // namespace kestrova::kill_desktop
