/*
 * Exercises the provider catalog from its text form to its lookups: documents are parsed, loaded
 * from a folder, refused with exact messages, written out for the front end and searched. The
 * edited documents start from a fresh mini_catalog, are changed as JSON and dumped again, so a
 * test controls the very bytes the parser sees. The revision stamped on the model adapters serves
 * as a fingerprint: two texts with the same revision count as the same catalog. Tests share no
 * state, and the one that writes files does so in its own temporary folder.
 */
#include "kestrova/runtime/gateway/provider_catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "kestrova/base/json.hpp"
#include "kestrova/runtime/models/models.hpp"
#include "catalog_testing.hpp"

namespace kestrova::runtime::provider_catalog_tests {
namespace {

namespace fs = std::filesystem;
using testing::catalog_model;
using testing::mini_catalog;
using testing::TempDir;

// One model can stand for the whole catalog because a revision is common to all its models, which
// the built-in catalog test checks entry by entry. at() throws if the first provider or its first
// model is absent.
std::string revision_of(const std::vector<CatalogProvider>& providers) {
  return providers.at(0).models.at(0).adapter.revision;
}

// A failed parse is recorded as a test failure and gives an empty string, so callers can compare
// revisions without checking first. The streamed error() is evaluated just when the check fails,
// which matters because error() may not be called on a success.
std::string parsed_revision(const nlohmann::json& document) {
  auto parsed = provider_catalog::parse(document.dump());
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? revision_of(*parsed) : std::string();
}

// The value with the keys of every object in descending order.
nlohmann::ordered_json reversed_keys(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // nlohmann::json iterates its keys in ascending order, so walking this list backwards gives
    // descending order. ordered_json keeps the order of insertion: {"a":1,"b":2} comes out as
    // {"b":2,"a":1}.
    std::vector<std::string> keys;
    for (const auto& [key, member] : value.items()) keys.push_back(key);
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) out[*key] = reversed_keys(value.at(*key));
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Elements keep their order, as it carries meaning; just the objects inside them are reversed.
    for (const auto& element : value) out.push_back(reversed_keys(element));
    return out;
  }
  // Scalars cross from one JSON type to the other as text, which keeps 5 an integer and 5.0 a
  // float.
  return nlohmann::ordered_json::parse(value.dump());
}

// Content errors carry a bare message between this fixed start and end. Format errors use another
// sentence, with a line and column, built in their own test.
std::string wrapped(std::string_view text) {
  return "provider-catalog.json 无效：" + std::string(text) + "；请修正后重启应用";
}

