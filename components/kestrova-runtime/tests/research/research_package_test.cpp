// The fixture research package's service, run in the suite's prepared
// environment (the CTest fixture "research_package") and reached over
// loopback with the desktop's own client of the research service.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../market/data_fixture_testing.hpp"
#include "../profiles/profiles_testing.hpp"
#include "../profiles/runtime_testing.hpp"
#include "research_service_testing.hpp"
#include "kestrova/core/submissions.hpp"
#include "kestrova/runtime/research/research_service.hpp"
#include "kestrova/runtime/turn/presentation.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/runtime/market/data_download.hpp"
#include "kestrova/runtime/research/research_environment.hpp"
#include "kestrova/runtime/research/research_client.hpp"
#include "kestrova/test_support/market_objects.hpp"
#include "kestrova/test_support/research_package.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
namespace package = test_support::research_package;
using namespace std::chrono_literals;
using nlohmann::json;
using profiles_testing::read_file;

// Each UUID is 36 characters with four dashes, so two of them without dashes make 64 hex digits,
// the length the service demands of a token. Each call gives a new value, so a second call can
// serve as a well-formed but wrong token.
std::string new_token() {
  std::string token = base::new_uuid_v4() + base::new_uuid_v4();
  std::erase(token, '-');
  return token;
}

// One "serve" of the prepared package on the library `data`, as the desktop
// starts it: standard input a pipe it holds, standard output a pipe whose
// first line is the announcement.
class ServeRun {
 public:
  // Starts the service at once and throws when it cannot be spawned. An empty announced_data puts
  // the same folder in the environment as in --data, which is the agreement a normal start needs;
  // a test passes another folder to break it.
  ServeRun(const fs::path& data, const fs::path& cache, std::string token, std::string announced_data = {})
      : token_(std::move(token)) {
    platform::SpawnOptions command = research_environment::child_command(package::prepared().python);
    command.args = {"-m", "kestrova_research.service", "serve", "--data", data.string(), "--cache", cache.string()};
    // With no input file the child reads from a pipe. Holding its write end keeps the service
    // alive, and end_input closes it.
    command.stdin_file.reset();
    // Nothing here reads standard error, so it goes to a file beside the library and cannot fill a
    // pipe and block the service.
    command.stderr_file = data.parent_path() / "service.log";
    command.environment.set("MIRVRESEARCH_TOKEN", token_);
    command.environment.set("MIRVRESEARCH_DATA", announced_data.empty() ? data.string() : announced_data);
    auto spawned = platform::spawn_process(command);
    if (!spawned) throw std::runtime_error(spawned.error().message());
    process_ = std::move(*spawned);
  }

  // The first line of its output, without its line end ("" at its end).
  std::string first_line() {
    // Reads one byte at a time so that nothing after the line end is taken from the pipe. End of
    // output and a read error both stop the loop, so a service that ends without announcing itself
    // gives an empty string instead of blocking the test.
    std::string line;
    char byte = 0;
    while (::read(process_.pipes.stdout_fd.get(), &byte, 1) == 1 && byte != '\n') line += byte;
    return line;
  }
  std::string address(const std::string& announcement) const {
    return "http://127.0.0.1:" + std::to_string(json::parse(announcement).at("port").get<int>()) + "/rpc";
  }
  // Without a token the run's own is sent. An empty string counts as a token and goes out as it
  // is, since value_or replaces only an absent one; the refusal test needs that difference.
  TextResult<json> call(const std::string& address, const std::string& operation, json args,
                        std::optional<std::string> token = std::nullopt) const {
    return research_service::send_operation(address, token.value_or(token_), {{"operation", operation}, {"args", args}});
  }
  // Closes its input; its exit code once it has ended.
  std::optional<int> end_input() {
    // The input must be closed before the wait: a running service ends only when its input does,
    // and waiting first would never return. A service that refused to start is already ending, and
    // the same call collects its exit code.
    process_.pipes.stdin_fd.reset();
    return process_.process.wait()->code;
  }

 private:
  std::string token_;
  platform::SpawnedProcess process_;
};

