// The account service configuration from real files: the settings file with
// its two keys, the environment winning over it, the address rules and the
// extra certificate, and the credential target they give.

#include "kestrova/runtime/account/account.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "../profiles/profiles_testing.hpp"
#include "kestrova/base/hash.hpp"
#include "kestrova/runtime/profiles/credential_store.hpp"
#include "kestrova/test_support/scripted_upstream.hpp"

namespace kestrova::runtime::account {
namespace {

using profiles_testing::TempDir;
using profiles_testing::write_file;
namespace fs = std::filesystem;

// "unconfigured", "invalid: <reason>" or "configured: <base address text>".
std::string describe(const AccountClient& client) {
  // Folds the three states into one string, so that a table row can state its whole outcome. The
  // last branch relies on the endpoint being the only alternative left; std::get would throw on
  // any other. It prints the normalised address, which is why the expected texts end in a slash.
  const auto& state = client.service_state();
  if (std::holds_alternative<Unconfigured>(state)) return "unconfigured";
  if (const auto* invalid = std::get_if<Invalid>(&state)) return "invalid: " + invalid->reason;
  return "configured: " + std::get<std::shared_ptr<const ServiceEndpoint>>(state)->base_text;
}

// Loads configurations against a credential store kept in memory. The certificate is made once for
// the whole suite and reached through a static pointer, while the folder and the store are new for
// each test.
class AccountConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificate_ = new test_support::TestCertificate("IP:127.0.0.1"); }
  static void TearDownTestSuite() {
    delete certificate_;
    certificate_ = nullptr;
  }

  std::string pem() const { return profiles_testing::read_file(certificate_->certificate()); }

  // The instance name comes last here, unlike in load_service_config, so that tests can leave it
  // at its default. The loader is handed a pointer to store_, which belongs to the fixture, so the
  // clients stay within the test that made them.
  AccountClient load(const std::optional<fs::path>& file, const std::optional<std::string>& url,
                     const std::optional<fs::path>& ca, const EnvironmentVariables& environment = {},
                     std::string root = "instance-1") {
    return load_service_config(std::move(root), file, url, ca, environment, &store_);
  }

  static test_support::TestCertificate* certificate_;
  TempDir dir_;
  std::shared_ptr<platform::credentials::MemoryBackend::Shared> shared_ =
      std::make_shared<platform::credentials::MemoryBackend::Shared>();
  // Has to stand after shared_, because members are initialised in the order of declaration and
  // the factory copies that pointer. Each backend the factory makes works on the same shared
  // items.
  credential_store::CredentialStore store_{
      [shared = shared_] { return std::make_unique<platform::credentials::MemoryBackend>(shared); }};
};

test_support::TestCertificate* AccountConfigTest::certificate_ = nullptr;

