/*
 * Words the messages for fields, variants and lengths that do not match a record, and reads a
 * Count from a JSON number. The message functions only build text, with names set in backquotes;
 * the Count codec reports its refusal through the reader it is given.
 */
#include "kestrova/base/json.hpp"

namespace kestrova::base::json::detail {
namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  std::string text;
  if (names.size() > 2) text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " or " : ", ";
    text.append("`").append(names[i]).append("`");
  }
  return text;
}

}  // namespace

std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  const std::string head = "unknown field `" + std::string(key) + "`, ";
  // An empty list has its own wording, because one_of would give an empty text after "expected".
  return head + (keys.empty() ? "there are no fields" : "expected " + one_of(keys));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> spellings) {
  const std::string head = "unknown variant `" + std::string(name) + "`, ";
  return head + (spellings.empty() ? "there are no variants" : "expected " + one_of(spellings));
}

std::string invalid_length(std::size_t length, std::string_view record, std::size_t fields) {
  // Only a record of one field takes the singular, whatever length was found.
  return "invalid length " + std::to_string(length) + ", expected struct " + std::string(record) + " with " +
         std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

}  // namespace kestrova::base::json::detail

namespace kestrova::base::json {

bool Codec<Count>::read(Reader& r, Count& out) {
  Number number;
  // On failure `out` keeps its earlier value, since it is assigned only after the checks have
  // passed.
  if (!expect(r, Kind::number, "u64") || !r.read_number(number)) return false;
  // More than 64 bits reads as a float.
  if (number.type != Number::Type::unsigned_integer || number.minus) {
    // Testing the sign as well as the type refuses -0, which the reader stores as the unsigned
    // value 0 with `minus` set. The message then says "integer `0` with a sign", which tells it
    // from a plain 0.
    return r.fail("invalid value: " + describe(number) + (number.minus ? " with a sign" : "") +
                  ", expected a count");
  }
  out.value = number.unsigned_value;
  return true;
}

}  // namespace kestrova::base::json