TEST(ProviderCatalog, BuiltInCatalogListsSixProvidersListByList) {
  auto parsed = provider_catalog::parse(provider_catalog::builtin_text());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(provider_catalog::builtin_text().ends_with("}\n"));
  // provider: each list with its model ids, in order.
  const std::map<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>> expected{
      {"deepseek", {{"api", {"deepseek-flash"}}}},
      {"qwen",
       {{"api", {"qwen3.7-plus", "qwen3.8-max", "qwen3.8-flash"}},
        {"token", {"qwen3.7-plus", "qwen3.8-max", "qwen3.8-flash"}},
        {"coding", {"qwen3.7-plus"}}}},
      {"glm", {{"api", {"glm-5.3", "glm-5.3-flash", "glm-5.3-flashx"}}, {"coding", {"glm-5.3", "glm-5.3-flash"}}}},
      {"minimax", {{"api", {"MiniMax-M3.1-Flash", "MiniMax-M3"}}, {"token", {"MiniMax-M3.1-Flash"}}}},
      {"kimi",
       {{"api", {"kimi-k3.1-pro", "kimi-k3.1-pro-highspeed", "kimi-k3", "kimi-k2.7-code", "kimi-k2.7-code-highspeed"}},
        {"coding", {"kimi-for-coding", "k3.1-pro", "k3.1-pro-highspeed", "k3", "k3-256k", "kimi-for-coding-highspeed"}}}},
      {"mimo", {{"api", {"mimo-v2.6-pro", "mimo-v2.6-flash"}}, {"token", {"mimo-v2.6-pro", "mimo-v2.6-flash"}}}},
  };
  // The expected map sorts its keys, so it cannot show the order of providers; this list checks it
  // separately.
  std::vector<std::string> ids;
  for (const CatalogProvider& provider : *parsed) ids.push_back(provider.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"deepseek", "qwen", "glm", "minimax", "kimi", "mimo"}));

  const std::string revision = revision_of(*parsed);
  ASSERT_TRUE(revision.starts_with("2026-10-24-kimi-k3.1:"));
  // A revision is the document's own label, a colon and 64 more characters.
  EXPECT_EQ(revision.size(), std::string("2026-10-24-kimi-k3.1:").size() + 64);
  for (const CatalogProvider& provider : *parsed) {
    const auto& lists = expected.at(provider.id);
    // An assertion rather than an expectation, because the loop below indexes services by the
    // length of the expected list.
    ASSERT_EQ(provider.services.size(), lists.size()) << provider.id;
    EXPECT_EQ(provider.services[0].name, "API");
    for (std::size_t s = 0; s < lists.size(); ++s) {
      const CatalogService& service = provider.services[s];
      EXPECT_EQ(service.id, lists[s].first);
      std::vector<std::string> models;
      for (const core::ModelConfig& config : service.models) {
        models.push_back(config.model);
        EXPECT_EQ(config.preset, provider.id);
        EXPECT_EQ(config.adapter.catalog, provider.id);
        EXPECT_EQ(config.adapter.service, service.id);
        EXPECT_EQ(config.adapter.revision, revision);
        EXPECT_TRUE(config.auth);
        // Catalog entries are templates without identity; the keyring tests show ids and versions
        // appearing once a provider is connected.
        EXPECT_TRUE(config.id.empty() && config.version.empty());
        // One base address per list; the plans use another, but MiniMax's.
        EXPECT_TRUE(config.base_url.starts_with("https://"));
        EXPECT_EQ(config.base_url, service.models[0].base_url);
        const bool shares = provider.id == "minimax";
        if (s > 0) {
          // Compares two truth values: for minimax the addresses must be equal, for the other
          // providers they must differ. Index 0 is skipped, since it would be compared with
          // itself.
          EXPECT_EQ(config.base_url == provider.services[0].models[0].base_url, shares) << service.id;
        }
      }
      EXPECT_EQ(models, lists[s].second) << provider.id << "/" << service.id;
      EXPECT_TRUE(service.purchase_url.starts_with("https://"));
    }
    // The provider's own models are also its first service, so both must have the same length.
    EXPECT_EQ(provider.models.size(), provider.services[0].models.size());
  }
  // Positions follow the provider order checked above: 0 is deepseek, 2 is glm and 3 is minimax,
  // whose second model is MiniMax-M3.
  const core::ModelConfig& flash = parsed->at(0).models.at(0);
  EXPECT_EQ(flash.protocol, core::ModelProtocol::responses);
  EXPECT_EQ(flash.efforts, (std::vector<std::string>{"none", "low", "high", "max"}));
  EXPECT_EQ(flash.default_effort, "high");
  EXPECT_EQ(flash.adapter.replaces.size(), 3u);
  EXPECT_EQ(flash.adapter.metadata.at("comp_hash"), "3000");
  const core::ModelConfig& glm = parsed->at(2).models.at(0);
  EXPECT_FALSE(glm.image);
  EXPECT_EQ(glm.adapter.parameters.at("thinking.type"), "enabled");
  EXPECT_TRUE(parsed->at(3).models.at(1).fast);
}

