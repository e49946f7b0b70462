// Reads of publication files through the fixture research package's service
// ("file_chunk" and "file" over the library's files, the revision being the
// SHA-256 of the content), with replies of every shape scripted through its
// faults; and the preparation receipt of a run over a real work tree of the
// laid-out research project.

#include <gtest/gtest.h>

#include <random>

#include "../profiles/runtime_testing.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/runtime/research/research_file_read.hpp"
#include "kestrova/runtime/research/research_service.hpp"
#include "kestrova/runtime/research/research_tools.hpp"
#include "kestrova/test_support/research_package.hpp"
#include "research_project_testing.hpp"

namespace kestrova::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using profiles_testing::read_file;
using profiles_testing::write_file;

// publication_file() spells out the same kind, id and version as folders, so the two must change
// together.
const core::PublicationRef kStudy{core::PublicationKind::study, "s-1", "2"};

// Runs the real service of the fixture package over a temporary library. Tests steer it by writing
// files into that library and check what it received through its request journal.
class ResearchFileReads : public ::testing::Test {
 protected:
  void SetUp() override { open(true); }
  void TearDown() override {
    // The runtime is null when open() failed, and then there is no service to stop.
    if (runtime) ResearchService::stop(*runtime);
  }

  // May be called again within a test: the old service is stopped before its runtime is dropped,
  // and the new runtime uses the same folder, so what was laid out on disk remains.
  void open(bool with_tools) {
    if (runtime) ResearchService::stop(*runtime);
    runtime.reset();
    ProfileConfig config = research_testing::with_project_tools(runtime_testing::account_config(dir.path()));
    if (!with_tools) {
      config.managed_tool_path.reset();
      config.private_git_path.reset();
    }
    RuntimeFunctions table = doubles.table(loop);
    // The lambda reads the work member when it is called, so a test can fill it in after open().
    // It ignores the run's name: any run gets the same work.
    table.load_work_for_run = [this](ProfileRuntime&, std::string_view) -> TextResult<json> { return work; };
    auto opened = ProfileRuntime::open(config, runtime_testing::provider_list(), std::move(table));
    ASSERT_TRUE(opened) << opened.error();
    runtime = *opened;
  }

  fs::path library() const { return research_testing::research_paths(*runtime).library; }
  // An empty name gives a path ending in a separator, whose parent is the version folder itself;
  // the chunk test uses this to create that folder.
  fs::path publication_file(std::string_view name) const { return library() / "files" / "study" / "s-1" / "2" / name; }
  // Replaces the whole file, so faults set earlier no longer apply.
  void faults(const json& wanted) { write_file(library() / "fixture-faults.json", wanted.dump()); }
  // The service answers `result` to every request of `operation`.
  void answer(std::string_view operation, const json& result) {
    // The body is JSON text inside JSON: the result is dumped to a string first, which lets a test
    // script replies with missing or wrongly typed fields.
    faults({{"operations", {{std::string(operation), {{"body", json{{"result", result}}.dump()}}}}}});
  }
  // The journal's line of every request of `operation`: its arguments in the order received.
  std::vector<std::string> journal_lines(std::string_view operation) const {
    // Returns the raw lines because a parsed json object sorts its keys and would lose the order
    // in which the members arrived. Lines keep their order within one journal file.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(research_testing::research_paths(*runtime).cache)) {
      if (entry.path().filename() != "requests.jsonl") continue;
      std::istringstream lines(read_file(entry.path()));
      for (std::string line; std::getline(lines, line);) {
        if (json::parse(line)["operation"] == operation) found.push_back(line);
      }
    }
    return found;
  }
  // The arguments of every request of `operation` the service journaled.
  std::vector<json> journaled(std::string_view operation) const {
    std::vector<json> found;
    for (const auto& line : journal_lines(operation)) found.push_back(json::parse(line)["args"]);
    return found;
  }

  profiles_testing::TempDir dir;
  runtime_testing::Loop loop;
  runtime_testing::Doubles doubles;
  std::shared_ptr<ProfileRuntime> runtime;
  // Stays an empty object unless a test describes a work tree.
  json work = json::object();
};