// Runs a table of settings file, environment address and environment certificate against the
// described outcome. The rows share one folder, so a file left by an earlier row is still there
// for a later one, but it counts only when the row passes its path.
TEST_F(AccountConfigTest, SettingsFileAndEnvironmentCases) {
  write_file(dir_.path() / "ca.pem", pem());
  // A folder with the name of a certificate: the path exists, yet it cannot be read as a file.
  fs::create_directories(dir_.path() / "folder.pem");
  // For the two environment values, none and empty are different inputs. None leaves the file's
  // setting in force, while an empty or blank value hides it, as the rows with " \t " and "" show.
  struct Case {
    const char* name;
    std::optional<std::string> file;  // settings file content; none: no file
    std::optional<std::string> url;   // from the environment
    std::optional<std::string> ca;    // from the environment
    // Compared with the whole text from describe, so an invalid row also fixes which reason is
    // given.
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "unconfigured"},
      {"environment address", std::nullopt, "https://a.test", std::nullopt, "configured: https://a.test/"},
      {"file address", "KESTROVA_SERVER_URL=https://a.test/\n", std::nullopt, std::nullopt,
       "configured: https://a.test/"},
      {"environment wins", "KESTROVA_SERVER_URL=https://file.test\n", "https://env.test", std::nullopt,
       "configured: https://env.test/"},
      {"repeated key with the same value", "KESTROVA_SERVER_URL=https://a.test\nKESTROVA_SERVER_URL=https://a.test\n",
       std::nullopt, std::nullopt, "invalid: 账户配置文件存在重复变量"},
      {"repeated certificate key", "KESTROVA_SERVER_CA_FILE=a\nexport KESTROVA_SERVER_CA_FILE=a\n", "https://a.test",
       std::nullopt, "invalid: 账户配置文件存在重复变量"},
      {"another key repeats", "OTHER=1\nOTHER=2\nKESTROVA_SERVER_URL=https://a.test\n", std::nullopt, std::nullopt,
       "configured: https://a.test/"},
      {"a repeat before a malformed line", "KESTROVA_SERVER_URL=x\nKESTROVA_SERVER_URL=y\nOTHER=two words\n",
       std::nullopt, std::nullopt, "invalid: 账户配置文件存在重复变量"},
      {"two unquoted words of an unrelated key", "OTHER=two words\nKESTROVA_SERVER_URL=https://a.test\n",
       "https://a.test", "", "invalid: 账户配置文件格式错误"},
      {"not UTF-8", "OTHER=\xff\nKESTROVA_SERVER_URL=https://a.test\n", std::nullopt, std::nullopt,
       "invalid: 账户配置文件格式错误"},
      {"CR LF line ends and a comment", "# account\r\nKESTROVA_SERVER_URL=https://a.test # the service\r\n",
       std::nullopt, std::nullopt, "configured: https://a.test/"},
      {"blank environment address hides the file's", "KESTROVA_SERVER_URL=https://a.test\n", " \t ", std::nullopt,
       "unconfigured"},
      {"blanks around the file's address", "KESTROVA_SERVER_URL=\"  https://a.test  \"\n", std::nullopt, std::nullopt,
       "configured: https://a.test/"},
      {"substitution from the environment", "KESTROVA_SERVER_URL=https://${HOST_NAME}/\n", std::nullopt,
       std::nullopt, "configured: https://from-env.test/"},
      {"unparsable address", std::nullopt, "https://", std::nullopt, "invalid: 账户服务地址无效"},
      {"loopback HTTP with a port", std::nullopt, "http://localhost:8080", std::nullopt,
       "configured: http://localhost:8080/"},
      {"loopback HTTP by address", std::nullopt, "http://127.0.0.1:9", std::nullopt, "configured: http://127.0.0.1:9/"},
      {"loopback HTTP IPv6", std::nullopt, "http://[::1]:9/", std::nullopt, "configured: http://[::1]:9/"},
      {"loopback in a short IPv4 form", std::nullopt, "http://127.1", std::nullopt, "configured: http://127.0.0.1/"},
      {"loopback name in capitals", std::nullopt, "http://LOCALHOST", std::nullopt, "configured: http://localhost/"},
      {"loopback name with a final dot", std::nullopt, "http://localhost.",
       std::nullopt, "invalid: 账户服务需要 HTTPS 地址，本机联调可使用回环 HTTP 地址"},
      {"plain HTTP elsewhere", std::nullopt, "http://a.test", std::nullopt,
       "invalid: 账户服务需要 HTTPS 地址，本机联调可使用回环 HTTP 地址"},
      {"plain HTTP to another 127 address", std::nullopt, "http://127.0.0.2", std::nullopt,
       "invalid: 账户服务需要 HTTPS 地址，本机联调可使用回环 HTTP 地址"},
      {"a path below the root", std::nullopt, "https://a.test/api/", std::nullopt,
       "invalid: 账户服务需要 HTTPS 地址，本机联调可使用回环 HTTP 地址"},
      {"a user name", std::nullopt, "https://u@a.test/", std::nullopt,
       "invalid: 账户服务需要 HTTPS 地址，本机联调可使用回环 HTTP 地址"},
      {"a password", std::nullopt, "https://:p@a.test/", std::nullopt,
       "invalid: 账户服务需要 HTTPS 地址，本机联调可使用回环 HTTP 地址"},
      {"a query", std::nullopt, "https://a.test/?q=1", std::nullopt,
       "invalid: 账户服务需要 HTTPS 地址，本机联调可使用回环 HTTP 地址"},
      {"an empty query", std::nullopt, "https://a.test/?", std::nullopt,
       "invalid: 账户服务需要 HTTPS 地址，本机联调可使用回环 HTTP 地址"},
      {"a fragment", std::nullopt, "https://a.test/#f", std::nullopt,
       "invalid: 账户服务需要 HTTPS 地址，本机联调可使用回环 HTTP 地址"},
      {"another scheme", std::nullopt, "ftp://a.test/", std::nullopt,
       "invalid: 账户服务需要 HTTPS 地址，本机联调可使用回环 HTTP 地址"},
      {"certificate beside the settings file", "KESTROVA_SERVER_URL=https://a.test\nKESTROVA_SERVER_CA_FILE=ca.pem\n",
       std::nullopt, std::nullopt, "configured: https://a.test/"},
      {"missing certificate", std::nullopt, "https://a.test", "/nonexistent/ca.pem",
       "invalid: 无法读取账户服务证书"},
      {"text without a certificate", "KESTROVA_SERVER_URL=https://a.test\nKESTROVA_SERVER_CA_FILE=settings.env\n",
       std::nullopt, std::nullopt, "invalid: 账户服务证书无效"},
      {"a folder as certificate without an address", std::nullopt, std::nullopt,
       (dir_.path() / "folder.pem").string(), "unconfigured"},
      {"a folder as certificate", std::nullopt, "https://a.test", (dir_.path() / "folder.pem").string(),
       "invalid: 无法读取账户服务证书"},
      {"empty certificate from the environment hides the file's",
       "KESTROVA_SERVER_URL=https://a.test\nKESTROVA_SERVER_CA_FILE=missing.pem\n", std::nullopt, "",
       "configured: https://a.test/"},
  };
  const EnvironmentVariables environment{{"HOST_NAME", "from-env.test"}};
  for (const auto& c : cases) {
    // Declared inside the loop so that a row without a file passes no path, whatever the row
    // before it used.
    std::optional<fs::path> file;
    if (c.file) {
      file = dir_.path() / "settings.env";
      // Each row with content overwrites the same settings.env. It lies beside ca.pem, which lets
      // a row name that certificate by its bare file name.
      write_file(*file, *c.file);
    }
    std::optional<fs::path> ca;
    // An empty string becomes an empty path that is still present, so "set but empty" reaches the
    // loader as something other than "not set".
    if (c.ca) ca = fs::path(*c.ca);
    // EXPECT and the row's name let the remaining rows run after a mismatch and tell which one
    // failed.
    EXPECT_EQ(describe(load(file, c.url, ca, environment)), c.expected) << c.name;
  }
}

