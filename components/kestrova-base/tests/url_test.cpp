#include "kestrova/base/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace kestrova::base {
namespace {

// Inputs whose parse must agree with a browser engine's URL parser, one case
// per rule: case, default ports, IPv4 forms, IPv6 compression, dot segments,
// backslashes, tabs and newlines, userinfo, bare "?" and "#", IDNA, and
// hosts and ports that must be refused.
const std::vector<std::string> kUrlCorpus = {
    "HTTP://LocalHost:80/v1///",
    "https://Example.COM:443/a/b",
    "https://example.com:8443/",
    "http://example.com:0080/x",
    "http://example.com:/x",
    "ws://h:80/", "wss://h:443/", "ftp://h:21/", "ftp://h:22/",
    "http://127.1/",
    "http://0x7f.1/",
    "http://0x7F.0.0.1:8080/v1",
    "http://0177.0.0.1/",
    "http://2130706433/",
    "http://127.0.0.1./",
    "http://4294967296/",
    "http://256.0.0.1/",
    "http://1.2.3.4.5/",
    "http://1.2.3.09/",
    "http://0x/",
    "http://foo.0x/",
    "http://foo.09/",
    "http://1.2.3.4.x/",
    "http://[0:0::1]/",
    "http://[::1]:8000/v1",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:0::0:2:3:4:5]/",
    "http://[::ffff:192.168.0.1]/",
    "http://[::ffff:192.168.0.01]/",
    "http://[FE80::1]/",
    "http://[::1/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1::2::3]/",
    "http://[g::1]/",
    "http://h/a/./b/../c",
    "http://h/a/%2e/b/%2E%2e/c",
    "http://h/a/%2e%2E",
    "http://h/a/..",
    "http://h/..//x",
    "http://h/a/.",
    "http:\\\\h\\a\\b",
    "https:/\\h/p",
    "http:h/p",
    "http:///h/p",
    "  http://h/p  ",
    "ht\ttp://h\n/p\r/q",
    "http://u:p@h/",
    "http://u@h/",
    "http://:p@h/",
    "http://u:p:q@h/",
    "http://a@b@h/",
    "http://u%40:p%3A@h/",
    "http://us er:pa\"ss@h/",
    "http://@h/",
    "http://u@/",
    "http://u:p@/",
    "http://h?",
    "http://h#",
    "http://h/?#",
    "http://h/p?a=1&b='2'#frag ment",
    "http://h/p?q\"<>`#f\"<>`",
    "http://h/ sp{a}c`e^|",
    "https://例子.测试/",
    "https://Bücher.example/",
    "https://xn--bcher-kva.example/",
    "https://faß.de/",
    "https://ＥＸＡＭＰＬＥ．ｃｏｍ/",
    "https://-leading.example/",
    "https://ab--c.example/",
    "https://xn--a.example/",
    "https://a..b/",
    "https://%65xample.com/",
    "https://ex%2fample.com/",
    "https://exa%zzmple.com/",
    "https://ex ample.com/",
    "https://ex<ample.com/",
    "https://ex^ample.com/",
    "https://ex_ample.com/",
    "https://\xE2\x80\x8D.example/",
    "http://h:65535/",
    "http://h:65536/",
    "http://h:8a/",
    "http://h:-1/",
    "http://:80/",
    "http:///",
    "http://",
    "http:",
    "ftp://h",
    "mailto:x",
    "mailto:Some One <x@y>?subject=a b#f",
    "/chat/completions",
    "chat/completions",
    "",
    "1http://h/",
    "foo://User:Pass@Host.Example:99/a/../b?q#f",
    "foo://h:0/",
    "foo://ex ample/",
    "foo://exa%zzmple/",
    "foo://例子/",
    "foo://[::1]/",
    "foo://:80/",
    "foo://",
    "foo:/a/b",
    "foo:/.//a",
    "foo:///a",
    "web+demo:/.//not-a-host/",
    "foo:\\a\\b",
    "file:///etc/passwd",
    "file://localhost/etc",
    "file://Server/share",
    "file:///C|/dir/..",
    "file:c:/x",
    "file:/a/../../b",
    "https://h/responses/",
    "https://api.example.com/v1/chat/completions",
    "https://h/\xF0\x9F\x98\x80?\xE4\xBD\xA0#\xE5\xA5\xBD",
};

std::string node_form(const std::optional<Url>& url) {
  nlohmann::json out;
  if (!url) {
    out["ok"] = false;
    return out.dump();
  }
  out["ok"] = true;
  out["href"] = url->href();
  out["protocol"] = url->scheme + ":";
  out["username"] = url->username;
  out["password"] = url->password;
  out["hostname"] = url->host.value_or("");
  out["port"] = url->port ? std::to_string(*url->port) : "";
  out["pathname"] = url->path;
  out["search"] = url->query && !url->query->empty() ? "?" + *url->query : "";
  out["hash"] = url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "";
  return out.dump();
}

class UrlCorpus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    std::string tmpl = (std::filesystem::temp_directory_path() / "url-corpus-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(UrlCorpus, AgreesWithNodeOnComponentsAndFailures) {
  std::ofstream(dir_ / "in.json") << nlohmann::json(kUrlCorpus).dump();
  std::ofstream(dir_ / "run.js") << R"(
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((s) => {
  try {
    const u = new URL(s);
    return JSON.stringify({ok: true, href: u.href, protocol: u.protocol, username: u.username,
      password: u.password, hostname: u.hostname, port: u.port, pathname: u.pathname,
      search: u.search, hash: u.hash});
  } catch (e) { return JSON.stringify({ok: false}); }
});
fs.writeFileSync(process.argv[3], JSON.stringify(out));
)";
  std::string command = "node '" + (dir_ / "run.js").string() + "' '" + (dir_ / "in.json").string() +
                        "' '" + (dir_ / "out.json").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto expected = nlohmann::json::parse(std::ifstream(dir_ / "out.json"));
  ASSERT_EQ(expected.size(), kUrlCorpus.size());
  for (std::size_t i = 0; i < kUrlCorpus.size(); ++i) {
    // Objects compared field by field after a parse, so key order is irrelevant.
    EXPECT_EQ(nlohmann::json::parse(node_form(parse_url(kUrlCorpus[i]))),
              nlohmann::json::parse(expected[i].get<std::string>()))
        << "input: " << kUrlCorpus[i];
  }
}

TEST(Url, KeepsQueryAndFragmentPresenceThatSearchHides) {
  auto bare = parse_url("http://h/?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->query, "");
  EXPECT_EQ(bare->fragment, "");
  EXPECT_EQ(bare->href(), "http://h/?#");
  auto none = parse_url("http://h/");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->query);
  EXPECT_FALSE(none->fragment);
  auto opaque = parse_url("mailto:x");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_TRUE(opaque->opaque_path);
}

}  // namespace
}  // namespace kestrova::base