TEST_F(ResearchFileReads, AFileReadInChunksWithItsRevisionIsTheWholeFile) {
  research_testing::lay_out_project(*runtime);
  // Three full chunks of 1048576 bytes and a last one of 17, so the loop below must make exactly
  // four requests.
  std::string content(3 * 1048576 + 17, '\0');
  // The fixed seed gives the same bytes on each run, and they span the whole byte range, so a path
  // that handled the content as text would show.
  std::mt19937 random(7);
  for (char& byte : content) byte = static_cast<char>(random());
  fs::create_directories(publication_file("").parent_path());
  write_file(publication_file("data.bin"), content);

  std::string read;
  std::optional<std::string> revision;
  // Starts above zero only so that the loop is entered; the first reply puts the real size in its
  // place.
  std::uint64_t size = 1;
  while (read.size() < size) {
    auto chunk = research_file_read::read_chunk(*runtime, kStudy, "data.bin", read.size(), 1048576, revision);
    ASSERT_TRUE(chunk) << chunk.error();
    // An empty chunk would leave the offset where it is and the loop would never end, so this has
    // to be an ASSERT.
    ASSERT_FALSE(chunk->bytes.empty());
    EXPECT_EQ(chunk->revision, base::sha256_hex(content));
    size = chunk->size;
    // The first request carries no revision; later ones carry the one just received, which ties
    // the chunks to a single state of the file.
    revision = chunk->revision;
    read += chunk->bytes;
  }
  EXPECT_EQ(size, content.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(read == content);
  const auto requests = journaled("file_chunk");
  ASSERT_EQ(requests.size(), 4u);
  // Without a revision the member is left out of the request, not sent as null.
  EXPECT_FALSE(requests[0].contains("revision")) << requests[0].dump();
  EXPECT_EQ(requests[1]["revision"], base::sha256_hex(content));
  EXPECT_EQ(requests[0]["reference"], (json{{"kind", "study"}, {"id", "s-1"}, {"version", "2"}}));
  // The fourth request starts at 3145728, where only the last 17 bytes remain, yet it still asks
  // for a full chunk.
  EXPECT_EQ(requests[3]["offset"], 3 * 1048576);
  // The members as the service receives them: the reference's, then the request's, in their order.
  const std::string reference = R"("reference": {"kind": "study", "id": "s-1", "version": "2"})";
  // These checks compare text, so they depend on the journal's spacing after colons and commas as
  // well as on the member order.
  const auto lines = journal_lines("file_chunk");
  EXPECT_NE(lines[0].find(R"("args": {)" + reference + R"(, "path": "data.bin", "offset": 0, "length": 1048576})"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"(, "offset": 1048576, "length": 1048576, "revision": ")"), std::string::npos) << lines[1];

  // The service's own refusals pass unchanged.
  write_file(publication_file("data.bin"), "changed");
  // The revision is still the hash of the old content, so the service must refuse even a read at
  // offset 0.
  auto stale = research_file_read::read_chunk(*runtime, kStudy, "data.bin", 0, 10, revision);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "文件已变化，请重新读取");
  auto missing = research_service::read_file(*runtime, kStudy, "none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "研究文件不存在");
  // The hex escape ends at the P, which is no hex digit, so the content is four bytes, the first
  // of them not valid UTF-8 on its own.
  write_file(publication_file("chart.png"), "\x89PNG");
  auto chart = research_service::read_file(*runtime, kStudy, "chart.png");
  ASSERT_TRUE(chart) << chart.error();
  EXPECT_EQ(chart->mime, "image/png");
  EXPECT_EQ(chart->bytes, "\x89PNG");
  EXPECT_NE(journal_lines("file").back().find(R"("args": {)" + reference + R"(, "path": "chart.png"})"),
            std::string::npos)
      << journal_lines("file").back();
}

TEST_F(ResearchFileReads, EveryFieldOfAChunkReplyIsCheckedInItsOrder) {
  research_testing::lay_out_project(*runtime);
  // The reads below ask for 4 bytes, so these two texts decode to exactly the limit and to one
  // byte over it.
  const std::string four = base::base64_encode("abcd"), five = base::base64_encode("abcde");
  struct Case {
    std::string name;
    json result;
    std::optional<std::string_view> error;  // none: accepted
  };
  // Bytes are checked before size, and size before revision. In the bad symbol case the size is
  // wrong and the revision missing too, yet the error is about the bytes: the exclamation mark,
  // code 33, at index 2. A size must be a non-negative JSON integer, so even 12.0 is refused,
  // while an empty revision passes because it is still a string.
  const std::vector<Case> cases = {
      {"exactly the length", {{"bytes", four}, {"size", 4}, {"revision", "r"}}, std::nullopt},
      {"one byte more", {{"bytes", five}, {"size", 9}, {"revision", "r"}}, research_file_read::kChunkTooLong},
      {"no bytes", {{"bytes", ""}, {"size", 0}, {"revision", ""}}, std::nullopt},
      {"bytes not text", {{"bytes", 5}, {"size", 4}, {"revision", "r"}}, research_file_read::kInvalidContent},
      {"bytes missing", {{"size", 4}, {"revision", "r"}}, research_file_read::kInvalidContent},
      {"unpadded", {{"bytes", "YWI"}, {"size", 4}, {"revision", "r"}}, "Invalid padding"},
      {"a bad symbol first", {{"bytes", "YW!j"}, {"size", "x"}}, "Invalid symbol 33, offset 2."},
      {"size -1", {{"bytes", four}, {"size", -1}, {"revision", "r"}}, research_file_read::kInvalidSize},
      {"size 1.5", {{"bytes", four}, {"size", 1.5}, {"revision", "r"}}, research_file_read::kInvalidSize},
      {"size 12.0", {{"bytes", four}, {"size", 12.0}, {"revision", "r"}}, research_file_read::kInvalidSize},
      {"size \"3\"", {{"bytes", four}, {"size", "3"}, {"revision", "r"}}, research_file_read::kInvalidSize},
      {"size missing", {{"bytes", four}, {"revision", "r"}}, research_file_read::kInvalidSize},
      {"revision 7", {{"bytes", four}, {"size", 4}, {"revision", 7}}, research_file_read::kInvalidRevision},
      {"revision missing", {{"bytes", four}, {"size", 4}}, research_file_read::kInvalidRevision},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted reply takes the place of a real read, so a.txt need not exist. The service
    // keeps running between cases and must pick up each rewritten faults file.
    answer("file_chunk", c.result);
    auto chunk = research_file_read::read_chunk(*runtime, kStudy, "a.txt", 0, 4);
    if (c.error) {
      ASSERT_FALSE(chunk);
      EXPECT_EQ(chunk.error(), *c.error);
    } else {
      ASSERT_TRUE(chunk) << chunk.error();
      EXPECT_EQ(chunk->bytes, base::base64_decode(c.result["bytes"].get<std::string>()).value());
      EXPECT_EQ(chunk->size, c.result["size"].get<std::uint64_t>());
    }
  }

  struct FileCase {
    std::string name;
    json result;
    std::string mime;
  };
  // A mime that is missing or not a string falls back to the general binary type, while an empty
  // string is kept as it is. The requested name ends in .svg, so the first case also shows that
  // the reader does not derive a type from the name.
  for (const auto& c : std::vector<FileCase>{{"no mime", {{"bytes", four}}, "application/octet-stream"},
                                             {"an empty mime", {{"bytes", four}, {"mime", ""}}, ""},
                                             {"a number", {{"bytes", four}, {"mime", 3}}, "application/octet-stream"},
                                             {"a type", {{"bytes", four}, {"mime", "image/svg+xml"}}, "image/svg+xml"}}) {
    SCOPED_TRACE(c.name);
    answer("file", c.result);
    auto file = research_service::read_file(*runtime, kStudy, "a.svg");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->mime, c.mime);
    EXPECT_EQ(file->bytes, "abcd");
  }
  // The mime has a fallback but the bytes have none: a reply without them is an error, not an
  // empty file.
  answer("file", {{"mime", "text/plain"}});
  auto empty = research_service::read_file(*runtime, kStudy, "a.txt");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), research_file_read::kInvalidContent);
}

