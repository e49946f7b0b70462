// Moving the market-data store between real folders: a store of three
// objects, two manifests and its index at the default location, the move
// record in the config folder, and a double of the copy's file work that can
// fail any sub-step or change the old store on the way.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <optional>

#include "kestrova/core/storage/market_location.hpp"
#include "kestrova/core/storage/storage_identity.hpp"
#include "kestrova/runtime/market/data_index.hpp"
#include "kestrova/runtime/market/data_local.hpp"
#include "kestrova/runtime/market/data_move.hpp"
#include "kestrova/runtime/market/data_store.hpp"
#include "data_fixture_testing.hpp"

namespace kestrova::runtime::data_move {
namespace {

using namespace market_testing;
namespace storage_paths = core::storage_paths;

// Three distinct objects in two datasets. With one manifest and the index they make the five files
// that the copy counts in these tests are based on. Each of these texts is 8 bytes long, which
// lets a test swap the content without changing the size.
const std::vector<DatasetObjects> kObjects = {
    {std::string(data_index::kDailyBarsDataset), {"bars one", "bars two"}, DataRange{"2024-01-02", "2024-03-29"}},
    {"raw/market/calendar", {"calendar"}}};

// The text expected when a file step's error code reaches the caller, built the same way for any
// standard error condition.
std::string system_text(std::errc error) { return core::describe_error(std::make_error_code(error)); }

// Sets the digest and the size and leaves the other fields at their defaults.
DataFile entry_of(std::string sha256, std::uint64_t size) {
  DataFile file;
  file.sha256 = std::move(sha256);
  file.size_bytes = size;
  return file;
}

// The real file work, counted, with a failure or a hook where a test wants one.
class ScriptedFiles final : public MoveFiles {
 public:
  // The values serve as indexes into calls_, so a further step needs a larger array as well.
  enum class Step { create_folders, copy, flush, rename };

  // While this is empty no step fails. Once it is set, a single call fails, and later calls of the
  // same step go through to the real file work again.
  std::optional<Step> fail_step;
  int fail_at = 0;  // the failing call of that step, counted from 0
  // When set, this replaces the real disk's free space, so a test can sit exactly on the limit.
  std::optional<std::uint64_t> free;
  std::function<void(const fs::path& source)> before_copy;
  std::function<void(const fs::path& destination)> after_rename;
  std::vector<std::string> copied;  // the copied sources' file names

  std::error_code create_folders(const fs::path& folder) override {
    // The fault is decided before the real work, so a failing call leaves the disk as it was. The
    // other steps follow the same order.
    if (auto ec = fault(Step::create_folders)) return ec;
    return real_files().create_folders(folder);
  }
  std::error_code copy(const fs::path& source, platform::File& target) override {
    // The hook runs ahead of the fault and of the real copy, so whatever it does to the source is
    // what the copy then reads.
    if (before_copy) before_copy(source);
    if (auto ec = fault(Step::copy)) return ec;
    // A call stopped by the scripted fault is not listed, so the size of this list is the number
    // of copies actually started.
    copied.push_back(source.filename().string());
    return real_files().copy(source, target);
  }
  std::error_code flush(platform::File& file) override {
    if (auto ec = fault(Step::flush)) return ec;
    return real_files().flush(file);
  }
  std::error_code rename(const fs::path& from, const fs::path& to) override {
    if (auto ec = fault(Step::rename)) return ec;
    auto ec = real_files().rename(from, to);
    // The hook runs after a rename that succeeded, when the file already stands under its final
    // name.
    if (!ec && after_rename) after_rename(to);
    return ec;
  }
  TextResult<std::uint64_t> free_space(const fs::path& folder) override {
    if (free) return *free;
    return real_files().free_space(folder);
  }

