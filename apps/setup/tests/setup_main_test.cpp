/*
 * Checks the command line of the setup program at two levels: setup_main called inside the test
 * process with a table of recording operations, and the built executable started as a child. A
 * call goes from the arguments through the parser to one operation, whose answer becomes an exit
 * code and a result file at the path given by --result. The tests compare all of these: which
 * operation was called with what, the code, the printed text and the decoded or raw bytes of the
 * file. The recorder and its table share state through a pointer, so the recorder has to outlive
 * the table.
 */
#include "setup_main.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::setup {
namespace {

using test_support::decode_setup_result;
using test_support::read_file;
using test_support::SetupResult;
using test_support::TemporaryFolder;

// The three ways an operation can end, which setup_main turns into kExitSuccess, kExitFailed and
// kExitInternal.
enum class SpyMode { succeed, fail, raise };

// An operations table that records each call with its arguments and answers as told.
struct Spy {
  // Read at each call and not when the table is built, so a test can change the mode or the error
  // at any time.
  SpyMode mode = SpyMode::succeed;
  std::string error = "操作失败";
  std::vector<std::string> calls;

  // The call is noted before the mode is looked at, so an operation that fails or throws still
  // counts as reached.
  template <class T>
  TextResult<T> answer(std::string call, T value) {
    calls.push_back(std::move(call));
    if (mode == SpyMode::raise) throw std::runtime_error("unexpected");
    if (mode == SpyMode::fail) return std::unexpected(error);
    return value;
  }

  // For operations without a value: runs the two-argument form with a dummy 0 and passes on only
  // its error.
  TextResult<> answer(std::string call) {
    auto answered = answer(std::move(call), 0);
    if (!answered) return std::unexpected(std::move(answered.error()));
    return {};
  }

  SetupOperations table() {
    SetupOperations o;
    // This operation answers a plain value and has no error to return, so the fail mode does not
    // affect it. Only raise does.
    o.webview = [this] {
      calls.push_back("webview");
      if (mode == SpyMode::raise) throw std::runtime_error("unexpected");
      return install::WebviewRuntime{true, "2.50.6"};
    };
    // Joins the four paths in one fixed order, whatever their order on the command line, so an
    // option bound to the wrong field shows up in the recorded text.
    const auto inputs = [](const Inputs& i) {
      return " " + i.package.string() + " " + i.program.string() + " " + i.application.string() + " " +
             i.market.string();
    };
    o.inspect = [this, inputs](const Inputs& i, ResultValues& values) {
      // Set before the answer, as an operation may report keys ahead of its own failure.
      values["mode"] = "install";
      return answer("inspect" + inputs(i));
    };
    o.prepare = [this, inputs](const Inputs& i, ResultValues& values) {
      values["mode"] = "install";
      // Only the job path is answered. The stage key that the tests expect,
      // /data/temp/setup/0/stage, is added by setup_main.
      return answer("prepare" + inputs(i), fs::path("/data/temp/setup/0"));
    };
    o.commit = [this](const fs::path& job) { return answer("commit " + job.string(), fs::path("/opt/程序")); };
    o.cancel = [this](const fs::path& job) { return answer("cancel " + job.string()); };
    o.recover = [this](const fs::path& application, const std::string& instance) {
      return answer("recover " + application.string() + " " + instance);
    };
    o.uninstall_inspect = [this](const fs::path& program, const std::string& instance) {
      // Two markets show how a list is joined into one value, and the true flag appears in the
      // result as "1".
      return answer("uninstall-inspect " + program.string() + " " + instance,
                    UninstallTarget{"/data", {"/m1", "/m2"}, true});
    };
    o.uninstall = [this](const fs::path& program, const std::string& instance, bool all_data) {
      return answer("uninstall " + program.string() + " " + instance + (all_data ? " all" : " keep"),
                    std::vector<fs::path>());
    };
    o.shortcut = [this](const fs::path& program, const std::string& instance, bool desktop) {
      return answer("shortcut " + program.string() + " " + instance + (desktop ? " desktop" : " none"));
    };
    o.fixture_credentials = [this](const std::string& instance) {
      return answer("fixture-credentials " + instance);
    };
    return o;
  }
};

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Puts a full program path in front, as a real start would. The usage text is expected to show
// only its last part.
Outcome run(const SetupOperations& operations, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "/opt/kestrova/kestrova-setup");
  std::ostringstream out, err;
  const int code = setup_main(arguments, operations, out, err);
  return {code, out.str(), err.str()};
}