TEST(ResearchPackage, ServeAnnouncesAnswersOnlyTheTokenAndEndsWithItsInput) {
  profiles_testing::TempDir dir;
  const fs::path library = dir.path() / "library", queries = dir.path() / "queries";
  const std::string token = new_token();
  // Neither folder has been created at this point; the service has to start without them.
  ServeRun service(library, queries, token);
  const std::string announcement = service.first_line();
  const std::string address = service.address(announcement);

  auto health = service.call(address, "health", nullptr);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ((*health)["status"], "ok");
  // The interpreter path shows that the service runs in the prepared environment and not in some
  // other Python on the machine.
  EXPECT_EQ((*health)["python"], package::prepared().python.string());
  // With the right token an unknown operation gets the service's own message, while a wrong token
  // below is turned away with an HTTP status before any operation is answered.
  EXPECT_EQ(service.call(address, "publish", json::object()).error(), "研究服务不支持此操作");
  // The new token has the right form, so its refusal shows that the value is compared and not just
  // the shape. The empty one covers a request with nothing to compare.
  for (const std::string& other : {new_token(), std::string()}) {
    const auto refused = service.call(address, "health", nullptr, other);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("HTTP status client error (401 Unauthorized)")) << refused.error();
  }
  // The service has ended before the journal is read, so no line can still be on its way to the
  // file.
  EXPECT_EQ(service.end_input(), 0);

  // Every operation journaled, the token never.
  const std::string journal = read_file(queries / "requests.jsonl");
  EXPECT_NE(journal.find("\"operation\": \"health\""), std::string::npos) << journal;
  // The operation the service does not support is journaled like the one it answered.
  EXPECT_NE(journal.find("\"operation\": \"publish\""), std::string::npos) << journal;
  EXPECT_EQ(journal.find(token), std::string::npos);

  // A token that is not 64 lower-case hex, or another data folder: refused.
  ServeRun upper(library, queries, std::string(64, 'A'));
  EXPECT_EQ(upper.first_line(), "");
  EXPECT_EQ(upper.end_input(), 2);
  // The token is good here, but --data and MIRVRESEARCH_DATA name different folders. As above, the
  // refusal is an output that ends without a line and exit code 2.
  ServeRun elsewhere(library, queries, new_token(), (dir.path() / "other").string());
  EXPECT_EQ(elsewhere.first_line(), "");
  EXPECT_EQ(elsewhere.end_input(), 2);
}

// The seeded strategy's backtest: its short average must be shorter than its
// long one, which the form's bounds (2 to 30 and 10 to 120) do not say.
TEST(ResearchPackage, TheStrategysBacktestRefusesAShortAverageNotShorterThanTheLongOne) {
  profiles_testing::TempDir dir;
  fs::create_directories(dir.path() / "library");
  ServeRun service(dir.path() / "library", dir.path() / "queries", new_token());
  const std::string address = service.address(service.first_line());
  const json strategy = {{"kind", "strategy"}, {"id", "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30"}, {"version", "1"}};
  struct Case {
    int fast, slow;
    // Null marks the case that must be accepted.
    const char* refusal;
  };
  // All three pairs lie within the form's bounds, so a refusal can only come from comparing the
  // two values. 30 and 20 are in the wrong order, 20 and 20 show that equal is not shorter, and 19
  // and 20 is the smallest difference that passes.
  for (const Case& one : {Case{30, 20, "短期均线须小于长期均线"}, Case{20, 20, "短期均线须小于长期均线"}, Case{19, 20, nullptr}}) {
    SCOPED_TRACE(std::to_string(one.fast) + " and " + std::to_string(one.slow));
    const auto answer = service.call(address, "backtest",
                                     {{"reference", strategy}, {"parameters", {{"fast", one.fast}, {"slow", one.slow}}},
                                      {"start", "2024-01-01"}, {"end", "2024-06-30"}, {"request_id", base::new_uuid_v4()}});
    if (one.refusal != nullptr) {
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error(), one.refusal);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      // The accepted backtest is only queued and is not followed further; the service must still
      // end with code 0 when its input closes.
      EXPECT_EQ((*answer)["status"], "queued");
    }
  }
  EXPECT_EQ(service.end_input(), 0);
}

// The market-data store of an application root, filled by the download job
// from the fixture data service with the committed Parquet objects.
class ResearchPackageMarket : public market_testing::DataFixtureTest {
 protected:
  // Every test of this fixture starts with a filled store. The order is fixed: the data service
  // must know its datasets before its plan is read, and the permit must be held before the
  // download begins.
  void SetUp() override {
    data_.set_free(test_support::market_objects::free_datasets());
    auto plan = data_records::read<DataPlan>(data_.free_plan().dump());
    ASSERT_TRUE(plan) << plan.error();
    // The permit is a local of SetUp, so it is held through the whole download and given back when
    // SetUp returns.
    auto permit = service_->try_permit();
    ASSERT_TRUE(permit);
    auto downloaded = run(data_download::download_plan(pool_, service_, std::move(*plan), false));
    ASSERT_TRUE(downloaded) << downloaded.error();
  }

