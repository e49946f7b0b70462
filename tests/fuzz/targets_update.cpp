// The self-update's readers of outside input: the release configuration, the candidate record and
// its pointer, minisign key and signature files, and program version blocks.

#include <update/installer_identity.hpp>
#include <update/release_config.hpp>
#include <update/release_record.hpp>
#include <update/update_candidate.hpp>

#include <kestrova/base/base64.hpp>
#include <kestrova/base/json.hpp>
#include <kestrova/base/semver.hpp>
#include <kestrova/base/text.hpp>
#include <kestrova/base/url.hpp>
#include <kestrova/platform/file_version.hpp>

#include "fuzz_driver.hpp"

namespace kestrova::fuzz::update_targets {
namespace {

namespace update = desktop::update;

// Each target takes one fuzz input, hands it to a single reader of the update code and lets
// fuzz_check state what must hold of whatever the reader accepts; a rejected input mostly ends the
// target quietly. The records are tested by reading, writing and reading again, the version blocks
// by where the returned bytes lie. The fuzz_node and fuzz_block helpers build well-formed version
// blocks as seeds, so that mutation starts from input that gets past the first length fields. The
// last constant registers the targets during static initialization, after the dictionary they
// share.
void release_config_target(std::string_view input) {
  const auto config = update::release_config::parse(input, "/program");
  if (!config) return;
  const auto url = base::parse_url(config->update_endpoint);
  // The order matters: a URL that does not parse stops at the first operand and fails the check
  // instead of being dereferenced.
  fuzz_check(url && url->scheme == "https" && url->host && !url->query && !url->fragment,
             "an accepted endpoint is no plain https address");
  // Blanks around a key are tolerated, a key of blanks alone is not: the seed's " k " trims to "k"
  // and passes.
  fuzz_check(!base::trim_white_space(config->update_public_key).empty(), "an accepted key is empty");
  // A relative path has to come out joined to the folder given to parse, so the seed's "c.pem"
  // must not stay as it is.
  if (config->ca_file) fuzz_check(config->ca_file->is_absolute(), "an accepted certificate path is not resolved");
}

void candidate_record_target(std::string_view input) {
  if (const auto saved = update::update_candidate::parse_saved(input)) {
    const std::string written = base::json::to_indented_string(*saved);
    const auto again = update::update_candidate::parse_saved(written);
    // The values are compared, not the texts, because the input may differ from the written form
    // in spacing or key order.
    fuzz_check(again.has_value() && *again == *saved, "the written record reads back different");
  }
  // The same input is tried as a bare JSON string too; the quoted second seed gets here, while an
  // object never does.
  if (const auto pointer = base::json::read<std::string>(input)) {
    const auto again = base::json::read<std::string>(base::json::to_string(*pointer));
    fuzz_check(again.has_value() && *again == *pointer, "a pointer reads back different");
  }
}

// The update endpoint's release record: an accepted update is newer than the running version and
// names its package with its signature.
void release_record_target(std::string_view input) {
  // The result has two layers: an error is a refused record, an empty value is a readable record
  // that offers nothing.
  const auto offered = update::update_commands::read_release(input, "1.2.3");
  if (!offered) {
    fuzz_check(offered.error() == update::kCheckUnavailable, "a refused record has another text");
    return;
  }
  if (!*offered) return;
  const auto version = base::semver::parse((*offered)->version);
  const auto running = base::semver::parse("1.2.3");
  // Semver precedence decides: the seed's 1.2.4-rc.1 counts as newer than 1.2.3, while 1.2.3-rc.1
  // would be older.
  fuzz_check(version && running && base::semver::compare(*version, *running) > 0, "an offered update is not newer");
}

constexpr std::string_view kFuzzKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgREU4NzZFQ0Q0M0JDMTE1RApSV1JkRWJ4RHpXNkgzbFRaSzE1SnBZclUy"
    "ZXkrRU8wbHp1Vk1aT29xZ3p5SGNVZ3Avazh5RFJJTAo=";
constexpr std::string_view kFuzzSignature =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVSZEVieER6VzZIM3R5eEs5VXZ6SDF4bzNK"
    "aEVMS2VmQVpaV1JYNlFta2VTamdMc0QxUkJCNVNPOVFOWXNYREcyZ1pPTWkxdlREUHN0eEtOdlMwanZUc1oycURHb3Q3WEFrPQp0cnVzdGVk"
    "IGNvbW1lbnQ6IGZ1enogc2VlZAp2eEFDSnZEWjh6cFF2eUtxNEZNTnduYXEvU2VMUy9BeHNXMmF3MzFHZDNOOXl1UmlsamN6M0ZlREJ6bHB0"
    "UnVZZ1djcEp6cmN3ZnpCZVJ1MUpPT1lCQT09Cg==";
constexpr std::string_view kFuzzData = "fuzz data";

// The input is a key file or a signature file (a first byte picks which), checked against the
// other half of a pair the real minisign made. A changed signature line must never verify.
void minisign_target(std::string_view input) {
  // Here the input is the encoded text itself, which is why the third seed is the signature still
  // in base64.
  if (auto decoded = update::update_candidate::decode_signature_text(input)) {
    fuzz_check(base::is_valid_utf8(*decoded), "decoded signature text is not UTF-8");
  }
  // front() and substr(1) below need at least one byte.
  if (input.empty()) return;
  // Encoding after mutation keeps the base64 valid, so changes land in the file's contents.
  const std::string file = base::base64_encode(input.substr(1));
  // An even first byte makes the rest a signature, an odd one a key, matching the seeds' '\0' and
  // '\1'. A negative char works as well: -1 % 2 is -1, not 0.
  if (input.front() % 2 == 0) {
    (void)update::update_candidate::verify_signature(kFuzzData, file, kFuzzKey);
  } else {
    (void)update::update_candidate::verify_signature(kFuzzData, kFuzzSignature, file);
  }
  (void)update::update_candidate::verify_signature(input, kFuzzSignature, kFuzzKey);
}

void version_block_target(std::string_view input) {
  // The last path differs from the third in case and goes one step below a string, where a node
  // normally has no children.
  for (std::string_view path : {"\\", "\\VarFileInfo\\Translation", "\\StringFileInfo\\080404b0\\ProductName",
                                "\\StringFileInfo\\080404B0\\productname\\x"}) {
    const auto value = platform::file_version::query_value(input, path);
    if (!value) continue;
    // An empty value may have no address in the block, so only a non-empty one is located. Its end
    // may equal the block's end, but not pass it.
    const bool inside = value->bytes.empty() ||
                        (value->bytes.data() >= input.data() &&
                         value->bytes.data() + value->bytes.size() <= input.data() + input.size());
    fuzz_check(inside, "a value lies outside its block");
    // Text is UTF-16, two bytes a unit.
    if (value->text) fuzz_check(value->bytes.size() % 2 == 0, "a text value of an odd number of bytes");
  }
  for (std::string_view key : {"ProductName", "KestrovaInstallBudget"}) {
    if (const auto text = update::installer_identity::read_block_string(input, key)) {
      // The seed ending in a lone 0xD800 aims at this: an unpaired surrogate has no valid UTF-8
      // form.
      fuzz_check(base::is_valid_utf8(*text), "a version string is not UTF-8");
    }
  }
}

// A small version block, written here as the test tool writes them.
void fuzz_put16(std::string& out, std::uint32_t value) {
  // Low byte first, and bits above the sixteenth are dropped: 0x04b0 becomes B0 04.
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// Writes three 16-bit fields (length, value length, type), the zero-ended key, padding to four
// bytes, the value, then the children. For "Translation" with a 4-byte value: 6 + 22 + 2 = 30,
// padded to 32, plus 4 gives a length of 36.
std::string fuzz_node(std::u16string_view key, std::string_view value, std::uint32_t value_length, bool text,
                      const std::vector<std::string>& children) {
  std::string out;
  // Holds the place of the total length, known only once the children are in.
  fuzz_put16(out, 0);
  fuzz_put16(out, value_length);
  fuzz_put16(out, text ? 1 : 0);
  for (char16_t unit : key) fuzz_put16(out, unit);
  fuzz_put16(out, 0);
  while (out.size() % 4) out.push_back('\0');
  out += value;
  for (const auto& child : children) {
    while (out.size() % 4) out.push_back('\0');
    // The padding before a child counts in the parent's length but not in the previous child's. As
    // each child starts at a multiple of four, alignment inside it also holds from the start of
    // the whole block.
    out += child;
  }
  out[0] = static_cast<char>(out.size() & 0xFF);
  out[1] = static_cast<char>((out.size() >> 8) & 0xFF);
  return out;
}

std::string fuzz_block(std::u16string_view product) {
  std::string value;
  for (char16_t unit : product) fuzz_put16(value, unit);
  fuzz_put16(value, 0);
  // A text value's length counts UTF-16 units with the terminator, not bytes: "Kestrova" gives 9
  // for 18 bytes. The binary Translation value below gives its 4 bytes.
  const std::string name = fuzz_node(u"ProductName", value, static_cast<std::uint32_t>(product.size() + 1), true, {});
  const std::string table = fuzz_node(u"080404b0", "", 0, true, {name});
  const std::string strings = fuzz_node(u"StringFileInfo", "", 0, true, {table});
  std::string list;
  // This pair has to match the table's name, 080404b0, for a reader that builds the string's path
  // from the translation list.
  fuzz_put16(list, 0x0804);
  fuzz_put16(list, 0x04b0);
  const std::string var = fuzz_node(u"VarFileInfo", "", 0, true, {fuzz_node(u"Translation", list, 4, false, {})});
  return fuzz_node(u"VS_VERSION_INFO", std::string(52, '\0'), 52, false, {strings, var});
}

// Entries holding a zero byte need the explicit length; a plain literal would end at the first
// zero.
const std::vector<std::string> kUpdateDictionary = {
    "{", "}", "\"", ":", ",", "null", "true", "1", "\"update_endpoint\"", "\"update_public_key\"", "\"ca_file\"",
    "https://", "http://", "@", "?", "#", "\"notes\"", "\"budget\"", "\"file\"", "\"schema\"", "=", "\n",
    "untrusted comment: ", "trusted comment: ", "RWQ", "RUQ", "ED", "Ed", "\\ud800", std::string("\0\0", 2),
    std::string("\xff\xff", 2), std::string("\x06\0", 2)};

// This must stay below kUpdateDictionary, since a file's dynamic initializers run in order of
// definition. The && chain stops at the first registration that returns false.
const bool update_registered =
    register_target({"release_config",
                     release_config_target,
                     {R"({"update_endpoint":"https://h:8443/d/{{target}}","update_public_key":" k ","ca_file":"c.pem"})",
                      update::release_config::built_in_text()},
                     kUpdateDictionary}) &&
    register_target({"update_candidate",
                     candidate_record_target,
                     {R"({"schema":1,"identity":"ab","instance":"fixture-a","version":"1.4.1","preview":true,)"
                      R"("signature":"c2ln","public_key_hash":"00","file":{"sha256":"ff","size_bytes":7},"notes":null,)"
                      R"("budget":{"schema":1,"program_bytes":1,"research_bytes":2,"free_market_bytes":3,)"
                      R"("webview_bytes":4,"helper_bytes":0,"evidence":"e"}})",
                      R"("0123456789abcdef")"},
                     kUpdateDictionary}) &&
    register_target({"update_release",
                     release_record_target,
                     {R"({"version":"1.3.0","notes":"n","pub_date":"2026-12-01T08:00:00+08:00",)"
                      R"("platforms":{"windows-x86_64-nsis":{"url":"https://h/a","signature":"s"}}})",
                      R"({"version":"1.2.4-rc.1","url":"https://h/b","signature":"s"})"},
                     kUpdateDictionary}) &&
    register_target({"minisign",
                     minisign_target,
                     {std::string(1, '\0') + base::base64_decode(kFuzzSignature).value_or(""),
                      std::string(1, '\1') + base::base64_decode(kFuzzKey).value_or(""), std::string(kFuzzSignature)},
                     kUpdateDictionary}) &&
    register_target({"version_block", version_block_target, {fuzz_block(u"Kestrova"), fuzz_block(std::u16string(u"研究") + char16_t{0xD800})},
                     kUpdateDictionary});

}  // namespace
}  // namespace kestrova::fuzz::update_targets