 private:
  std::error_code fault(Step step) {
    // The count goes up on each call, whether or not it fails. With fail_at 2, calls 0 and 1 pass,
    // call 2 returns an I/O error and call 3 passes again. Counts last as long as the object,
    // which is why a retry uses a new one.
    const int call = calls_[static_cast<int>(step)]++;
    if (fail_step == step && call == fail_at) return std::make_error_code(std::errc::io_error);
    return {};
  }
  int calls_[4] = {};
};

class DataMoveTest : public ::testing::Test {
 protected:
  DataMoveTest() {
    fs::create_directories(app());
    fs::create_directories(program());
    // Opening claims and records the default folder, so it has to precede the objects and the
    // activation that go into it.
    service_ = ok(data_local::open_service(app(), unconfigured_client()));
    put_objects(old_root(), kObjects);
    service_->with_state([&](DataServiceStatus& status) {
      ok(data_store::activate(old_root(), service_->selection_key(), status, make_plan(kObjects)));
    });
    // Taken last, when the manifest and the index exist too. Tests compare later maps with this
    // one to show that names, sizes and digests all survived.
    files_ = ok(data_index::file_map(old_root()));
  }

  fs::path app() const { return dir_.path() / "app"; }
  fs::path program() const { return dir_.path() / "program"; }
  fs::path old_root() const { return app() / "market-data"; }
  // Lies outside the application root and does not exist until a claim or a move makes it.
  fs::path target() const { return dir_.path() / "disk" / "market"; }
  fs::path record() const { return app() / "config" / std::string(kMoveRecordFile); }
  // Read from the config folder on each call, so it shows what a restart would find and not what
  // the service holds in memory.
  core::MarketLocation recorded() const { return ok(storage_paths::read_market_location(app(), kInstance)); }
  fs::path recorded_path() const { return recorded().path; }

  TextResult<> move(const fs::path& to, MoveFiles& files = real_files()) {
    return move_location(*service_, to, program(), files);
  }

  // A move that stopped right after its switch: the record written, every
  // file copied to the target and the target recorded; the old copy whole.
  Move switched_move() {
    // Claiming the target gives it an identity, which the record keeps next to the old one. Both
    // are needed later to tell whether a folder at either path is still the same store.
    Move move{.schema_version = 1,
              .from = recorded(),
              .to = ok(storage_paths::claim_market_location(app(), target(), kInstance)),
              .files = files_};
    // The record is on disk before the first copy, and the target is registered after the last.
    // Stopping here leaves the clean-up of the old folder as the one thing still to do.
    ok(write_move_record(record(), move));
    ok(copy_files(move));
    ok(storage_paths::register_market_root(move.to, app(), kInstance));
    return move;
  }

  // The store at `at` is intact, still recorded and in use.
  void expect_location_kept(const fs::path& at) {
    // Three separate checks: the config still points here, the content of the files is unchanged,
    // and the index finds its plan complete.
    EXPECT_EQ(recorded_path(), at);
    EXPECT_EQ(ok(data_index::file_map(at)), files_);
    EXPECT_TRUE(ok(data_index::check_local(at, service_->selection_key())).initial_ready);
  }
  void expect_old_location_kept() { expect_location_kept(old_root()); }

  TempDir dir_;
  std::shared_ptr<DataService> service_;
  data_index::FileMap files_;
};

TEST_F(DataMoveTest, AMoveCopiesVerifiesSwitchesAndRemovesOnlyTheListedOldFiles) {
  ASSERT_EQ(files_.size(), 5u) << "three objects, the selection's manifest, the index";
  // The record is gone once the move succeeds, so its text has to be caught while the move is
  // still running.
  std::string seen_record;
  ScriptedFiles files;
  files.after_rename = [&](const fs::path&) {
    if (seen_record.empty()) seen_record = read_file(record());
    EXPECT_EQ(service_->state().phase, DataServicePhase::moving);
    EXPECT_TRUE(service_->state().running);
  };
  ok(move(target(), files));

  EXPECT_EQ(recorded_path(), target());
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(ok(data_index::file_map(target())), files_);
  EXPECT_EQ(files.copied.size(), 5u);
  EXPECT_TRUE(temporaries_below(target()).empty());
  // Only the listed files went; the folders and the identity stay behind.
  for (const auto& [name, file] : files_) EXPECT_FALSE(fs::exists(old_root() / name)) << name;
  // storage.json is not in the file map, and so it is not among the files to remove.
  EXPECT_TRUE(fs::exists(old_root() / "storage.json"));
  EXPECT_TRUE(fs::is_directory(old_root() / "objects"));
  const DataServiceStatus status = service_->state();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.phase, DataServicePhase::ready);
  EXPECT_EQ(status.location, target());
  EXPECT_FALSE(status.error.has_value());
  EXPECT_TRUE(service_->check_ready());