// The UTF-16LE bytes of an ASCII text.
std::string utf16(std::string_view ascii) {
  // Right for ASCII only, where each character becomes itself followed by a zero byte: "ok" gives
  // 6F 00 6B 00. Anything else has to be spelled out in bytes by the test.
  std::string bytes;
  for (char c : ascii) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

class SetupMain : public ::testing::Test {
 protected:
  std::string result() const { return (folder_ / "result.ini").string(); }
  // Nothing when the file does not exist, which the tests keep apart from a file with unexpected
  // content.
  std::optional<std::string> written() const { return read_file(folder_ / "result.ini"); }
  // A missing file is decoded as empty text, and whatever goes wrong in decoding becomes a test
  // failure with an empty map, not an exception.
  SetupResult decoded() const {
    auto values = decode_setup_result(written().value_or(""));
    EXPECT_TRUE(values) << values.error();
    return values.value_or(SetupResult{});
  }

  TemporaryFolder folder_;
  Spy spy_;
};

TEST_F(SetupMain, CommandLinesThatRunNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    int code;
    bool help_on_out;  // else the text is on the error stream
  };
  // Most rows pass a usable result path, so the missing file afterwards is a decision of the
  // program and not the lack of a place to write.
  const std::string r = result();
  const std::vector<Case> cases = {
      {"no arguments", {}, kExitUsage, false},
      {"help", {"help", "--result", r}, kExitSuccess, true},
      {"--help", {"--result", r, "--help"}, kExitSuccess, true},
      {"a subcommand's help", {"inspect", "--help", "--result", r}, kExitSuccess, true},
      {"--result twice", {"--result", r, "webview", "--result", r}, kExitUsage, false},
      {"an option twice", {"--result", r, "commit", "--job", "a", "--job", "b"}, kExitUsage, false},
      {"a flag twice", {"--result", r, "uninstall", "--program", "/p", "--instance", "x", "--all-data", "--all-data"},
       kExitUsage, false},
      {"a flag with a value", {"--result", r, "uninstall", "--program", "/p", "--instance", "x", "--all-data=1"},
       kExitUsage, false},
      {"a flag with true", {"--result", r, "shortcut", "--program", "/p", "--instance", "x", "--desktop=true"},
       kExitUsage, false},
      {"a flag followed by a value", {"--result", r, "uninstall", "--program", "/p", "--instance", "x", "--all-data", "x"},
       kExitUsage, false},
      {"an unknown subcommand", {"--result", r, "install"}, kExitUsage, false},
      {"an unknown option", {"--result", r, "webview", "--program", "/p"}, kExitUsage, false},
      {"a required option missing", {"--result", r, "commit"}, kExitUsage, false},
      {"a short option", {"--result", r, "commit", "-j", "a"}, kExitUsage, false},
      {"an instance that is not UTF-8", {"--result", r, "recover", "--application", "/a", "--instance", "\xFF\xFE"},
       kExitUsage, false},
      {"two subcommands", {"--result", r, "webview", "webview"}, kExitUsage, false},
      {"no --result", {"webview"}, kExitUsage, false},
  };
  // The recorder is never cleared in this loop, since no row may reach an operation.
  for (const Case& c : cases) {
    const Outcome outcome = run(spy_.table(), c.arguments);
    EXPECT_EQ(outcome.code, c.code) << c.name;
    // The message is built only when the check fails, that is when there is at least one call, so
    // front() has an element to name.
    EXPECT_TRUE(spy_.calls.empty()) << c.name << ": " << spy_.calls.front();
    EXPECT_FALSE(written()) << c.name << ": a result file";
    // Without a result path the program reports through its exit code alone, so the checks for
    // text on one of the streams do not apply to this row.
    if (c.name == "no --result") continue;  // nothing printed either
    EXPECT_FALSE((c.help_on_out ? outcome.out : outcome.err).empty()) << c.name;
    EXPECT_TRUE((c.help_on_out ? outcome.err : outcome.out).empty()) << c.name;
  }
  EXPECT_NE(run(spy_.table(), {}).err.find("Usage: kestrova-setup"), std::string::npos) << "the started file's name";
  EXPECT_NE(run(spy_.table(), {"help"}).out.find("uninstall-inspect"), std::string::npos);
}