TEST(ProviderCatalog, FingerprintFollowsValuesAndOrderOnly) {
  const nlohmann::json base = mini_catalog();
  // Every object's keys in reverse order, indented.
  const std::string same_text = reversed_keys(base).dump(3);
  // The reference the other texts are measured against. Key order and indentation must not move
  // it, while the order of array elements must.
  const std::string revision = parsed_revision(base);
  {
    auto parsed = provider_catalog::parse(same_text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(revision_of(*parsed), revision);
  }
  {
    // Defaults written out give the same text.
    nlohmann::json defaults = base;
    auto& beta = defaults["providers"][1];
    // An empty array equals leaving the list out. null in the same place is a format error,
    // checked further down, whereas default_effort below does accept null.
    beta["services"] = nlohmann::json::array();
    beta["connection_hint"] = "";
    beta["purchase_url"] = "";
    auto& model = beta["models"][0];
    model["parameters"] = nlohmann::json::object();
    model["metadata"] = nlohmann::json::object();
    model["replaces"] = nlohmann::json::array();
    model["options"] = nlohmann::json::array();
    model["default_effort"] = nullptr;
    EXPECT_EQ(parsed_revision(defaults), revision);
  }
  using Change = std::function<void(nlohmann::json&)>;
  // Each entry makes one edit that must give a new revision. The float case is the subtle one: 5
  // and 5.0 compare equal as numbers but are written differently. The swaps show that array order
  // counts although key order does not.
  const std::vector<std::pair<std::string, Change>> changes{
      {"a label", [](nlohmann::json& d) { d["providers"][0]["models"][0]["options"][0]["label"] = "关闭"; }},
      {"the revision", [](nlohmann::json& d) { d["revision"] = "r2"; }},
      {"an integer as a float",
       [](nlohmann::json& d) { d["providers"][0]["models"][0]["parameters"]["top_k"] = 5.0; }},
      {"provider order",
       [](nlohmann::json& d) { std::swap(d["providers"][0], d["providers"][1]); }},
      {"service order",
       [](nlohmann::json& d) { std::swap(d["providers"][0]["services"][0], d["providers"][0]["services"][1]); }},
      {"model order", [](nlohmann::json& d) { std::swap(d["providers"][0]["models"][0], d["providers"][0]["models"][1]); }},
      {"option order",
       [](nlohmann::json& d) {
         auto& options = d["providers"][0]["models"][0]["options"];
         std::swap(options[0], options[1]);
       }},
  };
  for (const auto& [what, change] : changes) {
    // A fresh copy for each case, so that edits do not pile up and hide one that has no effect.
    nlohmann::json changed = base;
    change(changed);
    // A text that no longer parsed would also differ here, with its empty revision, but
    // parsed_revision has already failed the test by then.
    EXPECT_NE(parsed_revision(changed), revision) << what;
  }
}

TEST(ProviderCatalog, ReadsTheLocalFileUpToItsLimit) {
  TempDir dir;
  // No file: the built-in catalog.
  auto builtin = provider_catalog::load(dir.path());
  ASSERT_TRUE(builtin) << builtin.error();
  EXPECT_EQ(builtin->size(), 6u);

  std::string text = mini_catalog().dump();
  // Spaces after a JSON document are ignored, so the padding changes the size and nothing else.
  // The text lands exactly on the limit, which must still load.
  text.resize(provider_catalog::kMaxBytes, ' ');
  testing::write_file(dir.path() / "provider-catalog.json", text);
  auto exact = provider_catalog::load(dir.path());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 2u);

  // One byte over the limit is refused.
  text.push_back(' ');
  testing::write_file(dir.path() / "provider-catalog.json", text);
  EXPECT_EQ(provider_catalog::load(dir.path()).error(), provider_catalog::kTooLarge);

  // The byte 0xff cannot occur in UTF-8, so the file must be refused for its encoding rather than
  // for the fields it lacks.
  testing::write_file(dir.path() / "provider-catalog.json", "{\"revision\": \"\xff\"}");
  EXPECT_EQ(provider_catalog::load(dir.path()).error(), provider_catalog::kNotUtf8);

  // A folder in the file's place exists and is not read past.
  fs::remove(dir.path() / "provider-catalog.json");
  // The path exists but cannot be read as a file. That must be reported as a failed read and not
  // be taken for a missing file, which would bring in the built-in catalog.
  fs::create_directory(dir.path() / "provider-catalog.json");
  EXPECT_EQ(provider_catalog::load(dir.path()).error(), provider_catalog::kReadFailed);
  auto outcome = provider_catalog::load_cached(dir.path());
  // load_cached does not return an error of its own: the message takes the place of the provider
  // list in the variant, marked authoritative and without a notice.
  EXPECT_TRUE(outcome.authoritative);
  EXPECT_FALSE(outcome.notice);
  EXPECT_EQ(std::get<std::string>(outcome.catalog), provider_catalog::kReadFailed);
}

