// The job's transaction file and its housekeeping, over real folders: what a job file must hold to
// be loaded, that a job is found only where its data root recorded it, and what finishing a job
// removes and keeps.

#include "kestrova/install/transaction.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/ids.hpp"
#include "kestrova/core/storage/short_directories.hpp"
#include "kestrova/install/files.hpp"
#include "kestrova/test_support/setup_fixture.hpp"

namespace kestrova::install::transaction {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TemporaryFolder;
using test_support::write_file;

// Every entry below `root` with the digest of its content ("/" for a folder).
std::map<std::string, std::string> tree_hash(const fs::path& root) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(root)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    tree[entry.path().lexically_relative(root).string()] =
        entry.is_directory() ? "/" : base::sha256_hex(read_file(entry.path()).value_or("?"));
  }
  return tree;
}

class TransactionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto spec = test_support::setup_package_v1("fixture-job");
    auto package = parse_package(test_support::setup_manifest_text(spec));
    ASSERT_TRUE(package) << package.error();
    transaction_.schema = 1;
    transaction_.id = base::new_uuid_v4();
    transaction_.locations = {(folder_ / "program").string(), application().string(), (folder_ / "market").string()};
    transaction_.package = *package;
    transaction_.phase = "staging";
    auto job = core::storage_paths::allocate_short_directory(job_root(application()), transaction_.id);
    ASSERT_TRUE(job) << job.error();
    job_ = *job;
    transaction_.folder = job_.string();
    fs::create_directories(job_ / "stage");
    ASSERT_TRUE(write_transaction(transaction_));
  }
  fs::path application() const { return folder_ / "data"; }
  // The written file as JSON, changed by `edit`, written back.
  void edit(const std::function<void(nlohmann::ordered_json&)>& change) {
    auto json = nlohmann::ordered_json::parse(*read_file(job_ / "transaction.json"));
    change(json);
    write_file(job_ / "transaction.json", json.dump(2));
  }

  TemporaryFolder folder_;
  Transaction transaction_;
  fs::path job_;
};

TEST_F(TransactionFile, TheWrittenJobLoadsAsItWasAndAFirstInstallWritesNulls) {
  const auto text = *read_file(job_ / "transaction.json");
  EXPECT_NE(text.find("\"previous\": null,\n  \"next\": null,\n  \"phase\": \"staging\"\n}"), std::string::npos) << text;
  EXPECT_EQ(load_transaction(job_), transaction_);
  // Without previous and next it is still a first install that has not begun to apply.
  edit([](auto& json) {
    json.erase("previous");
    json.erase("next");
  });
  EXPECT_EQ(load_transaction(job_), transaction_);
  // A phase of another writer reads as it stands.
  edit([](auto& json) { json["phase"] = "paused"; });
  auto paused = load_transaction(job_);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->phase, "paused");
}

TEST_F(TransactionFile, AFileOutsideTheReadingRulesIsDamaged) {
  const std::string good = *read_file(job_ / "transaction.json");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"an unknown key", "{\"extra\": 1, " + good.substr(1)},
      {"a repeated key", "{\"phase\": \"staging\", " + good.substr(1)},
      {"no phase", ""},
      {"text after the object", good + " x"},
      {"an array", "[" + good + "]"},
  };
  for (const auto& [what, text] : cases) {
    std::string bytes = text;
    if (what == "no phase") {
      auto json = nlohmann::ordered_json::parse(good);
      json.erase("phase");
      bytes = json.dump();
    }
    write_file(job_ / "transaction.json", bytes);
    EXPECT_EQ(load_transaction(job_), TextResult<Transaction>(std::unexpected(std::string(kTransactionDamaged))))
        << what;
  }
  write_file(job_ / "transaction.json", good + " \r\n\t");
  EXPECT_TRUE(load_transaction(job_)) << "white space after the object is allowed";
}