// Once a settings file is named it has to be readable; an address from the environment does not
// make up for it.
TEST_F(AccountConfigTest, MissingSettingsFileIsInvalidEvenWithTheEnvironment) {
  const auto client = load(dir_.path() / "absent.env", "https://a.test", std::nullopt);
  EXPECT_EQ(describe(client), "invalid: 无法读取账户配置文件");
  // A folder given as the settings file fails with the same text as a missing one.
  EXPECT_EQ(describe(load(dir_.path(), "https://a.test", std::nullopt)), "invalid: 无法读取账户配置文件");
  // Invalid names the empty address, as no address does.
  EXPECT_EQ(client.credential_target(), load(std::nullopt, std::nullopt, std::nullopt).credential_target());
}

// Tells the two bases apart by placing differently named certificates: ca.pem exists only under
// conf and env-ca.pem only under cwd, so a path resolved against the wrong folder finds nothing.
TEST_F(AccountConfigTest, RelativeCertificatePathsHaveTheirOwnBases) {
  fs::create_directories(dir_.path() / "conf");
  fs::create_directories(dir_.path() / "cwd");
  write_file(dir_.path() / "conf" / "ca.pem", pem());
  write_file(dir_.path() / "conf" / "settings.env", "KESTROVA_SERVER_CA_FILE=ca.pem\n");
  write_file(dir_.path() / "cwd" / "env-ca.pem", pem());
  // The working directory belongs to the whole process, so the old one is remembered and restored
  // at the end; later tests would otherwise start inside this test's folder.
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path() / "cwd");
  // The file's relative path is read from the file's folder, not the working directory.
  const auto from_file = resolve_service_settings(dir_.path() / "conf" / "settings.env", "https://a.test",
                                                  std::nullopt, {});
  // The result is dereferenced on the next line, so a failure has to end the test here.
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->ca_file, dir_.path() / "conf" / "ca.pem");
  EXPECT_EQ(describe(load(dir_.path() / "conf" / "settings.env", "https://a.test", std::nullopt)),
            "configured: https://a.test/");
  // The environment's relative path is read from the working directory.
  EXPECT_EQ(describe(load(std::nullopt, "https://a.test", fs::path("env-ca.pem"))), "configured: https://a.test/");
  // A ca.pem does exist beside the settings file in conf, but the environment's path is not tried
  // there, so the certificate cannot be read.
  EXPECT_EQ(describe(load(std::nullopt, "https://a.test", fs::path("ca.pem"))), "invalid: 无法读取账户服务证书");
  fs::current_path(before);
}

