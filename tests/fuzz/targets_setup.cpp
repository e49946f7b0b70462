// The setup program's readers: the package manifest, the install record, the pointer files and
// the market-roots list.

#include <kestrova/base/json.hpp>
#include <kestrova/install/installation.hpp>
#include <kestrova/install/package.hpp>
#include <kestrova/test_support/setup_fixture.hpp>

#include "fuzz_driver.hpp"

namespace kestrova::fuzz::setup_targets {
namespace {

// What every accepted record must show: its writer's text reads back to an equal value (in the
// indented form of the files and in the compact one), the text is stable, and the write check
// passes, since everything read is UTF-8.
template <class T>
void setup_round_trip(const T& value) {
  // Checked before any writing, so a value that fails is reported under this cause and not as a
  // later difference.
  fuzz_check(static_cast<bool>(core::JsonWriteCheck<T>::check(value)), "an accepted record cannot be written");
  const std::string indented = base::json::to_indented_string(value);
  const auto again = base::json::read<T>(indented);
  fuzz_check(again.has_value(), "the written record is refused");
  fuzz_check(*again == value, "the written record reads back different");
  fuzz_check(base::json::to_indented_string(*again) == indented, "the written form is not stable");
  const auto compact = base::json::read<T>(base::json::to_string(value));
  fuzz_check(compact.has_value() && *compact == value, "the compact form reads back different");
}

// A refused input is no finding here. A parsed manifest must survive the round trip even when
// validate_package then rejects it; the checks inside the second condition apply to valid packages
// only.
void setup_package_target(std::string_view input) {
  const auto package = install::parse_package(input);
  if (!package) return;
  setup_round_trip(*package);
  if (install::validate_package(*package)) {
    fuzz_check(package->files.contains(package->executable), "a valid package whose executable is not listed");
    // `app` passes and `bin/app` does not: the executable is a bare name that must also be a key
    // of files.
    fuzz_check(package->executable.find('/') == std::string::npos, "a valid package's executable in a folder");
    fuzz_check(install::budget::require_complete(package->budget).has_value(), "a valid package's budget is incomplete");
  }
}

// Hands the same input to three independent readers, so one corpus serves the record object, the
// pointer string and the market list. A reader that refuses the input just skips its block.
void setup_record_target(std::string_view input) {
  if (const auto record = install::parse_install_record(input)) setup_round_trip(*record);
  if (const auto path = install::parse_path_json(input)) {
    const auto again = install::parse_path_json(base::json::to_string(path->native()));
    fuzz_check(again.has_value() && *again == *path, "a pointer reads back different");
  }
  if (const auto roots = install::parse_market_roots(input)) {
    fuzz_check(static_cast<bool>(core::JsonWriteCheck<std::vector<core::MarketLocation>>::check(*roots)),
               "an accepted market list cannot be written");
    const auto again = install::parse_market_roots(base::json::to_indented_string(*roots));
    fuzz_check(again.has_value() && again->size() == roots->size(), "the written market list reads back different");
  }
}

// Must stay above the registration that uses it, since dynamic initialisation within one source
// file follows the order of definition; the same goes for kDictionary. In the raw string `\t`
// stays two characters, so it reaches the JSON reader as an escape.
const std::string kRecordSeed =
    R"({"schema":1,"install_id":"6F9619FF-8B86-4D11-B42D-00C04FC964FF","program":"/opt/研究\t程序/kestrova",)"
    R"("application":"/data","application_id":"0b8a3c1e-4f2d-4c6b-9a1e-2d3f4a5b6c7d","desktop_shortcut":true,)"
    R"("package":)" + test_support::setup_manifest_text(test_support::setup_package_v1("kestrova")) + "}";

const std::vector<std::string> kDictionary = {
    "{", "}", "[", "]", ":", ",", "\"", "null", "true", "false", "0", "1", "1.0", "-1", "18446744073709551615",
    "18446744073709551616", "4294967296", "\\u0000", "\\ud800", "\\ud83d\\ude00", "\xEF\xBB\xBF", "\"schema\"",
    "\"files\"", "\"budget\"", "\"sha256\"", "\"size_bytes\"", "\"evidence\"", "\"executable\"", "\"package\"",
    "\"desktop_shortcut\"", "\"schema_version\"", "\"path\""};

// The third seed is four adjacent literals joined into one text. Its files object names `app`
// twice, with sizes 5 and 6, so the mutator starts from a manifest with a duplicate name.
const bool setup_package_registered = register_target({
    "setup_package",
    setup_package_target,
    {
        test_support::setup_manifest_text(test_support::setup_package_v1("fixture-a")),
        test_support::setup_manifest_text(test_support::setup_package_v2("kestrova")),
        R"({"schema":1,"version":"1.2.3-beta.1+build.5","product_name":"Kestrova","instance":"kestrova",)"
        R"("executable":"app","files":{"app":{"sha256":"a","size_bytes":5},"app":{"sha256":"b","size_bytes":6}},)"
        R"("budget":{"schema":1,"program_bytes":10,"research_bytes":1,"free_market_bytes":1,"webview_bytes":1,)"
        R"("helper_bytes":0,"evidence":"e"}})",
    },
    kDictionary,
});

// In the raw pointer seed the two backslashes are one JSON escape, which stands for a single
// backslash before the 1.
const bool setup_record_registered = register_target({
    "install_record",
    setup_record_target,
    {
        kRecordSeed,
        R"("/data/temp/setup/任务\\1")",
        R"([{"schema_version":1,"application_id":"a","storage_id":"s","path":"/m/行情"}])",
        "[]",
    },
    kDictionary,
});

}  // namespace
}  // namespace kestrova::fuzz::setup_targets