TEST_F(TransactionFile, AJobIsLoadedOnlyFromTheFolderItsDataRootRecorded) {
  const TextResult<Transaction> mismatch = std::unexpected(std::string(kTransactionFolderMismatch));
  const std::string good = *read_file(job_ / "transaction.json");
  edit([](auto& json) { json["schema"] = 2; });
  EXPECT_EQ(load_transaction(job_), mismatch) << "schema 2";
  write_file(job_ / "transaction.json", good);

  // The same job copied elsewhere, and a copy under the job root under a name of its own.
  for (const fs::path& copy : {folder_ / "elsewhere", job_root(application()) / "zzzzzzzz"}) {
    fs::copy(job_, copy, fs::copy_options::recursive);
    EXPECT_EQ(load_transaction(copy), mismatch) << copy;
  }
  // A folder field that does not name the folder.
  edit([&](auto& json) { json["folder"] = (folder_ / "elsewhere").string(); });
  EXPECT_EQ(load_transaction(job_), mismatch);
  write_file(job_ / "transaction.json", good);

  // A data root reached through a link.
  fs::create_directory_symlink(application(), folder_ / "alias");
  const fs::path linked = folder_ / "alias" / job_.lexically_relative(application());
  EXPECT_EQ(load_transaction(linked), TextResult<Transaction>(std::unexpected(std::string("研究路径不能包含链接或重解析点"))));
}

TEST_F(TransactionFile, AForgedJobNamingAnotherDataRootWritesNothingThere) {
  const fs::path victim = folder_ / "victim";
  write_file(victim / "config" / "keep.txt", "the user's");
  const auto before = tree_hash(victim);
  // A job whose data root is the victim, under an id that root never recorded.
  edit([&](auto& json) {
    json["locations"]["application"] = victim.string();
    json["id"] = base::new_uuid_v4();
  });
  EXPECT_EQ(load_transaction(job_), TextResult<Transaction>(std::unexpected(std::string(kTransactionFolderMismatch))));
  EXPECT_EQ(tree_hash(victim), before);
  // Nor does a data root that does not exist come to be.
  edit([&](auto& json) { json["locations"]["application"] = (folder_ / "nowhere").string(); });
  EXPECT_FALSE(load_transaction(job_));
  EXPECT_FALSE(fs::exists(folder_ / "nowhere"));
}

TEST_F(TransactionFile, FinishingRemovesTheJobsFilesAndKeepsWhatThePackageDoesNotList) {
  const auto spec = test_support::setup_package_v1("fixture-job");
  test_support::SetupFrontEnd::stage(test_support::build_setup_package(folder_ / "package", spec), job_ / "stage");
  write_file(job_ / "stage" / "extra" / "mine.txt", "not listed");
  write_file(job_ / "stage" / "resources" / ".tmpAbC123", "a copy cut short");
  write_file(application() / "config" / "setup.json", "\"" + job_.string() + "\"");

  ASSERT_TRUE(finish_job(transaction_));
  EXPECT_FALSE(fs::exists(application() / "config" / "setup.json"));
  EXPECT_FALSE(fs::exists(job_ / "transaction.json"));
  std::map<std::string, std::string> expected = {{"stage", "/"}, {"stage/extra", "/"},
                                                 {"stage/extra/mine.txt", base::sha256_hex("not listed")}};
  EXPECT_EQ(tree_hash(job_), expected) << "listed, uninstaller, manifest and leftovers go; the rest stays";

  const auto second = finish_job(transaction_);
  EXPECT_EQ(second, TextResult<>(std::unexpected(std::string("系统找不到指定的文件或文件夹 (os error 2)"))));
}

TEST_F(TransactionFile, FinishingAJobLeavesThePointerOfAnotherJob) {
  write_file(application() / "config" / "setup.json", "\"" + (job_root(application()) / "otherjob").string() + "\"");
  ASSERT_TRUE(finish_job(transaction_));
  EXPECT_TRUE(fs::exists(application() / "config" / "setup.json"));
  EXPECT_FALSE(fs::exists(job_)) << "an emptied job folder goes";
}

}  // namespace
}  // namespace kestrova::install::transaction