TEST_F(AccountConfigTest, CredentialTargetNamesTheInstanceAndTheNormalisedAddress) {
  const auto first = load(std::nullopt, "https://H:443", std::nullopt);
  EXPECT_EQ(first.credential_target(), load(std::nullopt, "https://h/", std::nullopt).credential_target());
  EXPECT_NE(first.credential_target(), load(std::nullopt, "https://h/", std::nullopt, {}, "instance-2").credential_target());
  EXPECT_NE(first.credential_target(), load(std::nullopt, "https://h:8443/", std::nullopt).credential_target());
  // Spells out the exact layout: the hash of the instance, then the hash of the instance and the
  // address joined by a bar. Stored entries are looked up by this string, so with another layout
  // existing sign-ins would no longer be found.
  const std::string expected = "Kestrova/v3/" + base::sha256_hex("instance-1") + "/account/" +
                               base::sha256_hex("instance-1|https://h/");
  EXPECT_EQ(first.credential_target(), expected);
  EXPECT_EQ(first.account_namespace(), expected);
}

// Both unusable states make service() return an error, each with its own fixed text. The text for
// an invalid configuration is general and leaves out the particular reason that describe shows.
TEST_F(AccountConfigTest, ServiceTextsOfAnUnusableConfiguration) {
  EXPECT_EQ(load(std::nullopt, std::nullopt, std::nullopt).service().error(),
            AccountError::local("登录服务暂未配置，请稍后重试。"));
  EXPECT_EQ(load(std::nullopt, "http://a.test", std::nullopt).service().error(),
            AccountError::local("账户服务配置无效，请检查配置文件、服务地址和证书。"));
}

// Without an explicit path, server.env in the given folder is chosen only if it is a file. The
// steps go from no entry, to a folder of that name, to a real file.
TEST_F(AccountConfigTest, SettingsFileBesideTheProgramOnlyWhenItIsAFile) {
  EXPECT_EQ(choose_settings_file(std::nullopt, dir_.path()), std::nullopt);
  fs::create_directories(dir_.path() / "server.env");
  EXPECT_EQ(choose_settings_file(std::nullopt, dir_.path()), std::nullopt);
  fs::remove(dir_.path() / "server.env");
  // An empty file is enough: the choice depends on what kind of entry it is, not on its content.
  write_file(dir_.path() / "server.env", "");
  EXPECT_EQ(choose_settings_file(std::nullopt, dir_.path()), dir_.path() / "server.env");
  // An explicit path wins over the server.env that now exists and comes back unchanged.
  EXPECT_EQ(choose_settings_file(fs::path("/elsewhere.env"), dir_.path()), fs::path("/elsewhere.env"));
}

}  // namespace
}  // namespace kestrova::runtime::account
