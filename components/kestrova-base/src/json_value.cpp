/*
 * Compares JSON values by meaning, and lets text that is already serialized travel inside a value
 * tree. Such text is held as a binary value marked with kWrittenSubtype: written() wraps it,
 * is_written() recognizes it, and expand_written() parses it back into ordinary nodes. equal()
 * does not expand anything, so a wrapped array and the same array as ordinary nodes compare as
 * different.
 */
#include "kestrova/base/json_value.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "kestrova/base/json_reader.hpp"

namespace kestrova::base::json {
namespace {

using Type = nlohmann::json::value_t;

bool is_integer(const nlohmann::json& value) {
  return value.type() == Type::number_integer || value.type() == Type::number_unsigned;
}

bool equal_integers(const nlohmann::json& a, const nlohmann::json& b) {
  const bool a_negative = a.type() == Type::number_integer && a.get<std::int64_t>() < 0;
  const bool b_negative = b.type() == Type::number_integer && b.get<std::int64_t>() < 0;
  // -1 and 18446744073709551615 share the same 64 bits, so comparing both as unsigned would call
  // them equal. Negative values are settled first; past this branch both values fit std::uint64_t.
  if (a_negative || b_negative) {
    return a_negative && b_negative && a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

}  // namespace

bool equal(const nlohmann::json& a, const nlohmann::json& b) {
  // The same integer may be stored signed on one side and unsigned on the other, so this must come
  // before the type check. Integers and floats stay distinct: 1 and 1.0 are not equal.
  if (is_integer(a) && is_integer(b)) return equal_integers(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Type::null:
    case Type::discarded: return true;
    case Type::boolean: return a.get<bool>() == b.get<bool>();
    case Type::number_float: return a.get<double>() == b.get<double>();
    case Type::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Type::binary: return a.get_binary() == b.get_binary();
    case Type::array:
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](const nlohmann::json& x, const nlohmann::json& y) { return equal(x, y); });
    case Type::object: {
      // object_t iterates in key order, so members pair up whatever order they were inserted in.
      const auto& x = a.get_ref<const nlohmann::json::object_t&>();
      const auto& y = b.get_ref<const nlohmann::json::object_t&>();
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& m, const auto& n) {
        return m.first == n.first && equal(m.second, n.second);
      });
    }
    case Type::number_integer:
    case Type::number_unsigned: break;  // handled above
  }
  return false;
}

// The bytes are kept exactly as given; nothing here checks that they form JSON.
nlohmann::json written(const std::string& text) {
  return nlohmann::json::binary(nlohmann::json::binary_t::container_type(text.begin(), text.end()), kWrittenSubtype);
}

bool is_written(const nlohmann::json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kWrittenSubtype;
}

nlohmann::json expand_written(const nlohmann::json& value) {
  if (is_written(value)) {
    const auto& bytes = value.get_binary();
    const std::string text(bytes.begin(), bytes.end());
    Reader reader(text, std::numeric_limits<std::size_t>::max());
    nlohmann::json out;
    reader.read_value(out);  // the text of a writer reads back
    return out;
  }
  // Wrapped text may sit at any depth, so containers are rebuilt element by element and the
  // argument stays unchanged.
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : value) out.push_back(expand_written(element));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, member] : value.items()) out[key] = expand_written(member);
    return out;
  }
  return value;
}

}  // namespace kestrova::base::json