  // The record as it was written: indented, in field order, no line end.
  const Move written = ok(read_record_text(seen_record));
  EXPECT_EQ(written.files, files_);
  EXPECT_EQ(fs::path(written.from.path), old_root());
  EXPECT_EQ(fs::path(written.to.path), target());
  EXPECT_TRUE(seen_record.starts_with("{\n  \"schema_version\": 1,\n  \"from\": {\n    \"schema_version\": 1,"));
  EXPECT_EQ(seen_record.back(), '}');
  // Parsing the record and writing it again gives the same bytes, so nothing in the text is lost
  // or reordered on the way.
  EXPECT_EQ(ok(record_text(written)), seen_record);
}

TEST_F(DataMoveTest, AFailedCopyStepKeepsTheOldLocationAndARetryCopiesOnlyTheRest) {
  using Step = ScriptedFiles::Step;
  struct Case {
    const char* what;
    Step step;
    int at;  // the third file's call: two folders come before the files' parents
    std::string text;
  };
  // Each case stops at the third file. The first two create_folders calls, 0 and 1, are for the
  // two folders, so 2, 3 and 4 belong to files one, two and three; the other steps run once per
  // file, which makes index 2 the third. A copy failure has a fixed text, while a rename failure
  // puts a prefix before the system's text.
  const std::vector<Case> cases = {
      {"create folders", Step::create_folders, 4, system_text(std::errc::io_error)},
      {"copy", Step::copy, 2, std::string(kCopyFailed)},
      {"flush", Step::flush, 2, system_text(std::errc::io_error)},
      {"rename", Step::rename, 2, std::string(kPersistFailed) + system_text(std::errc::io_error)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case moves on from where the last one left the store.
    const fs::path from = recorded_path();
    // The targets are siblings below one folder, so none lies inside another and the nesting rule
    // does not get in the way.
    const fs::path to = target() / c.what;
    ScriptedFiles failing;
    failing.fail_step = c.step;
    failing.fail_at = c.at;
    EXPECT_EQ(move(to, failing).error(), c.text);
    expect_location_kept(from);
    // The record outlives the failure, and it is what lets the retry below continue instead of
    // starting over.
    EXPECT_TRUE(fs::exists(record()));
    EXPECT_TRUE(temporaries_below(to).empty());
    EXPECT_EQ(service_->state().error, c.text);
    EXPECT_EQ(service_->state().phase, DataServicePhase::ready);
    EXPECT_EQ(resume_pending_move(*service_).error(), std::string(kMoveUnfinished) + to.string());

    ScriptedFiles retry;
    ok(move(to, retry));
    // Five files less the two already in place leaves three to copy.
    EXPECT_EQ(retry.copied.size(), 3u) << "the first two files verified at the target";
    EXPECT_EQ(recorded_path(), to);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(ok(data_index::file_map(to)), files_);
    EXPECT_FALSE(fs::exists(from / "index.json"));
  }
}

TEST_F(DataMoveTest, AChangedSourceOrAStoreChangedDuringTheCopyKeepsTheOldLocation) {
  // A source changed before its turn: same size, other bytes.
  {
    ScriptedFiles files;
    const fs::path last = object_file(old_root(), "calendar");
    std::string kept;
    files.before_copy = [&](const fs::path&) {
      // A non-empty kept marks that the change has been made, so it happens once, before the first
      // copy.
      if (!kept.empty()) return;
      kept = read_file(last);
      // The same 8 bytes in length, so the change shows in the digest and not in the size.
      write_file(last, "CALENDAR");
    };
    EXPECT_EQ(move(target(), files).error(), kSourceChanged);
    EXPECT_EQ(recorded_path(), old_root());
    EXPECT_TRUE(fs::exists(record()));
    // With the content back, the next block can go on from the pending record that this failure
    // left.
    write_file(last, kept);
  }
  // The old index rewritten after it was copied: every object still
  // verifies, but the store is no longer the one listed.
  {
    ScriptedFiles files;
    bool changed = false;
    files.after_rename = [&](const fs::path&) {
      if (changed) return;
      changed = true;
      // The extra line end leaves valid JSON with another size and digest. The move must therefore
      // notice a changed store, not a broken index.
      write_file(old_root() / "index.json", read_file(old_root() / "index.json") + "\n");
    };
    EXPECT_EQ(move(target(), files).error(), kStoreChanged);
    EXPECT_EQ(recorded_path(), old_root());
    EXPECT_TRUE(fs::exists(record()));
    EXPECT_EQ(service_->state().error, std::string(kStoreChanged));
  }
}

TEST_F(DataMoveTest, AnOldFileChangedAfterTheSwitchStopsTheCleanUpUntilItMatchesAgain) {
  const Move pending = switched_move();
  const fs::path changed = object_file(old_root(), "bars two");
  const std::string kept = read_file(changed);
  // Again 8 bytes, like "bars two", so a check of sizes alone would let the file be deleted.
  write_file(changed, "bars 2!!");

  const std::string prefixed = std::string(kCleanupPending) + std::string(kOldFileChanged);
  // The switch already happened, so the error from move carries a prefix saying that only the
  // clean-up is pending. The pending-move check further down returns the bare reason.
  EXPECT_EQ(move(target()).error(), prefixed);
  EXPECT_EQ(recorded_path(), target());
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_EQ(service_->state().error, prefixed);
  EXPECT_EQ(service_->state().location, target()) << "reloaded before the clean-up";
  EXPECT_EQ(resume_pending_move(*service_).error(), kOldFileChanged);
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_TRUE(fs::exists(changed));

  write_file(changed, kept);
  // Once the old file matches its entry again, the pending-move check finishes the clean-up
  // itself, without another call to move.
  ok(resume_pending_move(*service_));
  EXPECT_FALSE(fs::exists(record()));
  for (const auto& [name, file] : pending.files) EXPECT_FALSE(fs::exists(old_root() / name)) << name;
  EXPECT_EQ(ok(data_index::file_map(target())), files_);
}

TEST_F(DataMoveTest, TheSameFolderWritesNothingAndNestedFoldersAreRefused) {
  const auto before = snapshot(dir_.path());
  // Appending an empty path adds a trailing separator: another spelling of the same folder, which
  // must be recognised as such.
  for (const fs::path& same : {old_root(), old_root() / ""}) {
    SCOPED_TRACE(same.string());
    ok(move(same));
    EXPECT_EQ(snapshot(dir_.path()), before);
    EXPECT_EQ(service_->state().phase, DataServicePhase::ready);
  }

  // Outside the application root, where a store may lie anywhere but in or
  // around the current one.
  ok(move(target()));
  const auto moved = snapshot(dir_.path());
  // A refused folder is the answer alone: the status keeps the error it had.
  const std::string earlier = "行情同步失败：网络不可用";
  // Puts a recognisable error in the status, so that a refusal which overwrites or clears it would
  // show.
  service_->with_state([&](DataServiceStatus& status) { status.error = earlier; });
  // The first folder lies inside the current store, the second contains it. Both are refused
  // before anything is written.
  for (const fs::path& nested : {target() / "inner", target().parent_path()}) {
    SCOPED_TRACE(nested.string());
    EXPECT_EQ(move(nested).error(), kFoldersNested);
    EXPECT_EQ(snapshot(dir_.path()), moved);
    EXPECT_EQ(service_->state().error, earlier);
    EXPECT_FALSE(service_->state().running);
  }
}

// A folder chosen below a link (a home folder on another disk) is the folder the link leads to:
// the store goes there and that path is recorded.
TEST_F(DataMoveTest, AFolderChosenBelowALinkIsRecordedAtItsRealPath) {
  // The link needs an existing folder behind it. The market folder below is still missing at this
  // point, so the path has to be resolved through its existing part.
  fs::create_directories(dir_.path() / "disk");
  fs::create_directory_symlink(dir_.path() / "disk", dir_.path() / "home");
  ok(move(dir_.path() / "home" / "market"));
  EXPECT_EQ(recorded_path(), target());
  EXPECT_EQ(ok(data_index::file_map(target())), files_);
  EXPECT_EQ(service_->state().location, target());
  // Named again through the link, it is the same folder: nothing to do.
  const auto before = snapshot(dir_.path());
  ok(move(dir_.path() / "home" / "market"));
  EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(DataMoveTest, TheTargetMayHoldOnlyItsIdentityFiles) {
  // Each entry adds one thing beyond the identity files. An empty folder and an empty temporary
  // file are enough to count as content.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> extras = {
      {"a file", [](const fs::path& at) { write_file(at / "notes.txt", "x"); }},
      {"a folder", [](const fs::path& at) { fs::create_directories(at / "objects"); }},
      {"a leftover temporary file", [](const fs::path& at) { write_file(at / ".tmpABC123", ""); }},
  };
  for (const auto& [what, add] : extras) {
    SCOPED_TRACE(what);
    const fs::path to = target() / what;
    // The folder is claimed first, so its identity files are in place and the extra alone can
    // cause the refusal.
    ok(storage_paths::claim_market_location(app(), to, kInstance));
    add(to);
    EXPECT_EQ(move(to).error(), kTargetNotEmpty);
    EXPECT_FALSE(fs::exists(record()));
    expect_old_location_kept();
  }
  // The counterpart without an extra: a claimed folder, lock file included, is accepted as a
  // target.
  const fs::path claimed = target() / "claimed";
  ok(storage_paths::claim_market_location(app(), claimed, kInstance));
  ASSERT_TRUE(fs::exists(claimed / std::string(storage_paths::kStorageLockFile)));
  ok(move(claimed));
  EXPECT_EQ(recorded_path(), claimed);
}

TEST_F(DataMoveTest, TheTargetDiskNeedsTheFilesTheLargestAgainAndTheMargin) {
  auto sized = [](std::vector<std::uint64_t> sizes) {
    std::map<std::string, DataFile> map;
    // The size is also the key, so the sizes in one list must differ or entries would merge.
    for (std::uint64_t size : sizes) map["objects/" + std::to_string(size)] = entry_of("", size);
    return map;
  };
  EXPECT_EQ(space_needed({}), 67108864u);
  // The sum is 10 + 20 + 30 = 60, the largest file counts once more as 30, and the margin is
  // 67108864, which gives 67108954.
  EXPECT_EQ(space_needed(sized({10, 20, 30})), 60u + 30u + 67108864u);
  // The two sizes add up to the maximum less 2, which still fits. Adding the largest again would
  // wrap round to a small number, so the result stops at the maximum.
  EXPECT_EQ(space_needed(sized({std::numeric_limits<std::uint64_t>::max() - 5, 3})),
            std::numeric_limits<std::uint64_t>::max());

  const std::uint64_t needed = space_needed(files_);
  ScriptedFiles short_of_space;
  // One byte less than needed is refused, and exactly the needed amount is accepted below.
  short_of_space.free = needed - 1;
  const auto before = snapshot(dir_.path());
  EXPECT_EQ(move(target(), short_of_space).error(), kNoSpace);
  EXPECT_EQ(snapshot(dir_.path()), before) << "the target is not even claimed";

  ScriptedFiles just_enough;
  just_enough.free = needed;
  ok(move(target(), just_enough));
  EXPECT_EQ(recorded_path(), target());
}

TEST_F(DataMoveTest, APendingRecordIsCheckedBeforeAnythingIsCopied) {
  // A record that is acceptable in itself, so each case below fails for the one thing it changes.
  const Move base{.schema_version = 1,
                  .from = recorded(),
                  .to = ok(storage_paths::claim_market_location(app(), target(), kInstance)),
                  .files = {}};
  const std::string digest = digest_of("x");
  const std::string object = "objects/" + digest + ".parquet";
  struct Case {
    const char* what;
    std::map<std::string, DataFile> files;
    // Empty when the record is expected to pass.
    std::optional<std::string_view> text;
  };
  auto entry = [&](std::uint64_t size, std::string sha = "") {
    return entry_of(sha.empty() ? digest : sha, size);
  };
  std::string upper = digest;
  // toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An object of exactly 67108864 bytes passes and one byte more does not. The names must have the
  // exact lower-case form inside the known folders, so a path with ".." is refused by its name. In
  // the last case the name is fine and the digest field is at fault, which gives a different
  // error.
  const std::vector<Case> cases = {
      {"64 MiB", {{object, entry(67108864)}, {"index.json", entry(1)}}, std::nullopt},
      {"one byte more", {{object, entry(67108865)}}, kUnauthorisedFile},
      {"an upper-case name", {{"objects/" + upper + ".parquet", entry(1)}}, kUnauthorisedFile},
      {"another folder", {{"downloads/pending.json", entry(1)}}, kUnauthorisedFile},
      {"a way out", {{"objects/../" + digest + ".parquet", entry(1)}}, kUnauthorisedFile},
      {"a bad digest", {{object, entry(1, upper)}}, data_store::kBadDigest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Move pending = base;
    pending.files = c.files;
    auto checked = check_move_record(pending, *service_, target());
    if (c.text) {
      EXPECT_EQ(checked.error(), *c.text);
    } else {
      EXPECT_TRUE(checked) << checked.error();
    }
  }

  Move other = base;
  EXPECT_EQ(check_move_record(other, *service_, target() / "elsewhere").error(), kOtherMovePending);
  other.schema_version = 2;
  EXPECT_EQ(check_move_record(other, *service_, target()).error(), kOtherMovePending);
  other = base;
  // The old folder now lies inside the target, and such a pair could not be copied and then
  // cleaned up separately.
  other.from = ok(storage_paths::claim_market_location(app(), target() / "inner", kInstance));
  EXPECT_EQ(check_move_record(other, *service_, target()).error(), kRecordOverlap);

  // As files: version 2 is another pending move, an extra field a damaged record.
  Move version_two = base;
  version_two.schema_version = 2;
  ok(write_move_record(record(), version_two));
  EXPECT_EQ(move(target()).error(), kOtherMovePending);
  EXPECT_EQ(resume_pending_move(*service_).error(), kOtherMovePending);
  std::string extra = ok(record_text(base));
  // Inserts before the closing brace, the last character of the text, so the result is still
  // well-formed JSON with one field too many.
  extra.insert(extra.size() - 1, ",\n  \"note\": 1\n");
  write_file(record(), extra);
  EXPECT_EQ(move(target()).error(), kDamagedRecord);
  EXPECT_EQ(resume_pending_move(*service_).error(), kDamagedRecord);
  std::string nested_extra = ok(record_text(base));
  // A replacement of length 0 is an insertion. It lands in a nested location object, which shows
  // that unknown fields are refused below the top level too.
  nested_extra.replace(nested_extra.find("\"application_id\""), 0, "\"note\": 1, ");
  EXPECT_EQ(read_record_text(nested_extra).error(), kDamagedRecord);
  std::string repeated = ok(record_text(base));
  // The repeated key has the same value as the first, and the record still counts as damaged.
  repeated.replace(repeated.find("\"files\""), 0, "\"schema_version\": 1, ");
  EXPECT_EQ(read_record_text(repeated).error(), kDamagedRecord);
  expect_old_location_kept();
}

TEST_F(DataMoveTest, ThePendingMoveCheckRefusesAnUnswitchedMoveAndAHeldPermit) {
  ok(resume_pending_move(*service_));  // no record
  {
    // The permit is held to the end of this block, standing in for a running download.
    auto held = service_->try_permit();
    ASSERT_TRUE(held);
    EXPECT_TRUE(resume_pending_move(*service_)) << "without a record the permit is not asked for";
    EXPECT_EQ(move(target()).error(), kWaitForDownload);
    EXPECT_EQ(service_->state().phase, DataServicePhase::ready) << "the status is not touched";
    EXPECT_FALSE(service_->state().error.has_value());
  }
  // The running flag blocks a move by itself, even though the permit is free by now. The refused
  // move must leave the flag as it found it.
  service_->with_state([](DataServiceStatus& status) { status.running = true; });
  EXPECT_EQ(move(target()).error(), kWaitForDownload);
  EXPECT_TRUE(service_->state().running);
  service_->with_state([](DataServiceStatus& status) { status.running = false; });

  ScriptedFiles failing;
  // fail_at stays 0, so the very first copy fails and leaves a record with the switch not yet
  // made.
  failing.fail_step = ScriptedFiles::Step::copy;
  ASSERT_FALSE(move(target(), failing));
  EXPECT_EQ(resume_pending_move(*service_).error(), std::string(kMoveUnfinished) + target().string());
  {
    // With a record present there may be work to do, so this time the permit is needed and its
    // absence is reported.
    auto held = service_->try_permit();
    EXPECT_EQ(resume_pending_move(*service_).error(), kOperationRunning);
  }
  EXPECT_EQ(move(target() / "other").error(), kOtherMovePending);

  // A record that matches neither location changes nothing.
  ok(storage_paths::register_market_root(ok(storage_paths::claim_market_location(app(), dir_.path() / "third", kInstance)),
                                         app(), kInstance));
  const auto before = snapshot(dir_.path());
  EXPECT_EQ(move(target()).error(), kLocationMismatch);
  EXPECT_EQ(snapshot(dir_.path()), before);
  // The recorded folder is not the target, so the check treats the move as not switched and names
  // the target to choose again.
  EXPECT_EQ(resume_pending_move(*service_).error(), std::string(kMoveUnfinished) + target().string());
}

TEST_F(DataMoveTest, AnOldFolderGoneAfterTheSwitchNoLongerBlocksThePendingMoveCheck) {
  switched_move();
  // The switch is done and the target is complete, so the listed old files count as removed when
  // their folder is gone.
  fs::remove_all(old_root());
  ok(resume_pending_move(*service_));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(recorded_path(), target());
  EXPECT_FALSE(fs::exists(old_root())) << "nothing is made there";
  EXPECT_EQ(ok(data_index::file_map(target())), files_);
}

TEST_F(DataMoveTest, AnOldFolderGoneAfterTheSwitchLetsTheMoveFinish) {
  switched_move();
  fs::remove_all(old_root());
  // The target is already the recorded location, yet the call still has the pending record to
  // finish and does not stop at finding the same folder.
  ok(move(target()));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(service_->state().error.has_value());
}

TEST_F(DataMoveTest, AnOldFolderWithAnotherIdentityIsStillRefused) {
  switched_move();
  fs::remove_all(old_root());
  // The path is the same, but the new claim has an identity other than the one in the record.
  // Files there may belong to another store, so nothing is cleaned up and the record stays.
  ok(storage_paths::claim_market_location(app(), old_root(), kInstance));  // a new identity
  EXPECT_EQ(resume_pending_move(*service_).error(), storage_paths::kMarketReplacedMessage);
  EXPECT_EQ(move(target()).error(), storage_paths::kMarketReplacedMessage);
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_EQ(ok(data_index::file_map(target())), files_);
}

// A move stopped before its switch whose target folder was then removed:
// the old store is whole and still in use, so the record goes, the next sync
// is not held up, and the target can be chosen again.
TEST_F(DataMoveTest, BeforeTheSwitchARemovedTargetDropsTheRecord) {
  ScriptedFiles failing;
  failing.fail_step = ScriptedFiles::Step::copy;
  // One file is copied and the second fails, so the removed target held part of the store.
  failing.fail_at = 1;
  ASSERT_FALSE(move(target(), failing));
  ASSERT_TRUE(fs::exists(record()));
  fs::remove_all(target());
  ok(resume_pending_move(*service_));
  EXPECT_FALSE(fs::exists(record()));
  expect_old_location_kept();

  // The same situation again, this time without the pending-move check in between: move has to
  // drop the stale record itself and start from the beginning.
  ScriptedFiles failing_again;
  failing_again.fail_step = ScriptedFiles::Step::copy;
  failing_again.fail_at = 1;
  ASSERT_FALSE(move(target(), failing_again));
  fs::remove_all(target());
  ok(move(target()));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(recorded_path(), target());
  EXPECT_EQ(ok(data_index::file_map(target())), files_);
}

TEST_F(DataMoveTest, BeforeTheSwitchAMissingOldFolderIsNoFinishedMove) {
  ScriptedFiles failing;
  failing.fail_step = ScriptedFiles::Step::copy;
  // Three files reach the target and the fourth fails, so the target is not a complete store.
  failing.fail_at = 3;
  ASSERT_FALSE(move(target(), failing));
  const auto copied = snapshot(target());
  fs::remove_all(old_root());
  auto checked = resume_pending_move(*service_);
  ASSERT_FALSE(checked);
  // Only the start of the message is fixed, so the comparison stops at the prefix.
  EXPECT_TRUE(checked.error().starts_with(storage_paths::kMarketUnavailablePrefix)) << checked.error();
  EXPECT_TRUE(fs::exists(record()));
  // The partial copies are all that remains of the store here, and the check must not remove them.
  EXPECT_EQ(snapshot(target()), copied);
}

TEST_F(DataMoveTest, AMoverKilledDuringTheCopyIsFinishedByARetry) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child gets its own copy of the fixture's memory. What the parent learns from the move
  // comes through the pipe and the files on disk.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ScriptedFiles files;
    files.before_copy = [&](const fs::path&) {
      // The hook runs before its file is listed, so a size of 3 means that three copies have been
      // made and the fourth is about to start.
      if (files.copied.size() < 3) return;
      const char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      // Waits to be killed inside the move. SIGKILL cannot be handled, so no destructor runs and
      // no temporary file is tidied away.
      for (;;) ::pause();
    };
    (void)move(target(), files);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so a child that exits early makes this read return 0
  // instead of waiting for ever.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child reached its fourth file";
  ::close(ready[0]);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting for the child's end makes sure it no longer touches the files before they are checked.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));

  expect_old_location_kept();
  EXPECT_TRUE(fs::exists(record()));
  // The killed mover's unfinished copy is still in the target's downloads.
  EXPECT_FALSE(fs::is_empty(target() / "downloads"));
  EXPECT_EQ(resume_pending_move(*service_).error(), std::string(kMoveUnfinished) + target().string());
  ScriptedFiles retry;
  ok(move(target(), retry));
  // Three of the five files verify at the target, which leaves two to copy.
  EXPECT_EQ(retry.copied.size(), 2u);
  // The retry also clears away the temporary file that the killed process left behind.
  EXPECT_TRUE(fs::is_empty(target() / "downloads"));
  EXPECT_EQ(recorded_path(), target());
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(ok(data_index::file_map(target())), files_);
}

}  // namespace
}  // namespace kestrova::runtime::data_move
