/*
 * Checks how long identities are mapped to eight-character folder names, and how the JSON record
 * in each root keeps that mapping stable. The name for an identity follows from the identity and
 * an attempt number, and an allocation takes the first attempt that is free. Allocation writes the
 * record under a lock file and leaves creating the folder to the caller, while a find only reads.
 * The tests cover the name rule alone, then allocation and finding on real folders, refusal of bad
 * records and links, and finally several processes allocating at once.
 */
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "storage_testing.hpp"

namespace kestrova::core::storage_paths {
namespace {

namespace fs = std::filesystem;
using testing::entry_names;
using testing::read_file;
using testing::write_file;

class ShortDirectoriesTest : public testing::StorageTest {};

// The expected names are fixed values because records on disk hold them: another derivation would
// give new allocations different names.
TEST(ShortNames, WorkedValues) {
  EXPECT_EQ(short_name_for_attempt("abc", 0), "i4ikch1n");
  EXPECT_EQ(short_name_for_attempt("abc", 1), "5ay90l8i");
  EXPECT_EQ(short_name_for_attempt("abc", 2), "nvwur2fx");
  // Attempts 0 and 1 are taken, so attempt 2 supplies the name. With the bound of 2 on the next
  // line just those two attempts are tried, and the result is empty.
  EXPECT_EQ(short_name_candidate("abc", 0, 1024, {"i4ikch1n", "5ay90l8i"}), "nvwur2fx");
  EXPECT_EQ(short_name_candidate("abc", 0, 2, {"i4ikch1n", "5ay90l8i"}), std::nullopt);
}

// An identity has 1 to 128 characters, each an ASCII letter, a digit or a hyphen. The dot and the
// underscore are refused although they are common in file names.
TEST(ShortNames, IdentityRule) {
  EXPECT_TRUE(is_directory_identity("abc-DEF-019"));
  EXPECT_TRUE(is_directory_identity(std::string(128, 'a')));
  EXPECT_FALSE(is_directory_identity(std::string(129, 'a')));
  EXPECT_FALSE(is_directory_identity(""));
  EXPECT_FALSE(is_directory_identity("a.b"));
  EXPECT_FALSE(is_directory_identity("a_b"));
  EXPECT_FALSE(is_directory_identity("研究"));
}

TEST_F(ShortDirectoriesTest, AllocatesOnceAndFindsTheSameFolderAgain) {
  fs::path root = root_ / "accounts";
  auto first = allocate_short_directory(root, "abc");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, root / "i4ikch1n");
  EXPECT_FALSE(fs::exists(*first));  // callers create the folder
  EXPECT_EQ(read_file(root / ".directories.json"), "{\n  \"abc\": \"i4ikch1n\"\n}");
  auto written = fs::last_write_time(root / ".directories.json");