TEST_F(ResearchFileReads, ThePreparationReceiptNamesTheRunsProjectAndItsTools) {
  const auto project = research_testing::lay_out_project(*runtime);
  ASSERT_FALSE(project.commit.empty());
  auto repository = runtime->managed_git();
  ASSERT_TRUE(repository);
  const fs::path tree = dir.path() / "work" / "project";
  // The tree is a real git worktree at the laid-out commit, the same commit that the work names as
  // its base.
  ASSERT_TRUE(core::project_repository::add_worktree(*repository, tree, project.commit));
  // Must come before the receipt is asked for: the later call without uv can succeed only because
  // an environment is already in place.
  research_testing::link_prepared_environment(*runtime, tree);
  // Set after the runtime was opened, which works because the loader reads this member on each
  // call.
  work = json{{"project", tree.string()}, {"results", (dir.path() / "work" / "results").string()},
              {"base_commit", project.commit}};

  // The keys come out sorted, so this string is alphabetical, and an added or dropped receipt
  // field fails the comparison.
  const std::string receipt_keys = R"(["base_commit","data","git","instructions","project","python","results","uv"])";
  auto receipt = research_tools::prepare_research(*runtime, "run-1");
  ASSERT_TRUE(receipt) << receipt.error();
  json keys = json::array();
  for (const auto& [key, value] : receipt->items()) keys.push_back(key);
  EXPECT_EQ(keys.dump(), receipt_keys);
  EXPECT_EQ((*receipt)["instructions"], research_tools::kReceiptInstructions);
  EXPECT_EQ((*receipt)["project"], tree.string());
  EXPECT_EQ((*receipt)["base_commit"], project.commit);
  EXPECT_EQ((*receipt)["data"], library().string());
  EXPECT_EQ((*receipt)["git"], "/usr/bin/git");
  EXPECT_EQ((*receipt)["uv"], test_support::research_package::managed_uv().string());
  const fs::path python = (*receipt)["python"].get<std::string>();
  EXPECT_TRUE(fs::exists(python)) << python;
  EXPECT_TRUE(fs::exists(tree / "backend" / "kestrova_research" / "service.py"));

  // Without managed uv and git the ready environment still serves; both are null.
  open(false);
  // The work member and the folder outlive the reopening, so this call sees the same tree. The
  // first receipt is a separate JSON value and stays usable for the comparison of the
  // interpreters.
  auto bare = research_tools::prepare_research(*runtime, "run-1");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ((*bare)["uv"], nullptr);
  EXPECT_EQ((*bare)["git"], nullptr);
  EXPECT_EQ((*bare)["python"], (*receipt)["python"]);
}

}  // namespace
}  // namespace kestrova::runtime