  // What the committed daily bars hold, read with pyarrow from the files.
  std::string expected_title() {
    const fs::path out = dir_.path() / "expected";
    platform::SpawnOptions command = research_environment::child_command(package::prepared().python);
    const std::string folder = test_support::market_objects::folder().string();
    command.args = {"-c", "import pyarrow.parquet as pq\n"
                          "days = [d for n in ('bars_1d_equity-1', 'bars_1d_equity-2')\n"
                          "        for d in pq.read_table('" + folder + "/' + n + '.parquet').column('date').to_pylist()]\n"
                          "print(f'市场概览：{min(days)} 至 {max(days)}，共 {len(days)} 条日线', end='')"};
    command.stdout_file = out;
    auto spawned = platform::spawn_process(command);
    if (!spawned || !spawned->process.wait()->success()) return "(the expectation could not be read)";
    return read_file(out);
  }
};

TEST_F(ResearchPackageMarket, ContentTitlesTheDailyBarsOfTheStoreAndRefusesACorruptObject) {
  // A library below the application root, as a profile's is.
  const fs::path library = dir_.path() / "accounts" / "a1" / "library";
  // Only the parent is created; the library folder itself is left to the service.
  fs::create_directories(library.parent_path());
  ServeRun service(library, dir_.path() / "queries", new_token());
  const std::string address = service.address(service.first_line());
  const json reference = {{"reference", {{"kind", "study"}, {"id", "market-overview"}, {"version", 1}}}};

  auto content = service.call(address, "content", reference);
  ASSERT_TRUE(content) << content.error();
  const std::string title = expected_title();
  // Fixes the date range of the committed files, so the comparison below does not rest on the
  // computed expectation alone.
  EXPECT_TRUE(title.starts_with("市场概览：2024-01-02 至 2024-06-28，共 ")) << title;
  EXPECT_EQ((*content)["item"]["title"], title);
  EXPECT_EQ((*content)["config"]["dataset"], "raw/market/bars_1d_equity");

  // The store names an object by its content, so the digest of the committed file leads to its
  // copy in the store.
  const std::string second = test_support::FixtureDataService::digest(test_support::market_objects::read("bars_1d_equity-2.parquet"));
  const fs::path object = market() / "objects" / (second + ".parquet");
  std::string bytes = read_file(object);
  // One flipped bit in the middle leaves the size and the name as they were, so only a check of
  // the content can notice it.
  bytes[bytes.size() / 2] ^= 0x01;
  profiles_testing::write_file(object, bytes);
  // The same running service answered this very request before, so it must check the object again
  // and not reuse its earlier answer.
  EXPECT_EQ(service.call(address, "content", reference).error(), "行情文件校验失败：" + second + ".parquet");
  EXPECT_EQ(service.end_input(), 0);
}

TEST_F(ResearchPackageMarket, APresentedStudyIsTitledByTheProfilesResearchService) {
  // The profile's library below the application root, its service started
  // by the presentation itself.
  runtime_testing::Loop loop;
  runtime_testing::Doubles doubles;
  auto opened = ProfileRuntime::open(research_testing::with_package(runtime_testing::account_config(dir_.path() / "accounts", "a1")),
                                     runtime_testing::provider_list(), doubles.table(loop));
  ASSERT_TRUE(opened) << opened.error();
  auto runtime = *opened;
  research_testing::activate_package(*runtime);
  auto created = runtime->with_store([&](core::Store& store) {
    return core::accept_submission(store, runtime_testing::new_thread_request(),
                                   core::ModelProfile{"m", "kestrova", "", "", "v"});
  });
  ASSERT_TRUE(created) << created.error().display();
  // No turn is executed here, so the stored run is set to running directly in the database before
  // something is presented in it.
  ASSERT_TRUE(runtime->with_store([&](core::Store& store) {
    return store.connection().execute("UPDATE runs SET status='running' WHERE id=?1", created->run.id);
  }));

  auto presented = presentation::present(*runtime, created->run.id, "kestrova://artifact/study/market-overview/1");
  ASSERT_TRUE(presented) << presented.error();
  // The last three parts of the address become kind, id and version, all as text, and the title is
  // the one the service gives.
  EXPECT_EQ(presented->target,
            PresentationTarget(PresentationPublication{{"study", "market-overview", "1"}, expected_title()}));
  EXPECT_EQ(ResearchService::state(*runtime), ResearchService::State::running);
  // The service's own refusal, unchanged.
  EXPECT_EQ(presentation::present(*runtime, created->run.id, "kestrova://artifact/study/elsewhere/1").error(),
            "研究内容不存在");
  // The presentation leaves the service running, so the test stops it itself.
  ResearchService::stop(*runtime);
}

