// Path search sessions through the invoke entry: the search roots, the
// session limit, the status of an engine that ends, the query limit, and a
// search on the installed engine that finds a file of a temporary tree.
// Statuses arrive on a channel the headless shell records.

#include <cstdlib>
#include <functional>

#include "../shell/command_modules_testing.hpp"
#include "files/path_search_commands.hpp"
#include "kestrova/runtime/services/path_search.hpp"
#include "kestrova/test_support/fake_engine.hpp"

namespace kestrova::desktop::shell::testing {
namespace {

using nlohmann::json;
namespace ps = runtime::path_search;

// Opens path search sessions through the invoke entry and reads the statuses they send on numbered
// channels. A scenario tells the fake engine how to answer, start_on_fake launches the desktop on
// it, and start_search opens a session whose id the update and stop calls take. A session holds
// one of four places and one folder under the searches folder until it is ended, so the tests
// count both. The tree of two files is the search root; the roots check works without a desktop,
// and the last test uses the installed engine.
fs::path path_search_tree(const fs::path& root) {
  const fs::path tree = root / "tree";
  shell_write(tree / "src" / "report_2024.csv", "a,b\n");
  shell_write(tree / "notes.txt", "x\n");
  return tree;
}

TEST(PathSearchRoots, KeepTheOutermostCanonicalFolders) {
  HostFolder folder;
  const fs::path t = folder.root / "t";
  fs::create_directories(t / "w" / "src");
  fs::create_directories(t / "other");
  shell_write(t / "f.txt", "x");
  fs::create_directory_symlink(t / "other", t / "lnk");
  // The expected folders are resolved as well, so the comparison holds where the temporary folder
  // itself lies behind a link.
  const auto canonical = [](const fs::path& p) { return fs::canonical(p); };
  // In the first row "w" swallows "w/src" in both spellings, "lnk" resolves to "other" and counts
  // once, and the file and the missing folder drop out. With no folder left the result is empty,
  // not an error.
  const struct {
    std::vector<fs::path> given;
    std::vector<fs::path> roots;
  } cases[] = {
      {{t / "w" / "src", t / "other", t / "w", t / "f.txt", t / "missing", t / "lnk", t / "w" / "src" / ".." / "src"},
       {canonical(t / "other"), canonical(t / "w")}},
      {{t / "w" / "src", t / "w" / "src" / "."}, {canonical(t / "w" / "src")}},
      {{t / "f.txt", t / "missing"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_search_commands::check_roots(c.given), c.roots);
}

class PathSearch : public CommandModuleTest {
 protected:
  // The profiles launch the fake engine of `scenario`.
  void start_on_fake(const json& scenario) {
    fake.emplace(scenario);
    // Set before the desktop starts, so that the engine it launches can inherit them. The 1 lets a
    // scenario replace the values of an earlier test in the same process.
    for (const auto& [name, value] : fake->environment()) ::setenv(name.c_str(), value.c_str(), 1);
    module_testing::Options options;
    options.engine_program = test_support::fake_engine_path();
    start(options);
  }

  static json channel(std::uint64_t id) { return json{{"__kestrovaChannel", id}}; }

  InvokeOutcome start_search(std::uint64_t channel_id, const fs::path& root) {
    return call("path_search_start",
                {{"draft", "new:workspace-default"}, {"recent", json::array()}, {"root", root.string()},
                 {"channel", channel(channel_id)}});
  }

  fs::path searches() const { return rt->config().temp_dir / ps::kSearchFolder; }

  // Four sessions over `tree` on the channels 1 to 4; `then` runs after each
  // start with its channel and id. Stops at the first start that fails.
  std::vector<std::string> start_four(const fs::path& tree,
                                      const std::function<void(std::uint64_t, const std::string&)>& then = {}) {
    std::vector<std::string> ids;
    for (std::uint64_t i = 1; i <= 4; ++i) {
      const InvokeOutcome started = start_search(i, tree);
      // EXPECT with a break, because the ASSERT macros return nothing and can't be used in a
      // function with a result. Callers check for four ids.
      EXPECT_TRUE(started.ok) << started.value.dump();
      if (!started.ok) break;
      ids.push_back(started.value.get<std::string>());
      if (then) then(i, ids.back());
    }
    return ids;
  }

  // The session folders left under "searches".
  std::size_t session_folders() const {
    // With the error code a folder that isn't there counts as 0 instead of throwing.
    std::error_code error;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(searches(), error)) count += entry.is_directory() ? 1 : 0;
    return count;
  }

  std::optional<test_support::FakeEngineScenario> fake;
};

json path_search_rule(std::string method, json steps) { return json{{"method", std::move(method)}, {"steps", std::move(steps)}}; }

json path_search_replies() { return json::array({json{{"reply", json::object()}}}); }

// Starting and stopping are answered with an empty object; only the steps for an update differ
// between tests.
json path_search_scenario(json update_steps) {
  return json{{"rules", json::array({path_search_rule("fuzzyFileSearch/sessionStart", path_search_replies()),
                                     path_search_rule("fuzzyFileSearch/sessionStop", path_search_replies()),
                                     path_search_rule("fuzzyFileSearch/sessionUpdate", std::move(update_steps))})}};
}

TEST_F(PathSearch, AFifthStartIsRefusedUntilAStopAndPagesThatWentAwayFreeTheirPlaces) {
  start_on_fake(path_search_scenario(path_search_replies()));
  const fs::path tree = path_search_tree(folder.root);
  std::vector<std::string> ids = start_four(tree, [](std::uint64_t, const std::string& id) { EXPECT_EQ(id.size(), 36u); });
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(session_folders(), 4u);
  EXPECT_EQ(start_search(5, tree).value, std::string(ps::kTooMany));
  // Stopping frees the folder and the place at once, which the count of 3 and the accepted start
  // below show.
  EXPECT_EQ(call("path_search_stop", {{"session", ids[0]}}).value, nullptr);
  EXPECT_EQ(session_folders(), 3u);
  const InvokeOutcome fifth = start_search(5, tree);
  ASSERT_TRUE(fifth.ok) << fifth.value.dump();
  // A stopped session is over; stopping it again changes nothing.
  EXPECT_EQ(call("path_search_update", {{"session", ids[0]}, {"query", "rpt"}}).value, std::string(ps::kEnded));
  EXPECT_EQ(call("path_search_stop", {{"session", ids[0]}}).value, nullptr);
  EXPECT_EQ(call("path_search_update", {{"session", ids[1]}, {"query", "rpt"}}).value, nullptr);
  // The handshake names this client.
  bool named = false;
  // All three texts must stand on one received line; found on separate lines they wouldn't show
  // that the handshake carries them.
  for (const auto& line : fake->received_lines()) {
    named = named || (line.find("\"initialize\"") != std::string::npos &&
                      line.find("\"kestrova_path_search\"") != std::string::npos &&
                      line.find("\"0.3.3\"") != std::string::npos);
  }
  EXPECT_TRUE(named);
  // The page reloaded: nobody sees those four sessions, so a start at the
  // limit ends them instead of being refused.
  desktop.shell().drop_channels();
  // Four sessions are open at this point, ids[1] to ids[3] and the fifth. The start ends all of
  // them, so one folder is left, its own.
  const InvokeOutcome after_reload = start_search(6, tree);
  ASSERT_TRUE(after_reload.ok) << after_reload.value.dump();
  EXPECT_EQ(session_folders(), 1u);
  EXPECT_EQ(call("path_search_stop", {{"session", after_reload.value}}).value, nullptr);
  EXPECT_EQ(session_folders(), 0u);
  EXPECT_EQ(settled_leases(*profiles, 0), 0u);
}

TEST_F(PathSearch, AnEngineThatEndsSendsOneDisconnectedStatusAndItsSessionKeepsItsPlace) {
  // The engine replies to the update and then exits, so the call itself succeeds and the loss
  // arrives as a status on the channel.
  start_on_fake(path_search_scenario(json::array({json{{"reply", json::object()}}, json{{"exit", 3}}})));
  const fs::path tree = path_search_tree(folder.root);
  std::vector<std::string> ids = start_four(tree, [&](std::uint64_t channel, const std::string& id) {
    EXPECT_EQ(call("path_search_update", {{"session", id}, {"query", "rpt"}}).value, nullptr);
    // Waiting here has each engine gone before the next start, which shows that ended engines
    // still fill the places.
    EXPECT_TRUE(desktop.shell().wait_channel(channel, 1, 10s));
  });
  ASSERT_EQ(ids.size(), 4u);
  // Leaves time for a second status to arrive, without which the count of exactly one would prove
  // little.
  std::this_thread::sleep_for(300ms);
  const auto statuses = desktop.shell().channel_texts(1);
  ASSERT_EQ(statuses.size(), 1u);
  // Compared as text to pin the order of the keys. The query is empty although "rpt" was sent,
  // since no result came before the exit.
  EXPECT_EQ(statuses[0], R"({"query":"","files":[],"searching":false,"error":"文件搜索已断开，请重试"})");
  // The sessions stay until they are stopped, and count: their engines
  // answer no more, and a fifth start is refused.
  EXPECT_EQ(start_search(5, tree).value, std::string(ps::kTooMany));
  const InvokeOutcome late = call("path_search_update", {{"session", ids[0]}, {"query", "rpt2"}});
  EXPECT_FALSE(late.ok);
  // A failure other than kEnded shows that the session is still known and only its engine is gone.
  EXPECT_NE(late.value, std::string(ps::kEnded));
  EXPECT_EQ(call("path_search_stop", {{"session", ids[0]}}).value, nullptr);
  const InvokeOutcome fifth = start_search(5, tree);
  ASSERT_TRUE(fifth.ok) << fifth.value.dump();
  ids[0] = fifth.value.get<std::string>();
  for (const std::string& id : ids) EXPECT_EQ(call("path_search_stop", {{"session", id}}).value, nullptr);
  EXPECT_EQ(session_folders(), 0u);
  EXPECT_EQ(desktop.shell().channel_messages(1).size(), 1u);
}

TEST_F(PathSearch, StatusesReachThePageWithTheirKeysAndTheirMatchesKeysInOrder) {
  // The engine answers the query with two matches (their keys in another
  // order), then ends.
  const json files = json::array({
      json{{"file_name", "report_2024.csv"}, {"indices", json::array({0, 1, 2})}, {"match_type", "file"},
           {"path", "src/report_2024.csv"}, {"root", "/r"}, {"score", 4000000000u}},
      json{{"file_name", "src"}, {"indices", nullptr}, {"match_type", "directory"}, {"path", "src"}, {"root", "/r"},
           {"score", 7}},
  });
  // The session id and query are left blank because the id is not known in advance; params_into
  // copies both from the request received.
  const json updated = {{"method", "fuzzyFileSearch/sessionUpdated"},
                        {"params", {{"sessionId", ""}, {"query", ""}, {"files", files}}}};
  start_on_fake(path_search_scenario(json::array(
      {json{{"reply", json::object()}},
       json{{"send", updated}, {"params_into", {{"/params/sessionId", "/sessionId"}, {"/params/query", "/query"}}}},
       json{{"exit", 3}}})));
  const InvokeOutcome started = start_search(1, path_search_tree(folder.root));
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(call("path_search_update", {{"session", started.value}, {"query", "rpt"}}).value, nullptr);
  ASSERT_TRUE(desktop.shell().wait_channel(1, 2, 10s));
  // The key order differs from the alphabetical one of the engine's message, so passing that
  // through unchanged would fail. The score 4000000000 is above the signed 32-bit maximum of
  // 2147483647 and has to survive as it is.
  const std::string matches =
      R"([{"path":"src/report_2024.csv","root":"/r","file_name":"report_2024.csv","match_type":"file","score":4000000000,"indices":[0,1,2]},)"
      R"({"path":"src","root":"/r","file_name":"src","match_type":"directory","score":7,"indices":null}])";
  // The loss of the engine repeats the last query and files with the error added, so the page can
  // keep its list.
  EXPECT_EQ(desktop.shell().channel_texts(1),
            (std::vector<std::string>{R"({"query":"rpt","files":)" + matches + R"(,"searching":false,"error":null})",
                                      R"({"query":"rpt","files":)" + matches +
                                          R"(,"searching":false,"error":"文件搜索已断开，请重试"})"}));
  EXPECT_EQ(call("path_search_stop", {{"session", started.value}}).value, nullptr);
}

TEST_F(PathSearch, QueriesAreMeasuredInCharactersBeforeAnyLookUp) {
  start();
  // 512 characters of three bytes each, 1536 bytes: a limit on bytes would refuse it. It gets as
  // far as the look-up, which fails with kEnded, while one character more is refused for length.
  std::string cjk;
  for (int i = 0; i < 512; ++i) cjk += "数";
  EXPECT_EQ(call("path_search_update", {{"session", "unknown"}, {"query", std::string(513, 'a')}}).value,
            std::string(ps::kQueryTooLong));
  EXPECT_EQ(call("path_search_update", {{"session", "unknown"}, {"query", cjk}}).value, std::string(ps::kEnded));
  EXPECT_EQ(call("path_search_update", {{"session", "unknown"}, {"query", cjk + "数"}}).value,
            std::string(ps::kQueryTooLong));
}

TEST_F(PathSearch, AFileOrMissingRootStartsNoEngine) {
  start_on_fake(path_search_scenario(path_search_replies()));
  shell_write(folder.root / "plain.txt", "x");
  // Nothing to search is answered with null, not an error.
  EXPECT_EQ(start_search(1, folder.root / "plain.txt").value, nullptr);
  EXPECT_EQ(start_search(1, folder.root / "missing").value, nullptr);
  EXPECT_FALSE(fs::exists(searches()));
  EXPECT_TRUE(fake->log().empty());
}

TEST_F(PathSearch, TheInstalledEngineFindsAFileOfATemporaryTree) {
  start();
  const InvokeOutcome started = start_search(1, path_search_tree(folder.root));
  ASSERT_TRUE(started.ok) << started.value.dump();
  EXPECT_EQ(call("path_search_update", {{"session", started.value}, {"query", "report"}}).value, nullptr);
  bool found = false;
  // Polls for up to 200 × 50 ms = 10 s, as the number of statuses a real engine sends isn't fixed.
  for (int i = 0; i < 200 && !found; ++i) {
    for (const auto& status : desktop.shell().channel_messages(1)) {
      // Statuses of another query, such as one sent before the update, don't count.
      if (status["query"] != "report") continue;
      EXPECT_EQ(status["searching"], false);
      EXPECT_EQ(status["error"], nullptr);
      for (const auto& file : status["files"]) found = found || file["file_name"] == "report_2024.csv";
    }
    if (!found) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(found) << json(desktop.shell().channel_messages(1)).dump();
  EXPECT_EQ(call("path_search_stop", {{"session", started.value}}).value, nullptr);
  EXPECT_EQ(session_folders(), 0u);
}

}  // namespace
}  // namespace kestrova::desktop::shell::testing
