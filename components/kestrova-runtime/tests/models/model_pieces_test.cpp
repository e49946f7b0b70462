// The model pieces the gateway needs: the credential record, the parameter
// writer and the effort lookup.

#include <gtest/gtest.h>

#include "kestrova/runtime/models/model_credentials.hpp"
#include "kestrova/runtime/models/model_metadata.hpp"
#include "kestrova/runtime/models/model_parameters.hpp"

namespace kestrova::runtime {
namespace {

using nlohmann::json;

// A record may be an object or a two-element array of key and headers, and unknown members of the
// object are skipped. Any text that does not parse as a record comes back unchanged as the key, so
// each fallback row repeats its input.
TEST(ModelCredentials, DecodeReadsTheRecordOrTakesTheWholeTextAsTheKey) {
  struct Case {
    std::string text;
    std::string key;
    std::map<std::string, std::string> headers;
  };
  const std::vector<Case> cases = {
      {"sk-plain", "sk-plain", {}},
      {"kestrova-credentials-v1:{\"key\":\"sk-1\",\"headers\":{\"x-b\":\"2\",\"x-a\":\"1\"}}", "sk-1", {{"x-a", "1"}, {"x-b", "2"}}},
      {"kestrova-credentials-v1:[\"sk-2\",{\"x\":\"v\"}]", "sk-2", {{"x", "v"}}},
      {"kestrova-credentials-v1:{\"key\":\"sk-3\",\"headers\":{},\"other\":1}", "sk-3", {}},
      // Not a record: missing member, a repeated member, a number as a value, trailing text.
      {"kestrova-credentials-v1:{\"key\":\"sk\"}", "kestrova-credentials-v1:{\"key\":\"sk\"}", {}},
      {"kestrova-credentials-v1:{\"key\":\"a\",\"key\":\"b\",\"headers\":{}}",
       "kestrova-credentials-v1:{\"key\":\"a\",\"key\":\"b\",\"headers\":{}}", {}},
      {"kestrova-credentials-v1:{\"key\":\"a\",\"headers\":{\"x\":1}}", "kestrova-credentials-v1:{\"key\":\"a\",\"headers\":{\"x\":1}}", {}},
      {"kestrova-credentials-v1:", "kestrova-credentials-v1:", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    const Credentials decoded = model_credentials::decode(c.text);
    EXPECT_EQ(decoded.key, c.key) << c.text;
    EXPECT_EQ(decoded.headers, c.headers) << c.text;
  }
  EXPECT_EQ(base::json::to_string(Credentials("k", {{"b", "2"}, {"a", "1"}})), R"({"key":"k","headers":{"a":"1","b":"2"}})");
}

// Dots in a parameter name lead into nested objects, which are created where missing. A value on
// the way that is not an object is replaced by one, while existing siblings such as summary stay.
TEST(ModelParameters, ApplyParametersWritesPathsInByteOrder) {
  struct Case {
    json body;
    core::JsonMembers parameters;
    json expected;
  };
  // In byte order "a.b" comes before "a.b.c": 5 is written first, then replaced by an object
  // holding c. In the opposite order the 5 would wipe out c.
  const std::vector<Case> cases = {
      {{{"reasoning", "low"}}, {{"reasoning.effort", "high"}}, {{"reasoning", {{"effort", "high"}}}}},
      {{{"reasoning", {{"summary", "auto"}}}}, {{"reasoning.effort", "high"}}, {{"reasoning", {{"effort", "high"}, {"summary", "auto"}}}}},
      // The shorter path comes first, so the longer one writes inside what it set.
      {json::object(), {{"reasoning", {{"a", 1}}}, {"reasoning.effort", "max"}}, {{"reasoning", {{"a", 1}, {"effort", "max"}}}}},
      {json::object(), {{"a.b.c", true}, {"a.b", 5}}, {{"a", {{"b", {{"c", true}}}}}}},
      {{{"thinking", 3}}, {{"thinking.type", "enabled"}, {"enable_thinking", false}},
       {{"thinking", {{"type", "enabled"}}}, {"enable_thinking", false}}},
  };
  for (const auto& c : cases) {
    // apply_parameters edits its argument in place, so it gets a copy and the original body
    // remains for the failure message.
    json body = c.body;
    model_parameters::apply_parameters(body, c.parameters);
    EXPECT_EQ(body, c.expected) << c.body.dump();
  }
}

// The extra.flag parameter belongs to the configuration rather than to an option, so the tests can
// tell whether it is written with and without options.
core::ModelConfig config_with_options(std::vector<core::ReasoningOption> options, std::optional<std::string> effort) {
  core::ModelConfig config;
  config.model = "m";
  config.adapter.options = std::move(options);
  config.adapter.parameters = {{"extra.flag", true}};
  config.default_effort = std::move(effort);
  return config;
}

// With options present, both reasoning and reasoning_effort leave the body before the chosen
// option's parameters are written. Without options they stay as the caller sent them.
TEST(ModelParameters, EffortParameterReplacesReasoningOnlyWhenOptionsExist) {
  const json body = {{"reasoning", {{"effort", "low"}}}, {"reasoning_effort", "low"}, {"input", json::array()}};
  {
    json with_options = body;
    model_parameters::effort_parameter(
        config_with_options({{"deep", "Deep", {{"thinking.type", "enabled"}}}, {"fast", "Fast", {{"thinking.type", "disabled"}}}},
                            "deep"),
        with_options);
    // default_effort "deep" picks the first option, so thinking.type becomes enabled; input is
    // untouched and extra.flag is added.
    EXPECT_EQ(with_options, (json{{"extra", {{"flag", true}}}, {"input", json::array()}, {"thinking", {{"type", "enabled"}}}}));
  }
  {
    // An effort that no option has: the reasoning members still go.
    json unmatched = body;
    model_parameters::effort_parameter(config_with_options({{"deep", "Deep", {}}}, "other"), unmatched);
    EXPECT_FALSE(unmatched.contains("reasoning_effort"));
    EXPECT_FALSE(unmatched.contains("reasoning"));
  }
  {
    json without_options = body;
    // The default effort "high" is not written when there are no options: the body keeps its own
    // "low", and extra.flag is still applied.
    model_parameters::effort_parameter(config_with_options({}, "high"), without_options);
    EXPECT_EQ(without_options["reasoning_effort"], "low");
    EXPECT_EQ(without_options["extra"]["flag"], true);
  }
}

// An option's id is looked up first and its parameters decide the level. Only an id that no option
// has is tried as a level name itself.
TEST(ModelMetadata, OptionEffortMapsIdsOntoEngineLevels) {
  const std::vector<core::ReasoningOption> options = {
      {"deep", "Deep", {{"reasoning_effort", "high"}}},
      {"both", "Both", {{"reasoning.effort", "max"}, {"reasoning_effort", "low"}}},
      {"flag", "Flag", {{"reasoning.effort", true}, {"reasoning_effort", "low"}}},
      {"on", "On", {{"enable_thinking", true}}},
      {"caps", "Caps", {{"reasoning_effort", "High"}}},
      {"low", "Low", {{"reasoning_effort", "fast"}}},
  };
  struct Case {
    std::string id;
    std::optional<std::string> level;
  };
  // For "both", reasoning.effort wins over reasoning_effort. For "flag" it is not a string, and
  // the lookup does not move on to the other parameter. "High" fails because case counts. "medium"
  // is no option but is a level, "fast" is neither, and "low" is an option whose value "fast" is
  // no level, so its id does not help.
  for (const Case& c : std::vector<Case>{{"deep", "high"}, {"both", "max"}, {"flag", std::nullopt}, {"on", std::nullopt},
                                         {"caps", std::nullopt}, {"medium", "medium"}, {"fast", std::nullopt},
                                         {"low", std::nullopt}}) {
    const auto level = model_metadata::option_effort(options, c.id);
    EXPECT_EQ(level ? std::optional<std::string>(std::string(*level)) : std::nullopt, c.level) << c.id;
  }
  EXPECT_EQ(model_metadata::option_effort({}, "low"), "low");
}

}  // namespace
}  // namespace kestrova::runtime