TEST_F(SetupMain, EachSubcommandReachesItsOperationAndReportsItsKeys) {
  struct Case {
    std::vector<std::string> arguments;
    std::string call;
    SetupResult keys;  // besides "status" = "ok"
  };
  // The rows also vary the spelling: one uses --package=value, another gives the options in
  // reverse order, and a flag appears both before and after the other options.
  const std::vector<Case> cases = {
      {{"webview"}, "webview", {{"ready", "1"}, {"version", "2.50.6"}}},
      {{"inspect", "--package=/k/setup-package.json", "--program", "/p", "--application", "/a", "--market", "/m"},
       "inspect /k/setup-package.json /p /a /m",
       {{"mode", "install"}}},
      {{"prepare", "--market", "/m", "--application", "/a", "--program", "/p", "--package", "/k/x.json"},
       "prepare /k/x.json /p /a /m",
       {{"mode", "install"}, {"job", "/data/temp/setup/0"}, {"stage", "/data/temp/setup/0/stage"}}},
      {{"commit", "--job", "/j"}, "commit /j", {{"program", "/opt/程序"}}},
      {{"cancel", "--job", "/j"}, "cancel /j", {}},
      {{"recover", "--application", "/a", "--instance", "fixture-研究"}, "recover /a fixture-研究", {}},
      {{"uninstall-inspect", "--program", "/p", "--instance", "kestrova"},
       "uninstall-inspect /p kestrova",
       {{"resuming", "0"}, {"application", "/data"}, {"markets", "/m1；/m2"}, {"all_data", "1"}}},
      {{"uninstall", "--program", "/p", "--instance", "kestrova"}, "uninstall /p kestrova keep", {{"retained", ""}}},
      {{"uninstall", "--all-data", "--program", "/p", "--instance", "kestrova"},
       "uninstall /p kestrova all",
       {{"retained", ""}}},
      {{"shortcut", "--program", "/p", "--instance", "kestrova", "--desktop"}, "shortcut /p kestrova desktop", {}},
      {{"shortcut", "--program", "/p", "--instance", "kestrova"}, "shortcut /p kestrova none", {}},
      {{"fixture-credentials", "--instance", "fixture-"}, "fixture-credentials fixture-", {}},
  };
  for (const Case& c : cases) {
    // Needed because the comparison below asks for exactly one call, the one of this row.
    spy_.calls.clear();
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("--result");  // after the subcommand's options
    arguments.push_back(result());
    const Outcome outcome = run(spy_.table(), arguments);
    EXPECT_EQ(outcome.code, kExitSuccess) << c.call << outcome.err;
    EXPECT_EQ(spy_.calls, std::vector<std::string>{c.call});
    SetupResult expected = c.keys;
    expected["status"] = "ok";
    // Compares the complete map, so a key too many fails just like one that is missing or wrong.
    EXPECT_EQ(decoded(), expected) << c.call;
  }
}

TEST_F(SetupMain, AFailureKeepsTheKeysBeforeItAndAnUnfilledStepSaysSo) {
  spy_.mode = SpyMode::fail;
  // The zero character is appended on its own because a literal would end there. Each control
  // character becomes one space, so "\r\n" turns into two spaces and "\n" into one.
  spy_.error = std::string("第一行\r\n第二行\n第三行") + '\0' + "尾";
  EXPECT_EQ(run(spy_.table(), {"--result", result(), "commit", "--job", "/j"}).code, kExitFailed);
  EXPECT_EQ(decoded(), (SetupResult{{"error", "第一行  第二行 第三行 尾"}, {"status", "error"}}));

  // A real folder is used here because the resuming key depends on a file in it: "0" without
  // .kestrova-uninstall.json and "1" once it exists. The key is kept although the operation itself
  // fails in both runs.
  const std::string program = folder_.path().string();
  EXPECT_EQ(run(spy_.table(), {"--result", result(), "uninstall-inspect", "--program", program, "--instance", "k"}).code,
            kExitFailed);
  EXPECT_EQ(decoded(), (SetupResult{{"error", "第一行  第二行 第三行 尾"}, {"resuming", "0"}, {"status", "error"}}));
  test_support::write_file(folder_ / ".kestrova-uninstall.json", "{}");
  run(spy_.table(), {"--result", result(), "uninstall-inspect", "--program", program, "--instance", "k"});
  EXPECT_EQ(decoded().at("resuming"), "1");

  // A default table has no operations set. The step is then reported as an ordinary failure that
  // names the subcommand.
  const Outcome unfilled = run(SetupOperations{}, {"--result", result(), "shortcut", "--program", "/p", "--instance", "k"});
  EXPECT_EQ(unfilled.code, kExitFailed);
  EXPECT_EQ(decoded(), (SetupResult{{"error", "安装程序尚未提供此步骤：shortcut"}, {"status", "error"}}));
}