TEST(ProviderCatalog, LeadingByteOrderMarksAreSkipped) {
  const std::string text = mini_catalog().dump();
  const std::string revision = revision_of(*provider_catalog::parse(text));
  // One mark and three in a row. The revision must equal that of the bare text, so the marks do
  // not enter the fingerprint.
  for (std::string prefix : {"\xEF\xBB\xBF", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF"}) {
    auto parsed = provider_catalog::parse(prefix + text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(revision_of(*parsed), revision);
  }
}

TEST(ProviderCatalog, FormatErrorsNameTheirLineAndColumn) {
  auto format = [](int line, int column) {
    return "provider-catalog.json 格式或字段错误（第 " + std::to_string(line) + " 行，第 " + std::to_string(column) +
           " 列），请修正后重启应用";
  };
  nlohmann::json option_key = mini_catalog();
  option_key["providers"][0]["models"][0]["options"][0]["extra"] = 1;
  // An indented dump spreads the document over many lines, so that the line and the column are
  // both put to the test.
  std::string text = option_key.dump(1);
  // The reader stops at the closing quote of the unknown key.
  std::size_t at = text.find("\"extra\"") + std::string("\"extra\"").size() - 1;
  // Lines count from 1, so the line is one more than the newlines before the position.
  int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
  // Columns count from 1 as well: the character right after a newline is at distance 1 from it.
  int column = static_cast<int>(at - text.rfind('\n', at));
  EXPECT_EQ(provider_catalog::parse(text).error(), format(line, column));

  // For missing fields and a null list just the start of the message is compared, which leaves the
  // reported position open.
  nlohmann::json no_models = mini_catalog();
  no_models["providers"][1].erase("models");
  EXPECT_TRUE(provider_catalog::parse(no_models.dump()).error().starts_with("provider-catalog.json 格式或字段错误"));
  nlohmann::json no_purchase = mini_catalog();
  no_purchase["providers"][0]["services"][0].erase("purchase_url");
  EXPECT_TRUE(provider_catalog::parse(no_purchase.dump()).error().starts_with("provider-catalog.json 格式或字段错误"));
  EXPECT_EQ(provider_catalog::parse(mini_catalog().dump() + "x").error(), format(1, static_cast<int>(mini_catalog().dump().size()) + 1));
  nlohmann::json null_services = mini_catalog();
  null_services["providers"][1]["services"] = nullptr;
  EXPECT_TRUE(provider_catalog::parse(null_services.dump()).error().starts_with("provider-catalog.json 格式或字段错误"));
}

TEST(ProviderCatalog, ContentErrorsComeWrapped) {
  using Change = std::function<void(nlohmann::json&)>;
  // Copies the second provider under ids p0, p1 and so on, so that a long list breaks the limit on
  // count and not the rule against duplicate ids.
  auto provider = [](int i) {
    nlohmann::json p = mini_catalog()["providers"][1];
    p["id"] = "p" + std::to_string(i);
    return p;
  };
  // Each case has a name for failure output, one edit to a valid document, and the bare message
  // expected inside the common wrapping.
  const std::vector<std::tuple<std::string, Change, std::string>> cases{
      {"schema 2", [](nlohmann::json& d) { d["schema_version"] = 2; }, "不支持的 schema_version 或无效的 revision"},
      {"blank revision", [](nlohmann::json& d) { d["revision"] = "   "; }, "不支持的 schema_version 或无效的 revision"},
      {"33 providers",
       [&](nlohmann::json& d) {
         d["providers"] = nlohmann::json::array();
         // Ids p0 to p32 make 33 providers, one above the limit of 32.
         for (int i = 0; i < 33; ++i) d["providers"].push_back(provider(i));
       },
       "供应商数量须为 1–32"},
      {"no providers", [](nlohmann::json& d) { d["providers"] = nlohmann::json::array(); }, "供应商数量须为 1–32"},
      {"provider twice", [](nlohmann::json& d) { d["providers"][1]["id"] = "alpha"; }, "供应商 ID 重复"},
      {"upper-case id", [](nlohmann::json& d) { d["providers"][1]["id"] = "Beta"; }, "供应商 ID、名称或说明无效"},
      {"service api", [](nlohmann::json& d) { d["providers"][0]["services"][0]["id"] = "api"; },
       "服务类型 ID 或名称无效、重复"},
      {"2049-byte documentation serving as purchase address",
       [](nlohmann::json& d) {
         std::string doc = "https://docs.example.com/";
         // The prefix has 25 characters, so 2024 letters bring the address to 2049 bytes. This
         // provider has no purchase address and its documentation stands in, hence the message for
         // the purchase address and not the one for documentation.
         doc += std::string(2049 - doc.size(), 'a');
         d["providers"][1]["documentation"] = doc;
       },
       "官网地址须为不含凭据的 HTTPS 地址"},
      {"2049-byte purchase address",
       [](nlohmann::json& d) {
         std::string url = "https://buy.example.com/";
         d["providers"][0]["purchase_url"] = url + std::string(2049 - url.size(), 'b');
       },
       "官网地址须为不含凭据的 HTTPS 地址"},
      {"a plan's purchase address over http",
       [](nlohmann::json& d) { d["providers"][0]["services"][1]["purchase_url"] = "http://buy.example.com/"; },
       "官网地址须为不含凭据的 HTTPS 地址"},
      {"purchase address that does not parse", [](nlohmann::json& d) { d["providers"][0]["purchase_url"] = "nope"; },
       "官网地址无效"},
      {"documentation with credentials",
       [](nlohmann::json& d) { d["providers"][1]["documentation"] = "https://u:p@docs.example.com/"; },
       "供应商文档地址须为不含凭据的 HTTPS 地址"},
      {"a model twice in one list",
       [](nlohmann::json& d) { d["providers"][0]["models"][1]["model"] = "a1"; }, "同一供应商的模型 ID 重复"},
      {"a model twice in a service",
       [](nlohmann::json& d) { d["providers"][0]["services"][0]["models"].push_back(catalog_model("a1")); },
       "服务类型中的模型 ID 重复"},
      {"a replaced id still listed",
       [](nlohmann::json& d) { d["providers"][0]["models"][0]["replaces"] = {"a2"}; }, "替代型号重复或仍在当前目录中"},
      {"a replaced id twice",
       [](nlohmann::json& d) {
         d["providers"][0]["models"][0]["replaces"] = {"old"};
         d["providers"][0]["models"][1]["replaces"] = {"old"};
       },
       "替代型号重复或仍在当前目录中"},
      {"8 services",
       [](nlohmann::json& d) {
         auto& services = d["providers"][0]["services"];
         // The provider already has two services, so six more with ids of their own make eight.
         for (int i = 0; i < 6; ++i) {
           nlohmann::json s = services[0];
           s["id"] = "more" + std::to_string(i);
           services.push_back(s);
         }
       },
       "服务类型过多"},
      {"provider id kestrova", [](nlohmann::json& d) { d["providers"][1]["id"] = "kestrova"; },
       std::string(models::kHostedMessage)},
      {"http loopback base",
       [](nlohmann::json& d) { d["providers"][1]["models"][0]["base_url"] = "http://127.0.0.1:8080/v1"; },
       std::string(provider_catalog::kHttpsOnly)},
  };
  for (const auto& [what, change, text] : cases) {
    nlohmann::json document = mini_catalog();
    change(document);
    auto parsed = provider_catalog::parse(document.dump());
    // Stops at the first document that is accepted, because the next line reads error(), which
    // needs a failure.
    ASSERT_FALSE(parsed) << what;
    EXPECT_EQ(parsed.error(), wrapped(text)) << what;
  }
  // 2048 bytes pass.
  nlohmann::json longest = mini_catalog();
  const std::string url = "https://buy.example.com/";
  // The prefix has 24 characters, so 2024 letters make exactly 2048 bytes, the longest address
  // allowed.
  longest["providers"][0]["purchase_url"] = url + std::string(2048 - url.size(), 'b');
  EXPECT_TRUE(provider_catalog::parse(longest.dump()));
  // Across lists both are allowed.
  nlohmann::json across = mini_catalog();
  // The rules on repeated models and replaced ids apply within one list. Here the provider's own
  // list and a plan both have a1, and both name "old" as replaced.
  across["providers"][0]["models"][0]["replaces"] = {"old"};
  across["providers"][0]["services"][0]["models"][0]["replaces"] = {"old"};
  auto parsed = provider_catalog::parse(across.dump());
  ASSERT_TRUE(parsed) << parsed.error();
  // Parsing puts the own models first as service "api", so the plan at index 0 in the document is
  // at index 1 here.
  EXPECT_EQ(parsed->at(0).services.at(1).models.at(0).model, "a1");
}

TEST(ProviderCatalog, FrontEndFormListsOwnModelsTwice) {
  auto parsed = provider_catalog::parse(mini_catalog().dump());
  ASSERT_TRUE(parsed);
  const nlohmann::json written = provider_catalog::front_end_form(*parsed);
  // As the page receives it: each provider's members in the record's order.
  EXPECT_TRUE(base::json::to_string(written).starts_with(R"({"providers":[{"id":"alpha","name":"Alpha","description":)"))
      << base::json::to_string(written).substr(0, 120);
  nlohmann::json form = base::json::expand_written(written);
  ASSERT_EQ(form.size(), 1u);
  const nlohmann::json& alpha = form["providers"][0];
  // The provider's purchase address is not kept at provider level: it moves to the "api" service,
  // where the next lines find it.
  EXPECT_FALSE(alpha.contains("purchase_url"));
  EXPECT_EQ(alpha["services"][0]["id"], "api");
  EXPECT_EQ(alpha["services"][0]["purchase_url"], "https://buy.example.com/alpha");
  // The own models appear twice in the form, at the provider and under "api", and both copies must
  // be equal, including the service name in their adapters.
  EXPECT_EQ(alpha["models"], alpha["services"][0]["models"]);
  EXPECT_EQ(alpha["models"][0]["adapter"]["service"], "api");
  EXPECT_EQ(alpha["services"][1]["models"][0]["adapter"]["service"], "plan");
  // The beta provider has no purchase address: its documentation serves.
  EXPECT_EQ(form["providers"][1]["services"][0]["purchase_url"], form["providers"][1]["documentation"]);
  // The form reads back to the same catalog.
  auto back = provider_catalog::from_value(alpha);
  // A full round trip: the form is read into a provider, written again and compared with where it
  // started, so a field lost either way shows up.
  ASSERT_TRUE(back);
  EXPECT_EQ(base::json::expand_written(provider_catalog::to_value(*back)), alpha);
}

TEST(ProviderCatalog, FindServiceLooksForProviderThenServiceThenRevision) {
  auto parsed = provider_catalog::parse(mini_catalog().dump());
  ASSERT_TRUE(parsed);
  // find_service takes the result of a load, not a bare list, so that a failed load can be passed
  // in too, as the end of this test does.
  const core::TextResult<std::vector<CatalogProvider>> catalog = *parsed;
  const std::string current = revision_of(*parsed);
  // Has the shape of a real revision, a label and 64 characters, but belongs to no catalog used
  // here.
  const std::string stale = "r0:" + std::string(64, '0');
  struct Case {
    std::string provider, service;
    // None means the caller does not care about the revision. An empty string is still compared,
    // and fails.
    std::optional<std::string> revision;
    std::optional<std::string> error;  // none: found
  };
  // Cases with several wrong parts fix the order of checks: a wrong provider is reported before a
  // wrong service, and that before a stale revision. "Alpha" shows that ids are compared with
  // regard to case.
  const std::vector<Case> cases{
      {"alpha", "api", current, std::nullopt},
      {"alpha", "plan", std::nullopt, std::nullopt},
      {"alpha", "plan", stale, std::string(provider_catalog::kRevisionChanged)},
      {"alpha", "plan", "", std::string(provider_catalog::kRevisionChanged)},
      {"Alpha", "api", current, std::string(provider_catalog::kNoProvider)},
      {"gone", "nothing", stale, std::string(provider_catalog::kNoProvider)},
      {"alpha", "nothing", stale, std::string(provider_catalog::kNoService)},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> revision;
    // The view points into the case's own string, which outlives the call.
    if (c.revision) revision = *c.revision;
    auto found = provider_catalog::find_service(catalog, c.provider, c.service, revision);
    if (c.error) {
      ASSERT_FALSE(found) << c.provider << "/" << c.service;
      EXPECT_EQ(found.error(), *c.error);
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->id, c.service);
      EXPECT_EQ(found->models.front().adapter.service, c.service);
    }
  }
  const core::TextResult<std::vector<CatalogProvider>> failed = std::unexpected(std::string("目录加载失败"));
  // The message of the failed load comes back unchanged, although the provider and service asked
  // for would be valid.
  EXPECT_EQ(provider_catalog::find_service(failed, "alpha", "api", std::nullopt).error(), "目录加载失败");
}

}  // namespace
}  // namespace kestrova::runtime::provider_catalog_tests