// The time now in UTC as the package writes a saved run's time, to the second.
std::string package_utc_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  // UTC and fixed-width fields make the text sort in time order, so two such times can be compared
  // as strings. Fractions of a second are dropped, which is why a run saved within the same second
  // compares equal.
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string package_day_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  char text[16];
  // Month and day are padded with zeros to match the dates in the CSV: 9 February 2024 gives
  // 2024-02-09.
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

// A backtest's saved run, in a library below the application root: named by
// the strategy's own parameter labels, dated when it was saved, and its
// data/result.csv, under the strategy table's headers, lists the trading days
// of its range: the store's calendar where it covers them (2024, without its
// closing days), weekdays before it.
TEST_F(ResearchPackageMarket, ABacktestsRunIsDatedWhenSavedAndListsTheTradingDaysOfItsRange) {
  using namespace std::chrono;
  const fs::path library = dir_.path() / "accounts" / "a1" / "library";
  fs::create_directories(library);
  ServeRun service(library, dir_.path() / "queries", new_token());
  const std::string address = service.address(service.first_line());
  const json strategy = {{"kind", "strategy"}, {"id", "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30"}, {"version", "1"}};
  const std::string before = package_utc_now();
  const auto started = service.call(address, "backtest",
                                    {{"reference", strategy}, {"parameters", {{"fast", 8}, {"slow", 20}}},
                                     {"start", "2023-12-28"}, {"end", "2024-02-13"}, {"request_id", base::new_uuid_v4()}});
  ASSERT_TRUE(started) << started.error();
  const json job = {{"id", (*started)["id"]}};
  // The first query need only be answered. The second follows with no wait between them and must
  // already find the job succeeded.
  ASSERT_TRUE(service.call(address, "job", job));
  const auto done = service.call(address, "job", job);
  ASSERT_TRUE(done) << done.error();
  ASSERT_EQ((*done)["status"], "succeeded") << done->dump();
  const std::string after = package_utc_now();

  const auto content = service.call(address, "content", {{"reference", (*done)["result"]}});
  ASSERT_TRUE(content) << content.error();
  const std::string saved = (*content)["item"]["registered_at"].get<std::string>();
  // The times taken before the start and after the end enclose the saved time, with equality
  // allowed because all three are cut to whole seconds.
  EXPECT_LE(before, saved);
  EXPECT_LE(saved, after);
  EXPECT_EQ((*content)["item"]["title"], "回测结果 短期均线 8 日，长期均线 20 日");
  const std::string body = (*content)["body"].get<std::string>();
  EXPECT_NE(body.find("区间 2023-12-28 至 2024-02-13，参数：短期均线 8 日，长期均线 20 日。"), std::string::npos) << body;
  const auto results = service.call(address, "results", {{"reference", strategy}});
  ASSERT_TRUE(results) << results.error();
  // The library is new, so the strategy has exactly this one run, and the list must give it the
  // same time as its content does.
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0]["registered_at"], saved);

  const std::string id = (*done)["result"]["id"].get<std::string>();
  std::istringstream csv(read_file(library / "files" / "run" / id / "1" / "data" / "result.csv"));
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line, "日期,净值,基准,仓位");
  // Keeps the text before the first comma, the date column; the other columns are not checked.
  std::vector<std::string> listed;
  while (std::getline(csv, line)) listed.push_back(line.substr(0, line.find(',')));
  // These are the closing days that fall on weekdays; weekends are left out by the loop. The last
  // one is also the end of the range, so the final expected day is 2024-02-08.
  const std::set<std::string> closed = {"2024-01-01", "2024-02-09", "2024-02-12", "2024-02-13"};
  std::vector<std::string> expected;
  // Both ends are included. The range gives 2 days in December, 22 in January (23 weekdays less
  // the 1st) and 6 in February, so 30 dates in rising order.
  for (sys_days day = sys_days{2023y / December / 28}; day <= sys_days{2024y / February / 13}; day += days{1}) {
    const weekday of{day};
    if (of != Saturday && of != Sunday && !closed.contains(package_day_text(day))) expected.push_back(package_day_text(day));
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(service.end_input(), 0);
}

}  // namespace
}  // namespace kestrova::runtime