TEST_F(SetupMain, FixtureCredentialsOnlyForAcceptanceInstances) {
  // The prefix must match exactly, in lower case and with its hyphen: "Fixture-a" and "FIXTURE-a"
  // differ in case, and "fixture" lacks the hyphen.
  for (std::string instance : {"Fixture-a", "fixture", "prod-1", "FIXTURE-a"}) {
    EXPECT_EQ(run(spy_.table(), {"--result", result(), "fixture-credentials", "--instance", instance}).code, kExitFailed)
        << instance;
    EXPECT_EQ(decoded(), (SetupResult{{"error", "仅允许清理明确的验收实例"}, {"status", "error"}})) << instance;
  }
  // The refusal happens before the operation is called, so no credentials are touched for these
  // names.
  EXPECT_TRUE(spy_.calls.empty());
  EXPECT_EQ(run(spy_.table(), {"--result", result(), "fixture-credentials", "--instance", "fixture-a1"}).code, kExitSuccess);
  EXPECT_EQ(spy_.calls, std::vector<std::string>{"fixture-credentials fixture-a1"});
}

TEST_F(SetupMain, ResultBytesAreUtf16WithCrLfAndOneLinePerValue) {
  // Points the probe at files that do not exist, which makes the answer the same on every machine.
  // A runtime that is not found is a valid answer: ready is 0, while status stays ok and the exit
  // code is 0.
  const install::WebviewSources nothing{folder_ / "no-status", folder_ / "no-ld.so.conf", {}};
  SetupOperations probe;
  probe.webview = [&] { return install::probe_webview_runtime(nothing); };
  ASSERT_EQ(run(probe, {"webview", "--result", result()}).code, kExitSuccess);
  // FF FE is the byte order mark. The keys follow in sorted order, and an empty value still gets
  // its line.
  EXPECT_EQ(written(), "\xFF\xFE" + utf16("[result]\r\nready=0\r\nstatus=ok\r\nversion=\r\n"));

  spy_.mode = SpyMode::fail;
  // The length is given because the text contains a zero byte: six single characters, a, CR, LF,
  // b, NUL and c, plus the four UTF-8 bytes of one emoji make 10.
  spy_.error = std::string("a\r\nb\0c\xF0\x9F\x98\x80", 10);
  ASSERT_EQ(run(spy_.table(), {"--result", result(), "commit", "--job", "/j"}).code, kExitFailed);
  // The emoji U+1F600 lies outside the basic plane and becomes the pair D83D DE00, stored low byte
  // first as 3D D8 00 DE. The explicit length 4 is needed for the zero byte in the middle.
  const std::string line = utf16("error=a  b c") + std::string("\x3D\xD8\x00\xDE", 4) + utf16("\r\n");
  EXPECT_EQ(written(), "\xFF\xFE" + utf16("[result]\r\n") + line + utf16("status=error\r\n"));
}

