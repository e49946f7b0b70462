// Opening paths and notifications against fixture services of our own on a
// private session bus (each test runs in its own dbus-run-session): a file
// manager that records ShowItems/ShowFolders, a notification server that
// records Notify and CloseNotification and emits ActionInvoked on request,
// and recording programs for the applications and the sound player.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "input/notifications.hpp"
#include "input/open_with.hpp"
#include "input/toasts.hpp"
#include "input_testing.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/base/time.hpp"
#include "kestrova/core/general_settings.hpp"
#include "kestrova/platform/process.hpp"
#include "kestrova/platform/registry.hpp"
#include "kestrova/runtime/profiles/general_settings.hpp"

namespace kestrova::desktop::input::testing {
namespace {

// A file that doesn't exist yet reads as empty. The callers rely on this, since a log appears only
// when its program first writes to it.
std::string bus_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The record holds one JSON object a line. Blank lines are skipped, and a line that isn't complete
// JSON throws and fails the test.
std::vector<nlohmann::json> bus_lines(const fs::path& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(bus_read(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// Needed because the programs and services write from processes of their own. The steady clock
// keeps the limit right when the system time changes, and the last check after it catches a
// condition met during the final sleep.
bool bus_wait(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return done();
}

// An unset variable gives an empty string, since building a std::string from a null pointer is
// undefined.
std::string bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr ? address : "";
}

// A fixture service of kestrova-desktop-bus, ready once its name is owned.
class BusService {
 public:
  // Doesn't return until the service has printed its ready line, so a test can use the bus name at
  // once. Build it before the code that looks for the service.
  BusService(std::string mode, fs::path record, std::vector<std::string> extra = {}) : record_(std::move(record)) {
    platform::SpawnOptions options;
    options.program = KESTROVA_DESKTOP_BUS_PATH;
    options.args = {std::move(mode), record_.string()};
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    auto spawned = platform::spawn_process(options);
    if (!spawned) {
      // A constructor has no result to return, so the failure is recorded for the test and the
      // object is left without a running process.
      ADD_FAILURE() << "kestrova-desktop-bus: " << spawned.error().message();
      return;
    }
    process_ = std::move(spawned->process);
    std::string seen;
    char c = 0;
    while (seen.find("ready\n") == std::string::npos && ::read(spawned->pipes.stdout_fd.get(), &c, 1) == 1) seen.push_back(c);
    // The loop above reads a byte at a time and also ends when the pipe closes, so a service that
    // dies early is reported here and doesn't hang the test.
    EXPECT_NE(seen.find("ready"), std::string::npos) << "the fixture service did not start";
  }
  // Ends the service with the test and then waits for it, so that no finished child is left
  // unreaped.
  ~BusService() {
    (void)process_.kill();
    (void)process_.wait();
  }
  // Reads the record afresh at each call, so the answer is what has been recorded up to now, in
  // the order it was written.
  std::vector<nlohmann::json> calls(std::string_view method) const {
    std::vector<nlohmann::json> matching;
    for (auto& line : bus_lines(record_)) {
      if (line["method"] == method) matching.push_back(std::move(line));
    }
    return matching;
  }

 private:
  fs::path record_;
  platform::ChildProcess process_;
};

// Joins the text without percent-encoding, so it fits only paths made of characters that a URI
// carries unchanged.
std::string bus_uri(const fs::path& path) { return "file://" + path.string(); }

// --- Opening paths -------------------------------------------------------

class OpenWithLaunchTest : public ::testing::Test {
 protected:
  // Each test gets the bus of its own session through the search's variables, and a script that
  // stands in for the applications.
  void SetUp() override {
    programs.variables["DBUS_SESSION_BUS_ADDRESS"] = bus_address();
    // The script appends its own path and then its arguments, one to a line. Opening one file
    // therefore adds two lines, and the tests wait for line counts worked out from that.
    input_executable(folder.root / "record.sh",
                     "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> " + (folder.root / "launched.log").string() + "\n");
    fs::create_directories(folder.root / "work");
  }
  // Empty as long as no program has been started, because the log is created by the first launch.
  std::vector<std::string> launched() {
    std::vector<std::string> lines;
    std::istringstream in(bus_read(folder.root / "launched.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path file(const std::string& name, std::string_view text) {
    shell_write(folder.root / "work" / name, text);
    return folder.root / "work" / name;
  }

  // The programs are built from the folder, so it has to be declared first.
  HostFolder folder;
  InputPrograms programs{folder};
};

TEST_F(OpenWithLaunchTest, DefaultOpensAssociatedFilesAndRevealsTheRest) {
  BusService file_manager("file-manager", folder.root / "file-manager.log");
  programs.desktop_entry("record.desktop", (folder.root / "record.sh").string() + " %f");
  // The shell script type gets an application as well. Without it, the script below would be
  // revealed merely for want of a program, and its executable bit would prove nothing.
  shell_write(folder.root / "config" / "mimeapps.list",
              "[Default Applications]\ntext/csv=record.desktop\napplication/x-shellscript=record.desktop\n");
  const fs::path csv = file("prices.csv", "date,close\n2024-01-02,10.5\n");
  // The length is given because these are raw bytes; neither the name's ending nor the content
  // leads to a known type.
  const fs::path unknown = file("notes.kestrova-unknown", std::string("\x01\x02\x03\x04", 4));
  const fs::path script = file("run.sh", "#!/bin/sh\necho hi\n");
  ::chmod(script.c_str(), 0755);

  ASSERT_TRUE(open_with::launch(csv, "default", programs.search()));
  // The launched script writes on its own time, so the test waits for both lines: the program's
  // path at index 0 and the file's at index 1.
  ASSERT_TRUE(bus_wait([&] { return launched().size() == 2; }));
  EXPECT_EQ(launched()[1], csv.string());

  // No application for it, an executable script, a folder: shown, never started.
  ASSERT_TRUE(open_with::launch(unknown, "default", programs.search()));
  ASSERT_TRUE(open_with::launch(script, "default", programs.search()));
  ASSERT_TRUE(open_with::launch(folder.root / "work", "default", programs.search()));
  ASSERT_TRUE(open_with::launch(folder.root / "work", "explorer", programs.search()));
  // Read without waiting, so this also expects the request to be on record by the time launch has
  // returned.
  const auto items = file_manager.calls("ShowItems");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["uris"], nlohmann::json::array({bus_uri(unknown)}));
  EXPECT_EQ(items[1]["uris"], nlohmann::json::array({bus_uri(script)}));
  // One for the folder opened with "default" and one for "explorer": a folder is opened itself and
  // not selected in its parent.
  EXPECT_EQ(file_manager.calls("ShowFolders").size(), 2u);
  // Time for a wrongly started program to write its lines; the count must still be the 2 from the
  // CSV file.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(launched().size(), 2u);
}

// No BusService is built here, so nothing on this bus answers as a file manager and the folder's
// application has to step in.
TEST_F(OpenWithLaunchTest, WithoutAFileManagerTheFolderApplicationGetsTheFolder) {
  const fs::path csv = file("a.csv", "x\n");
  // Asked before the entries below exist, when neither program can be found.
  EXPECT_EQ(open_with::launch(csv, "explorer", programs.search()).error(), open_with::kProgramUnavailable);
  EXPECT_EQ(open_with::launch(csv, "vscode", programs.search()).error(), open_with::kProgramUnavailable);

  fs::create_directories(folder.root / "bin");
  // Two copies under different names, so the path each one logs for itself tells which of them
  // ran.
  fs::copy_file(folder.root / "record.sh", folder.root / "bin" / "files");
  fs::copy_file(folder.root / "record.sh", folder.root / "bin" / "code");
  programs.desktop_entry("files.desktop", "files %U");
  // The entry's own "--unity-launch" isn't among the expected lines: the editor is given just the
  // path.
  programs.desktop_entry("code.desktop", "code --unity-launch %F");
  programs.default_for("inode/directory", "files.desktop");
  ASSERT_TRUE(open_with::launch(csv, "explorer", programs.search()));
  ASSERT_TRUE(open_with::launch(csv, "vscode", programs.search()));
  // Two launches of two lines each, the program and its one argument.
  ASSERT_TRUE(bus_wait([&] { return launched().size() == 4; }));
  auto lines = launched();
  // The folder application gets the parent folder, as it can't be asked to select a file, while
  // the editor gets the file itself.
  std::vector<std::string> expected{csv.string(), csv.parent_path().string(), (folder.root / "bin" / "code").string(),
                                    (folder.root / "bin" / "files").string()};
  // The two programs run side by side and may log in either order, so both lists are sorted before
  // they are compared.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// "default" with nothing on the machine to open the path (no application for
// its type, no file manager on the bus, no application for folders): the
// answer says so, where a configured program that has gone names the setting.
TEST_F(OpenWithLaunchTest, DefaultWithNothingToOpenThePathSaysSo) {
  const fs::path notes = file("notes.kestrova-unknown", std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(open_with::launch(notes, "default", programs.search()).error(), open_with::kNoApplicationForFile);
  // A folder has an error of its own, apart from the one for files.
  EXPECT_EQ(open_with::launch(folder.root / "work", "default", programs.search()).error(), open_with::kNoApplicationForFolder);
  // The same file with "explorer" named as the program: now it is the chosen program that can't be
  // found.
  EXPECT_EQ(open_with::launch(notes, "explorer", programs.search()).error(), open_with::kProgramUnavailable);
}

// Where the user meets it: a pasted text of a sent message opened with
// `input_open` (always the system's default application).
TEST(OpenWithCommand, AStagedTextOrAWebLinkWithNothingToOpenItSaysThatNoApplicationOpensIt) {
  SignedInDesktop signed_in;
  InputPrograms programs{signed_in.folder};
  programs.variables["DBUS_SESSION_BUS_ADDRESS"] = bus_address();
  // The search is handed to the application before it starts, so that the commands look for
  // programs among the fixture's and not among those installed on the machine.
  signed_in.start([&](window::AppHandle& app) { app.manage(std::make_shared<open_with::ProgramSearch>(programs.search())); });
  auto staged = signed_in.call("input_stage", {{"draft", kInputDraft}, {"name", "粘贴的文本"}, {"kind", "text"},
                                               {"encoded", base::base64_encode("动量因子在样本外的表现\n")}});
  ASSERT_TRUE(staged.ok) << staged.value;
  // Opens by the id that staging returned; if the answer had no id, the empty string would be sent
  // instead.
  auto opened = signed_in.call("input_open", {{"id", staged.value.value("id", "")}});
  EXPECT_FALSE(opened.ok);
  EXPECT_EQ(opened.value, "没有可以打开此文件的应用");
  // A web link with no browser on the machine: nothing the user chose has gone either.
  auto browsed = signed_in.call("link_open_web", {{"url", "https://example.com/report"}});
  EXPECT_FALSE(browsed.ok);
  EXPECT_EQ(browsed.value, "没有可以打开此链接的应用");
}

// --- Notifications -------------------------------------------------------

constexpr std::int64_t kNow = 1800000000000;
// The thread that start() inserts and that row() uses unless told otherwise. A run refers to its
// thread, so start() has to come before row().
constexpr std::string_view kThread = "thread-1";

// The usual order in a test is the notification server, start(), settings(), visible(), row() and
// then pass(). Without a visibility report a row stays pending, and nothing is delivered until the
// test runs a pass.
class NotificationServiceTest : public ::testing::Test {
 protected:
  // A sound player that plays nothing and logs its arguments, so a sound can be counted as a line.
  void SetUp() override {
    fs::create_directories(signed_in.folder.root / "bin");
    input_executable(signed_in.folder.root / "bin" / "paplay",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" >> " + (signed_in.folder.root / "sounds.log").string() + "\n");
  }

  // With block_assets, a plain file takes the place of the assets folder, so the assets can't be
  // written and the registration fails.
  void start(bool block_assets = false) {
    if (block_assets) shell_write(signed_in.folder.root / "app-data" / toasts::kAssetsFolder, "a file in the way");
    environment.registry = registry;
    environment.applications = signed_in.folder.root / "applications";
    environment.executable = "/opt/kestrova/kestrova-desktop";
    // The lookup knows PATH and nothing else, and PATH holds just the fixture's folder, so the
    // recording player is the one found. The folder is captured by value because the function
    // outlives this call.
    environment.variable = [bin = (signed_in.folder.root / "bin").string()](std::string_view name) -> std::optional<std::string> {
      if (name == "PATH") return bin;
      return std::nullopt;
    };
    signed_in.start(
        [this](window::AppHandle& app) {
          app.manage(std::make_shared<toasts::ToastEnvironment>(environment));
          notifications::NotificationTimings timings;
          timings.interval = std::chrono::hours(1);  // passes run when the test asks
          // A fixed time makes the age of a row exact to the millisecond; with the real clock, the
          // limits tested below would drift.
          timings.clock = [] { return kNow; };
          app.manage(std::make_shared<notifications::NotificationTimings>(timings));
        },
        true);
    // The service that the started application itself uses, so what a test does through it and
    // what the commands report concern the same state.
    service = signed_in.desktop.shell().state<notifications::Notifications>();
    ASSERT_TRUE(service);
    // The title given here is the one the toasts are expected to show as their summary.
    signed_in.runtime().with_store([](core::Store& store) {
      (void)store.connection().execute(
          "INSERT INTO threads(id,workspace_id,title,created_at,updated_at,title_state) "
          "VALUES(?1,'workspace-default','行情回测',1,1,'manual')",
          kThread);
    });
  }

  // A finished run of the thread with one pending turn notification.
  std::string row(std::int64_t created_at, std::string_view thread = kThread) {
    // Fresh ids for each call, so a test can add several rows without a clash.
    const std::string run = base::new_uuid_v4();
    const std::string id = base::new_uuid_v4();
    signed_in.runtime().with_store([&](core::Store& store) {
      auto& db = store.connection();
      // The first parameter is used twice: the run's id also serves as its client request id,
      // which keeps that one distinct too.
      EXPECT_TRUE(db.execute("INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,created_at,content_schema) "
                             "VALUES(?1,?2,?1,'succeeded',?3,'问题',1000,1)",
                             run, thread,
                             std::string_view(R"({"model":"m1","provider":"p1","base_url":"http://127.0.0.1:9","reasoning_effort":"medium","version":"v1"})")));
      // Inserted after the run it points to. No delivery state is given, so the row starts with
      // the table's own default, which reads as "pending".
      EXPECT_TRUE(db.execute("INSERT INTO desktop_notifications(id,kind,run_id,source,created_at) VALUES(?1,'turn',?2,'finished',?3)",
                             id, run, created_at));
    });
    // The id of the notification, not of the run: it is what delivery() looks up.
    return id;
  }
  // A row that can't be read gives "?", which matches no expected state, so the comparison fails
  // and shows it.
  std::string delivery(const std::string& id) {
    return signed_in.runtime().with_store([&](core::Store& store) {
      auto row = store.connection().query_row("SELECT delivery FROM desktop_notifications WHERE id=?1",
                                              [](const core::Row& r) { return r.text(0); }, id);
      return row ? *row : std::string("?");
    });
  }
  // Loads the current settings and changes two fields, so the rest is written back as it was.
  void settings(core::NotificationMode mode, core::NotificationSound sound = core::NotificationSound::none) {
    auto current = runtime::general_settings::load(signed_in.runtime());
    ASSERT_TRUE(current);
    current->turn_notifications = mode;
    current->notification_sound = sound;
    // Written without a revision: a revision wakes the background pass, which
    // could then take a row of the next case with this case's focus.
    auto& runtime = signed_in.runtime();
    // The settings are kept in one of two places. With a device root they go to the device's
    // settings, otherwise to the store.
    if (runtime.config().device_root) {
      ASSERT_TRUE(runtime::general_settings::write_device_settings(runtime, *current));
    } else {
      auto saved = runtime.with_store([&](core::Store& store) { return core::general_settings::save(store, *current); });
      ASSERT_TRUE(saved);
    }
  }
  // Reports the threads on screen. An empty list is a report as well and is enough to let delivery
  // begin.
  void visible(std::vector<std::string> threads) {
    auto answer = signed_in.call("notification_visibility", {{"visible", threads}});
    ASSERT_TRUE(answer.ok) << answer.value;
  }
  // Runs one delivery on the test's own thread, so its results can be checked as soon as it
  // returns.
  void pass() {
    auto passed = notifications::deliver(*service, signed_in.desktop.shell(), signed_in.runtime());
    ASSERT_TRUE(passed) << passed.error();
  }
  std::vector<std::string> sounds() {
    std::vector<std::string> lines;
    std::istringstream in(bus_read(signed_in.folder.root / "sounds.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  SignedInDesktop signed_in;
  // Its path comes from signed_in, which must therefore be declared above it.
  std::shared_ptr<platform::RegistryStore> registry =
      std::make_shared<platform::RegistryStore>(signed_in.folder.root / "registry");
  toasts::ToastEnvironment environment;
  std::shared_ptr<notifications::Notifications> service;
};

TEST_F(NotificationServiceTest, FreshRowsAreShownAndOldOnesExpire) {
  BusService server("notifications", signed_in.folder.root / "server.log");
  start();
  settings(core::NotificationMode::always);
  const std::string pending_before_report = row(kNow);
  pass();
  // The row is fresh and the mode is always, yet it waits: until the page has reported what is
  // visible, no decision is made.
  EXPECT_EQ(delivery(pending_before_report), "pending");  // no report yet
  visible({});
  // The limit is 300000 ms, five minutes. A row of exactly that age is still shown, and one a
  // millisecond older expires. A time ahead of the clock counts as fresh.
  const std::string at_limit = row(kNow - 300000);
  const std::string past_limit = row(kNow - 300001);
  const std::string future = row(kNow + 60000);
  pass();
  // The row that waited isn't lost; the first pass after the report sends it.
  EXPECT_EQ(delivery(pending_before_report), "submitted");
  EXPECT_EQ(delivery(at_limit), "submitted");
  EXPECT_EQ(delivery(past_limit), "expired");
  EXPECT_EQ(delivery(future), "submitted");
  // Three of the four rows reach the server, since the expired one is never sent.
  const auto notified = server.calls("Notify");
  ASSERT_EQ(notified.size(), 3u);
  EXPECT_EQ(notified[0]["summary"], "行情回测");
  EXPECT_EQ(notified[0]["hints"]["desktop-entry"], signed_in.desktop.shell().identifier());
  // Asks the server to stay silent, as the application plays its sounds through its own player.
  EXPECT_EQ(notified[0]["hints"]["suppress-sound"], true);
  // One action, written as a pair of its key and the label shown for it.
  EXPECT_EQ(notified[0]["actions"], nlohmann::json::array({"default", "打开"}));
  EXPECT_EQ(service->toasts()->shown_ids().size(), 3u);
  auto status = signed_in.call("notification_status");
  EXPECT_EQ(status.value["error"], nullptr);
  EXPECT_EQ(status.value["app_id"], signed_in.desktop.shell().identifier());

  // The conversation archived, its shown toasts are withdrawn and expired.
  signed_in.runtime().with_store([&](core::Store& store) {
    EXPECT_TRUE(store.connection().execute("UPDATE threads SET archived=1 WHERE id=?1", kThread));
  });
  // This pass has no new rows. It goes back over the toasts already shown and finds that their
  // thread is archived.
  pass();
  EXPECT_EQ(server.calls("CloseNotification").size(), 3u);
  // Even a submitted row changes state again: withdrawing its toast turns it into "expired".
  EXPECT_EQ(delivery(at_limit), "expired");
  EXPECT_TRUE(service->toasts()->shown_ids().empty());
}

TEST_F(NotificationServiceTest, TheModeTheWatchedThreadAndTheFocusDecide) {
  BusService server("notifications", signed_in.folder.root / "server.log");
  start();
  // With "away" a row is suppressed when the thread is on screen and the window has the focus. The
  // two rows after that case take away one condition each, and the toast is then submitted.
  const struct {
    core::NotificationMode mode;
    bool listed, focused;
    std::string_view outcome;
  } cases[] = {
      {core::NotificationMode::never, false, false, "suppressed"},
      {core::NotificationMode::away, true, true, "suppressed"},
      {core::NotificationMode::away, true, false, "submitted"},
      {core::NotificationMode::away, false, true, "submitted"},
      {core::NotificationMode::always, true, true, "submitted"},
  };
  for (const auto& c : cases) {
    settings(c.mode);
    // Where the thread is listed it shares the report with another, so it must be found among
    // several.
    visible(c.listed ? std::vector<std::string>{std::string(kThread), "thread-other"} : std::vector<std::string>{});
    signed_in.desktop.shell().set_focus("main", c.focused);
    // Added after the mode, the report and the focus are set, so that the row is judged by this
    // case's state.
    const std::string id = row(kNow);
    pass();
    EXPECT_EQ(delivery(id), c.outcome) << static_cast<int>(c.mode) << c.listed << c.focused;
  }
  // Three threads are refused, whereas the reports of two in the loop above were accepted.
  EXPECT_EQ(signed_in.call("notification_visibility", {{"visible", {"a", "b", "c"}}}).value, notifications::kVisibleInvalid);
}

TEST_F(NotificationServiceTest, TwoToastsWithinTwoSecondsPlayOneSound) {
  BusService server("notifications", signed_in.folder.root / "server.log");
  start();
  settings(core::NotificationMode::always, core::NotificationSound::range);
  visible({});
  // Both rows go out in the same pass, so their toasts come well within the two seconds in which a
  // second sound is held back.
  row(kNow);
  row(kNow);
  pass();
  ASSERT_TRUE(bus_wait([&] { return sounds().size() == 1; }));
  // Leaves time for a second, unwanted sound to reach the log before the exact comparison.
  std::this_thread::sleep_for(200ms);
  // The player gets a single argument, the path of the sound file written into the assets folder.
  EXPECT_EQ(sounds(), (std::vector<std::string>{(signed_in.folder.root / "app-data" / toasts::kAssetsFolder / "range.wav").string()}));
  EXPECT_EQ(bus_read(signed_in.folder.root / "app-data" / toasts::kAssetsFolder / "range.wav").size(), 234284u);

  // The registry turns this application's sounds off; the toast still shows.
  ASSERT_TRUE(registry->set_value(std::string(toasts::kSoundSettingsKey) + "\\" + signed_in.desktop.shell().identifier(),
                                  "SoundFile", platform::RegistryValue::dword(0)));
  // The answer is a result that holds a flag: this line checks that the registry could be read,
  // the next one that the flag is off.
  ASSERT_TRUE(service->toasts()->sound_allowed());
  EXPECT_FALSE(*service->toasts()->sound_allowed());
  // The preview plays at once, whatever the settings say.
  ASSERT_TRUE(signed_in.call("notification_preview", {{"sound", "missed"}}).ok);
  // The log grows from one line to two, so the preview did play although the registry now turns
  // sounds off.
  ASSERT_TRUE(bus_wait([&] { return sounds().size() == 2; }));
  EXPECT_TRUE(signed_in.call("notification_preview", {{"sound", "none"}}).ok);
}

TEST_F(NotificationServiceTest, AClickOnAToastIsQueuedOnceAndTaken) {
  BusService server("notifications", signed_in.folder.root / "server.log");
  start();
  settings(core::NotificationMode::always);
  visible({});
  // The click is resolved from the toast back to this row's run, and from there to the thread and
  // workspace expected below.
  const std::string id = row(kNow);
  pass();
  const auto notified = server.calls("Notify");
  ASSERT_EQ(notified.size(), 1u);
  platform::SpawnOptions click;
  // The fixture server has a control method that makes it emit the signal of a click, so no
  // desktop is needed to press the toast.
  click.program = "gdbus";
  click.args = {"call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                "/org/freedesktop/Notifications", "--method", "org.kestrova.FixtureControl.Invoke",
                std::to_string(notified[0]["id"].get<int>()), "default", "2"};
  // Two clicks in a row: the second, within 2 s of the first, is dropped.
  auto clicked = platform::spawn_process(click);
  ASSERT_TRUE(clicked);
  // Waits for gdbus to end and checks its exit status, so a failed call isn't mistaken for a click
  // that was ignored.
  ASSERT_TRUE(clicked->process.wait()->success());
  const auto activated = [&] {
    std::size_t count = 0;
    for (const auto& event : signed_in.desktop.shell().events()) count += event.name == "notification-activated";
    return count;
  };
  ASSERT_TRUE(bus_wait([&] { return activated() == 1; }));
  // The first event is already in; the pause gives a second one the time to show up if it weren't
  // dropped.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(activated(), 1u);
  auto taken = signed_in.call("notification_take_activation");
  ASSERT_TRUE(taken.ok) << taken.value;
  // The question is null because the row is a turn notification, made for a finished run.
  EXPECT_EQ(taken.value, (nlohmann::json{{"thread", kThread}, {"workspace", "workspace-default"}, {"question", nullptr}}));
  // Checked on the raw text, since nlohmann::json sorts the keys of an object and the comparison
  // above can't see their order.
  EXPECT_TRUE(taken.text.find("{\"thread\":") == 0 && taken.text.find("\"workspace\":") < taken.text.find("\"question\":"))
      << "the keys in the order the page reads them: " << taken.text;
  // Taking an activation removes it, so the next call finds nothing and answers null.
  EXPECT_EQ(signed_in.call("notification_take_activation").value, nullptr);
  (void)id;
}

// No notification server is needed: the activations are handed straight to the handler.
TEST_F(NotificationServiceTest, ActivationsKeepTheLastEight) {
  start();
  auto& app = signed_in.desktop.shell();
  std::vector<std::string> ids;
  // One more than the queue holds, so that the oldest has to give way.
  for (int i = 0; i < 9; ++i) ids.push_back(base::new_uuid_v4());
  for (const auto& id : ids) notifications::handle_activation(*service, app, id);
  // Neither of these two calls may add an entry: the first id isn't a UUID, and the second repeats
  // the one just handled.
  notifications::handle_activation(*service, app, "not-a-uuid");
  notifications::handle_activation(*service, app, ids.back());
  std::vector<std::string> queued;
  while (auto next = service->take_activation()) queued.push_back(*next);
  // Ids 2 to 9 in the order they came. The first was pushed out, and neither extra call took a
  // place.
  EXPECT_EQ(queued, std::vector<std::string>(ids.begin() + 1, ids.end()));
  // A launch argument is an activation too.
  const std::string launched = base::new_uuid_v4();
  notifications::handle_launch_arguments(app, {"kestrova-desktop", "--notification-activation", launched});
  // The queue was emptied by the loop above, so this entry can only come from the launch
  // arguments.
  EXPECT_EQ(service->take_activation(), launched);
}

TEST_F(NotificationServiceTest, AFailedRegistrationFailsEveryFreshRow) {
  // The blocked assets folder makes the registration fail, so there is nothing to show toasts
  // with.
  start(true);
  settings(core::NotificationMode::always);
  visible({});
  const std::string fresh = row(kNow);
  // Older than the limit of 300000 ms, so it expires even here: age is settled apart from the
  // failed registration.
  const std::string old = row(kNow - 400000);
  pass();
  EXPECT_EQ(delivery(fresh), "failed");
  EXPECT_EQ(delivery(old), "expired");
  auto status = signed_in.call("notification_status");
  ASSERT_TRUE(status.ok);
  EXPECT_TRUE(status.value["error"].is_string());
  // No identifier is reported when the registration didn't succeed.
  EXPECT_EQ(status.value["app_id"], nullptr);
  // The preview answers with the same text as the status, even for the sound "none".
  EXPECT_EQ(signed_in.call("notification_preview", {{"sound", "none"}}).value, status.value["error"]);
}

// No notification server on the session bus: a fresh row fails with the system's text, which
// names no Windows, and the status reports it.
TEST_F(NotificationServiceTest, WithoutANotificationServerAFreshRowFailsWithTheSystemsText) {
  // The assets can be written this time, so the registration isn't what fails; showing the toast
  // is.
  start();
  settings(core::NotificationMode::always);
  visible({});
  const std::string fresh = row(kNow);
  pass();
  EXPECT_EQ(delivery(fresh), "failed");
  // The reason is stored with the row, so it is read from there and compared with the status
  // further down.
  const std::string error = signed_in.runtime().with_store([&](core::Store& store) {
    auto text = store.connection().query_row("SELECT error FROM desktop_notifications WHERE id=?1",
                                             [](const core::Row& r) { return r.text(0); }, fresh);
    return text ? *text : std::string();
  });
  // The text must be longer than the fixed opening, which shows that the system's own message
  // follows it.
  EXPECT_TRUE(error.starts_with(toasts::kShowFailed) && error.size() > toasts::kShowFailed.size()) << error;
  EXPECT_EQ(error.find("Windows"), std::string::npos) << error;
  EXPECT_EQ(signed_in.call("notification_status").value["error"], error);
}

// Runs the same registration for an ordinary identifier and for one with ".fixture-" in it. Both
// must create their entries, and shutdown may remove them for the second alone.
TEST(ToastRegistration, AFixtureIdentityLeavesNothingBehind) {
  HostFolder folder;
  for (const std::string app_id : {"app.kestrova.desktop", "app.kestrova.desktop.fixture-0123456789abcdef"}) {
    toasts::ToastEnvironment environment;
    // A registry for each identifier, so the keys left by the first can't be taken for the
    // second's.
    environment.registry = std::make_shared<platform::RegistryStore>(folder.root / ("registry-" + app_id));
    environment.applications = folder.root / "applications";
    environment.executable = "/opt/kestrova/kestrova-desktop";
    auto registered = toasts::register_app_id(app_id, folder.root / "data", environment);
    ASSERT_TRUE(registered) << registered.error();
    // A callback that does nothing is enough, as no click is made here.
    ASSERT_TRUE((*registered)->attach([](const std::string&) {}));
    const std::string clsid = toasts::activator_clsid(app_id);
    const std::string app_key = "Software\\Classes\\AppUserModelId\\" + app_id;
    // The application's key points to the CLSID, and the CLSID's key holds the command line that
    // starts the program, with the identifier in quotes.
    EXPECT_EQ(*environment.registry->value(app_key, "CustomActivator"), platform::RegistryValue::text(clsid));
    EXPECT_EQ(*environment.registry->value("Software\\Classes\\CLSID\\" + clsid + "\\LocalServer32", ""),
              platform::RegistryValue::text("\"/opt/kestrova/kestrova-desktop\" --notification-com --notification-instance \"" +
                                            app_id + "\""));
    const fs::path shortcut = folder.root / "applications" / (app_id + ".desktop");
    // Checked before the shutdown; otherwise its absence afterwards would prove nothing.
    EXPECT_TRUE(fs::exists(shortcut));
    (*registered)->shutdown();
    const bool fixture = app_id.find(".fixture-") != std::string::npos;
    // Read as "still there unless it is a fixture": the ordinary identifier keeps its keys and
    // shortcut after shutdown, so a later click can still start the program.
    EXPECT_EQ(environment.registry->has_key(app_key), !fixture) << app_id;
    EXPECT_EQ(environment.registry->has_key("Software\\Classes\\CLSID\\" + clsid + "\\LocalServer32"), !fixture) << app_id;
    EXPECT_EQ(fs::exists(shortcut), !fixture) << app_id;
  }
  // The identifier's CLSID: the first 16 bytes of its SHA-256, in order.
  EXPECT_EQ(toasts::activator_clsid("abc"), "{BA7816BF-8F01-CFEA-4141-40DE5DAE2223}");
  // The short form is the first 8 bytes of the same hash as 16 lower-case digits, without braces
  // or dashes.
  EXPECT_EQ(toasts::short_hash("abc"), "ba7816bf8f01cfea");
  // Assets already in place are left alone; a changed one is rewritten.
  const fs::path icon = folder.root / "data" / toasts::kAssetsFolder / "icon.png";
  // The icon is there already because the registrations above wrote their assets into the same
  // data folder.
  const auto written = fs::last_write_time(icon);
  ASSERT_TRUE(toasts::write_assets(folder.root / "data"));
  // An unchanged time shows that the file wasn't written again, which its content alone couldn't
  // tell.
  EXPECT_EQ(fs::last_write_time(icon), written);
  // The temporary stream closes at the end of this statement, so the single byte is on disk before
  // the assets are checked again.
  std::ofstream(icon, std::ios::binary) << "x";
  ASSERT_TRUE(toasts::write_assets(folder.root / "data"));
  EXPECT_EQ(bus_read(icon), toasts::icon_png());
}

}  // namespace
}  // namespace kestrova::desktop::input::testing
