/*
 * Checks the .env reader: quoting, escapes, comments, substitution, and the reporting of malformed
 * or unreadable input. Tables of small texts go through read_text() with a given set of variables,
 * and a fixture with a temporary directory covers read_file(). A successful read gives the
 * assignments in file order, and a failed one gives the kind of failure, the line and the entries
 * read before it.
 */
#include "kestrova/base/dotenv.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::base::dotenv {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Leaves out the line numbers but keeps order and repeated keys, which some cases depend on.
Pairs pairs_of(const std::vector<Assignment>& assignments) {
  Pairs out;
  for (const Assignment& a : assignments) out.emplace_back(a.key, a.value);
  return out;
}

struct ReadCase {
  std::string name;
  std::string text;
  Pairs expected;
};

TEST(Dotenv, ReadsValuesByTheFormat) {
  // SHADOW is also set inside one of the texts, to show that the environment's value wins in a
  // substitution, although the entry itself keeps the value from the file.
  const Variables environment{{"HOME_DIR", "/home/u"}, {"SHADOW", "from-env"}};
  // In "parts joined" and "earlier entry substitution" one value is built from adjacent pieces:
  // with P=pre, ${P}fix gives "prefix" and the quoted "-$P" adds "-pre".
  const std::vector<ReadCase> cases = {
      {"export prefix", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"key named export", "export=1\nexport =2\nexporter=3", {{"export", "1"}, {"export", "2"}, {"exporter", "3"}}},
      {"blanks around equals", "  A \t=  b  \n", {{"A", "b"}}},
      {"comments and empty lines", "# note\n\n   \n  # indented\nA=1 # trailing\n", {{"A", "1"}}},
      {"hash inside value", "A=b#c", {{"A", "b#c"}}},
      {"hash right after equals", "A=#x", {{"A", "#x"}}},
      {"comment after blank", "A= #x\nB=", {{"A", ""}, {"B", ""}}},
      {"single quotes literal", "X=1\nA='$X \\n \"q\"'", {{"X", "1"}, {"A", "$X \\n \"q\""}}},
      {"double quotes", "A=\"b c\"", {{"A", "b c"}}},
      {"escapes in double quotes", R"(A="\\ \' \" \$ \n")", {{"A", "\\ ' \" $ \n"}}},
      {"escapes outside quotes", R"(A=a\ b\n\$\\)", {{"A", "a b\n$\\"}}},
      {"parts joined", "A=x'y z'\"w\"v", {{"A", "xy zwv"}}},
      {"environment substitution", "A=$HOME_DIR/x", {{"A", "/home/u/x"}}},
      {"earlier entry substitution", "P=pre\nA=${P}fix\"-$P\"", {{"P", "pre"}, {"A", "prefix-pre"}}},
      {"environment wins over entry", "SHADOW=file\nA=$SHADOW", {{"SHADOW", "file"}, {"A", "from-env"}}},
      {"last earlier entry", "P=1\nP=2\nA=$P", {{"P", "1"}, {"P", "2"}, {"A", "2"}}},
      {"unset name is empty", "A=[$NOPE][${NOPE}]", {{"A", "[][]"}}},
      {"dollar without a name", "A=$\nB=x$\nC=$1", {{"A", "$"}, {"B", "x$"}, {"C", "$1"}}},
      {"name ends at a dot", "P=v\nA=$P.x", {{"P", "v"}, {"A", "v.x"}}},
      {"multi-line quoted value", "A=\"one\ntwo\"\nB='three\nfour'\nC=5", {{"A", "one\ntwo"}, {"B", "three\nfour"}, {"C", "5"}}},
      {"dots and digits in keys", "a.b_1=x\n_Z=y", {{"a.b_1", "x"}, {"_Z", "y"}}},
      {"carriage returns", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
      {"repeats handed over", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}},
  };
  for (const ReadCase& c : cases) {
    auto read = read_text(c.text, environment);
    // The message may use read.error() because GoogleTest evaluates it only when the assertion
    // fails, which is when an error exists.
    ASSERT_TRUE(read.has_value()) << c.name << " line " << read.error().line;
    EXPECT_EQ(pairs_of(*read), c.expected) << c.name;
  }
}

struct MalformedCase {
  std::string name;
  std::string text;
  std::size_t line;
  // The number of entries read before the bad one; they are handed over together with the error.
  std::size_t preceding;
};

TEST(Dotenv, RefusesMalformedEntries) {
  const std::vector<MalformedCase> cases = {
      {"unknown escape", "A=\"\\t\"", 1, 0},
      {"unknown escape outside quotes", "A=x\\t", 1, 0},
      {"backslash at the end", "A=x\\", 1, 0},
      {"blank inside a plain value", "OK=1\nA=b c", 2, 1},
      {"key starting with a digit", "1A=x", 1, 0},
      {"no equals", "A\n", 1, 0},
      {"blank inside a key", "A B=1", 1, 0},
      {"unterminated double quote", "A=1\nB=\"open\nC=2", 2, 1},
      {"unterminated single quote", "A='open", 1, 0},
      {"braced name without close", "A=${NAME", 1, 0},
      {"braced bad name", "A=${1X}", 1, 0},
      {"braced empty name", "A=${}", 1, 0},
      {"braced name with a dot", "A=${X.Y}", 1, 0},
      {"line counted past a quoted line feed", "A=\"x\ny\"\nB=1\n=2", 4, 2},
  };
  for (const MalformedCase& c : cases) {
    auto read = read_text(c.text, {});
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().failure, Failure::malformed) << c.name;
    EXPECT_EQ(read.error().line, c.line) << c.name;
    EXPECT_EQ(read.error().preceding.size(), c.preceding) << c.name;
  }
}

class DotenvFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("kestrova-dotenv-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(DotenvFileTest, ReadsAFileAndRefusesWhatCannotBeRead) {
  const auto path = dir_ / ".env";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // it is read.
  std::ofstream(path) << "export A='x y'\nB=$A\n";
  auto read = read_file(path, {});
  ASSERT_TRUE(read.has_value());
  // The blank that B gets through $A is accepted, although a blank written directly in an unquoted
  // value is refused.
  EXPECT_EQ(pairs_of(*read), (Pairs{{"A", "x y"}, {"B", "x y"}}));
  EXPECT_EQ((*read)[1].line, 2u);

  // A missing file and a directory must both be reported as unreadable, not as an empty or
  // malformed file.
  for (const auto& unreadable : {dir_ / "missing.env", dir_}) {
    auto failed = read_file(unreadable, {});
    ASSERT_FALSE(failed.has_value()) << unreadable;
    EXPECT_EQ(failed.error().failure, Failure::unreadable) << unreadable;
  }
}

}  // namespace
}  // namespace kestrova::base::dotenv