TEST_F(SetupMain, TheResultReplacesAnOldFileWholeOrNotAtAll) {
  // Much longer than any result written here, so overwriting it in place without cutting it would
  // leave x characters at the end.
  test_support::write_file(folder_ / "result.ini", std::string(4096, 'x'));
  ASSERT_EQ(run(spy_.table(), {"--result", result(), "cancel", "--job", "/j"}).code, kExitSuccess);
  EXPECT_EQ(decoded(), (SetupResult{{"status", "ok"}})) << "no tail of the longer old file";

  // The link leads back to the same folder, so the path through it names a file that exists and
  // could be written. Only the link stands in the way.
  std::filesystem::create_directory_symlink(folder_.path(), folder_ / "linked");
  for (const std::filesystem::path& path : {folder_ / "linked" / "result.ini", folder_ / "missing" / "result.ini"}) {
    spy_.calls.clear();
    // kExitNoResult says that the report could not be written, not that the step failed or was
    // skipped: the cancel has already run by then.
    EXPECT_EQ(run(spy_.table(), {"--result", path.string(), "cancel", "--job", "/j"}).code, kExitNoResult) << path;
    EXPECT_EQ(spy_.calls, std::vector<std::string>{"cancel /j"}) << "the subcommand ran";
  }
  EXPECT_FALSE(std::filesystem::exists(folder_ / "missing")) << "no folder is made";
  EXPECT_EQ(decoded(), (SetupResult{{"status", "ok"}})) << "the file through the link is untouched";

  spy_.mode = SpyMode::raise;
  // The old file has to go first, or the last check could not tell it from one written by a run
  // that threw.
  std::filesystem::remove(folder_ / "result.ini");
  EXPECT_EQ(run(spy_.table(), {"--result", result(), "cancel", "--job", "/j"}).code, kExitInternal);
  // webview throws from its own function instead of answer(), so both ways of raising are covered.
  EXPECT_EQ(run(spy_.table(), {"--result", result(), "webview"}).code, kExitInternal);
  EXPECT_FALSE(written());
}

// The program itself, as the installer front end starts it.
class SetupProgram : public ::testing::Test {
 protected:
  TemporaryFolder folder_;
  test_support::SetupRunner runner_{KESTROVA_SETUP_PATH, folder_ / "work"};
};

// Asks the package database directly, as a second source to compare the program's own answer with.
// When the query gives nothing, or the pipe cannot be opened, the version is empty.
std::string dpkg_version(std::string_view package) {
  const std::string command = "dpkg-query -W -f '${Version}' '" + std::string(package) + ":amd64'";
  // The deleter closes the pipe on every way out, and a unique_ptr does not call it for a null
  // pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string version;
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) version += buffer;
  return version;
}

TEST_F(SetupProgram, WebviewReportsThisMachinesRuntime) {
  const auto run = runner_.run_with_result({"webview"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.empty() && run.err.empty()) << "it prints nothing of its own";
  const auto result = run.result();
  ASSERT_TRUE(result) << result.error();
  // Expects ready to be 1, so this test needs a machine on which the runtime package is installed.
  EXPECT_EQ(*result, (SetupResult{{"ready", "1"}, {"status", "ok"}, {"version", dpkg_version(install::kWebviewPackage)}}));
}

// The codes appear as plain numbers here because a caller outside the program sees only those: 0
// for success, 1 for a failed step, 2 for wrong usage and 3 for a result that could not be
// written.
TEST_F(SetupProgram, ExitCodesOfTheProgram) {
  const auto version = runner_.run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "kestrova-setup " KESTROVA_VERSION "\n");

  const auto bare = runner_.run({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("Usage:"), std::string::npos);

  // The second argument names the file to read back after the run. Help succeeds without writing
  // it, even though --result was given.
  const auto help = runner_.run({"help", "--result", runner_.result_path().string()}, runner_.result_path());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_FALSE(help.result_bytes);

  const auto refused = runner_.run_with_result({"fixture-credentials", "--instance", "prod-1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.result(), (SetupResult{{"error", "仅允许清理明确的验收实例"}, {"status", "error"}}));

  // The program gets a bare name while the test looks for the file below the runner's working
  // folder, so the two meet only if the name is taken relative to that folder.
  const auto relative = runner_.run({"--result", "r.ini", "webview"}, runner_.work() / "r.ini");
  EXPECT_EQ(relative.exit_code, 0) << "a bare name is a file of the working folder";
  EXPECT_TRUE(relative.result());

  const auto nowhere = runner_.run({"--result", (folder_ / "missing" / "r.ini").string(), "webview"});
  EXPECT_EQ(nowhere.exit_code, 3);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "missing"));

  // Wrong usage normally prints a text, as the bare start above does, but a subcommand without
  // --result ends silently with the code alone.
  const auto without = runner_.run({"webview"});
  EXPECT_EQ(without.exit_code, 2);
  EXPECT_TRUE(without.out.empty() && without.err.empty());
}

}  // namespace
}  // namespace kestrova::setup