  // The second call finds the identity in the record and must not write it again, which the
  // unchanged write time shows.
  EXPECT_EQ(*allocate_short_directory(root, "abc"), root / "i4ikch1n");
  EXPECT_EQ(fs::last_write_time(root / ".directories.json"), written);
  EXPECT_EQ(entry_names(root), (std::set<std::string>{".directories.json", ".directories.lock"}));
}

TEST_F(ShortDirectoriesTest, AFindOnlyReadsTheRecord) {
  const fs::path root = root_ / "jobs";
  // No root, then a root without a record: nothing is found and nothing is made.
  using Found = TextResult<std::optional<fs::path>>;
  EXPECT_EQ(find_short_directory(root, "abc"), Found(std::nullopt));
  EXPECT_FALSE(fs::exists(root));
  fs::create_directory(root);
  EXPECT_EQ(find_short_directory(root, "abc"), Found(std::nullopt));
  // Not even the lock file appears, unlike after an allocation.
  EXPECT_TRUE(entry_names(root).empty());

  ASSERT_TRUE(allocate_short_directory(root, "abc").has_value());
  const auto record = read_file(root / ".directories.json");
  EXPECT_EQ(find_short_directory(root, "abc"), Found(root / "i4ikch1n"));
  EXPECT_EQ(find_short_directory(root, "other"), Found(std::nullopt));
  EXPECT_EQ(read_file(root / ".directories.json"), record) << "an unknown identity is not recorded";
  EXPECT_EQ(find_short_directory(root, "a.b"), Found(std::unexpected(std::string(kInvalidDirectoryIdentityMessage))));

  // Two identities share one name here. The whole record is refused, even though the entry for
  // "abc" would be usable by itself.
  write_file(root / ".directories.json", "{\"abc\": \"i4ikch1n\", \"abd\": \"i4ikch1n\"}");
  EXPECT_EQ(find_short_directory(root, "abc"), Found(std::unexpected(std::string(kInvalidDirectoryMapMessage))));
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  // The folder behind the link has no record, so without the link check this call would answer
  // "not found" instead of failing.
  EXPECT_EQ(find_short_directory(root_ / "linked", "abc"), Found(std::unexpected(std::string(kLinkRefusedMessage))));
}

TEST_F(ShortDirectoriesTest, ANameTakenInAnyCaseIsSkippedWhenTheRecordExists) {
  // This first allocation creates the record. Without one, the folder made on the next line would
  // lead to a refusal and not to a skipped name.
  ASSERT_TRUE(allocate_short_directory(root_, "other").has_value());
  fs::create_directory(root_ / "I4IKCH1N");
  // Attempt 0 gives "i4ikch1n", which differs from the existing folder just in case, so attempt 1
  // is used. On a file system that ignores case the two would be the same folder.
  EXPECT_EQ(*allocate_short_directory(root_, "abc"), root_ / "5ay90l8i");
}

// An entry that looks like a short name suggests that a record once existed. Starting a new one
// could give that folder to another identity, so the call fails and leaves just the lock file
// behind.
TEST_F(ShortDirectoriesTest, ShortLookingEntriesWithoutARecordAreKept) {
  fs::create_directory(root_ / "I4IKCH1N");
  EXPECT_EQ(allocate_short_directory(root_, "abc").error(), kMissingDirectoryMapMessage);
  EXPECT_EQ(entry_names(root_), (std::set<std::string>{".directories.lock", "I4IKCH1N"}));
}

TEST_F(ShortDirectoriesTest, OtherEntriesWithoutARecordAreAccepted) {
  // Neither entry can be a short name: "abcdefg" has seven characters, and "notes-123" has nine
  // and a hyphen.
  fs::create_directory(root_ / "abcdefg");
  write_file(root_ / "notes-123", "x");
  EXPECT_EQ(*allocate_short_directory(root_, "abc"), root_ / "i4ikch1n");
}

TEST_F(ShortDirectoriesTest, ABadIdentityAllocatesNothing) {
  EXPECT_EQ(allocate_short_directory(root_ / "r", "a.b").error(), kInvalidDirectoryIdentityMessage);
  EXPECT_EQ(allocate_short_directory(root_ / "r", std::string(129, 'a')).error(), kInvalidDirectoryIdentityMessage);
  // The identity is checked before anything touches the disk, so even the root is not created.
  EXPECT_FALSE(fs::exists(root_ / "r"));
  EXPECT_TRUE(allocate_short_directory(root_ / "r", std::string(128, 'a')).has_value());
}

// The first four records parse but break a rule: an uppercase name, a name of seven characters, a
// name used twice, and a bad identity. The last three have the wrong shape or end early, and their
// error adds the parser's text and position; in {"abc":1} the number stands at column 8. The
// identity asked for is in none of them, so the whole record is checked and not just one entry.
TEST_F(ShortDirectoriesTest, DamagedOrInvalidRecordsAreRefusedAndKept) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"abc":"ABCDEFGH"})", std::string(kInvalidDirectoryMapMessage)},
      {R"({"abc":"abcdefg"})", std::string(kInvalidDirectoryMapMessage)},
      {R"({"abc":"abcdefgh","def":"abcdefgh"})", std::string(kInvalidDirectoryMapMessage)},
      {R"({"a.b":"abcdefgh"})", std::string(kInvalidDirectoryMapMessage)},
      {R"(["abc"])", std::string(kDamagedDirectoryMapPrefix) + "invalid type: sequence, expected a map at line 1 column 1"},
      {R"({"abc":1})", std::string(kDamagedDirectoryMapPrefix) + "invalid type: integer `1`, expected a string at line 1 column 8"},
      {"{", std::string(kDamagedDirectoryMapPrefix) + "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& [record, message] : cases) {
    write_file(root_ / ".directories.json", record);
    EXPECT_EQ(allocate_short_directory(root_, "xyz").error(), message) << record;
    EXPECT_EQ(read_file(root_ / ".directories.json"), record);
  }
}

TEST_F(ShortDirectoriesTest, LinksOnTheRootOrTheLockAreRefused) {
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "linked");
  EXPECT_EQ(allocate_short_directory(root_ / "linked", "abc").error(), kLinkRefusedMessage);
  fs::create_directory(root_ / "plain");
  // The link points to a file that does not exist. Opening it for creation would make "lock"
  // inside `real`, which the last check would notice.
  fs::create_symlink(root_ / "real" / "lock", root_ / "plain" / ".directories.lock");
  EXPECT_EQ(allocate_short_directory(root_ / "plain", "abc").error(), kLinkRefusedMessage);
  EXPECT_TRUE(fs::is_empty(root_ / "real"));
}

TEST_F(ShortDirectoriesTest, ProcessesAllocatingAtOnceAllGetRecorded) {
  fs::path root = root_ / "threads";
  // The gate has to exist before the forks, so that the children inherit its pipe. It holds them
  // back until all eight are running, which makes their allocations overlap.
  testing::Gate gate;
  std::vector<pid_t> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(testing::fork_child([&, i] {
      gate.wait();
      return allocate_short_directory(root, "owner-" + std::to_string(i)).has_value() ? 0 : 1;
    }));
  }
  gate.open();
  for (pid_t child : children) EXPECT_EQ(testing::wait_child(child), 0);

  std::set<std::string> entries;
  auto map = load_directory_map(root, entries);
  ASSERT_TRUE(map.has_value()) << map.error();
  // Fewer than eight entries would mean that one process overwrote the record with a copy read
  // before another had added its entry.
  ASSERT_EQ(map->size(), 8u);
  std::set<std::string> names;
  for (const auto& [identity, name] : *map) names.insert(name);
  EXPECT_EQ(names.size(), 8u);
  EXPECT_EQ(*allocate_short_directory(root, "owner-3"), root / map->at("owner-3"));
}

}  // namespace
}  // namespace kestrova::core::storage_paths
