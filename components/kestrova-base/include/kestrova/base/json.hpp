#pragma once

// Records and enumerations as JSON, each described once.
//
// A record lists its fields in declaration order; that one list drives its
// writer (keys in that order), its object reader and, where the record's
// description asks for it, its positional reader (an array of the field
// values in that order); a record without it refuses an array with the
// type error:
//
//   struct Sample {
//     std::string id;
//     std::optional<std::string> title;
//     std::vector<std::string> tags;
//     Color color = Color::red;
//     std::optional<Chart> chart;
//   };
//   template <>
//   struct kestrova::base::json::Describe<Sample> {
//     static constexpr std::string_view name = "Sample";  // "struct Sample" in type errors
//     static constexpr bool strict = true;                // refuse unknown keys (default: skip them)
//     static constexpr bool positional = true;            // read from an array of the field values too
//     static constexpr bool all_positional = true;        // positional, and the array must hold every field
//     static constexpr bool skip_without_limit = true;    // an unknown key's value may nest deeper than the limit
//     static constexpr auto fields = std::tuple{
//         field("id", &Sample::id),                          // required: missing or null refused
//         field("title", &Sample::title),                    // optional: missing or null is absent, written null
//         field("tags", &Sample::tags, with_default),        // missing keeps the initial value, null refused
//         field("color", &Sample::color, null_as_default),   // missing or null keeps the initial value
//         field("chart", &Sample::chart, omit_when_absent),  // optional, key left out when absent
//     };
//   };
//
//   template <>
//   struct kestrova::base::json::EnumDescribe<Color> {
//     static constexpr std::string_view name = "Color";  // "enum Color" in type errors
//     static constexpr std::array spellings{spelling(Color::red, "red"), spelling(Color::dark_blue, "dark_blue")};
//   };
//
// Field types: std::string, bool, the integer types (range-checked; integers
// only, never a float), Count (an unsigned integer without any sign), double,
// described records and enumerations, nlohmann::json (a free value),
// std::optional, std::vector, std::set (written ascending, repeats folded on
// reading) and std::map with string keys (written in key order, a repeated
// key keeps its last value), nested freely.
// A type with an odd form gets its own Codec specialisation (hand-written
// read and write, with the Reader and Writer below) and is then usable as a
// field type and with every function at the end of this file.
//
// Reading refuses, with the reader's messages: a repeated key of a record, a
// missing required field, an unknown key of a strict record, a value of the
// wrong type, an integer out of range, an unknown enumeration spelling, too
// few or too many positional values, and anything but white space after the
// whole value, and an array for a record that is read from objects only.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrova/base/json_reader.hpp"
#include "kestrova/base/json_value.hpp"
#include "kestrova/base/json_writer.hpp"

namespace kestrova::base::json {

// ---------------------------------------------------------------------------
// The extension point: how one type is written and read. Specialise it as
//   template <> struct Codec<X> {
//     static void write(Writer& w, const X& value);
//     static bool read(Reader& r, X& out);  // false once r has failed
//   };
template <class T>
struct Codec;

template <class T>
concept Encodable = requires(Writer& w, Reader& r, const T& in, T& out) {
  Codec<T>::write(w, in);
  { Codec<T>::read(r, out) } -> std::same_as<bool>;
};

// Checks that the next value is of `kind`, else fails with the type error
// naming `expected` ("a string", "struct X", ...).
inline bool expect(Reader& r, Kind kind, std::string_view expected) {
  Kind next{};
  if (!r.peek(next)) return false;
  return next == kind || r.fail_type(expected);
}

namespace detail {
// The reader's messages of records and enumerations.
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> spellings);
std::string invalid_length(std::size_t length, std::string_view record, std::size_t fields);
inline constexpr std::string_view kSingleKey = "invalid value: map, expected map with a single key";

template <std::size_t N>
constexpr bool unique(const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (names[i] == names[j]) return false;
    }
  }
  return true;
}

template <std::size_t N>
constexpr std::size_t index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return N;
}

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
}  // namespace detail

// ---------------------------------------------------------------------------
// Enumerations: written as their spelling; read from the spelling (exact,
// case-sensitive) or from an object with one member, the spelling, whose
// value is null.
template <class E>
struct EnumDescribe;

template <class E>
struct Spelling {
  E value;
  std::string_view name;
};

template <class E>
constexpr Spelling<E> spelling(E value, std::string_view name) {
  return {value, name};
}

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
  { EnumDescribe<E>::name } -> std::convertible_to<std::string_view>;
  EnumDescribe<E>::spellings;
};

// The spellings of E in declaration order.
template <DescribedEnum E>
inline constexpr auto enum_names = std::apply(
    [](const auto&... s) { return std::array<std::string_view, sizeof...(s)>{s.name...}; },
    EnumDescribe<E>::spellings);

// The spelling of `value`; empty for a value E does not describe.
template <DescribedEnum E>
constexpr std::string_view enum_name(E value) {
  for (const auto& s : EnumDescribe<E>::spellings) {
    if (s.value == value) return s.name;
  }
  return {};
}

// The value spelled `name` exactly, or nullopt.
template <DescribedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& s : EnumDescribe<E>::spellings) {
    if (s.name == name) return s.value;
  }
  return std::nullopt;
}

template <DescribedEnum E>
struct Codec<E> {
  static_assert(detail::unique(enum_names<E>), "an enumeration describes a spelling twice");

  static void write(Writer& w, E value) { w.write_string(enum_name(value)); }

  static bool read(Reader& r, E& out) {
    Kind kind{};
    if (!r.peek(kind)) return false;
    if (kind == Kind::string) {
      std::string name;
      if (!r.read_string(name)) return false;
      const auto value = enum_from_name<E>(name);
      if (!value) return r.fail(detail::unknown_variant(name, enum_names<E>));
      out = *value;
      return true;
    }
    if (kind != Kind::object) return r.fail_type("enum " + std::string(EnumDescribe<E>::name));
    std::string_view name;
    if (!r.begin_object()) return false;
    if (!r.next_key(name)) return r.ok() && r.fail(std::string(detail::kSingleKey));
    const auto value = enum_from_name<E>(name);
    if (!value) return r.fail_at_key(detail::unknown_variant(name, enum_names<E>));
    if (!expect(r, Kind::null, "null") || !r.read_null()) return false;
    if (r.next_key(name)) return r.fail_at_key(std::string(detail::kSingleKey));
    if (!r.ok()) return false;
    out = *value;
    return true;
  }
};

// ---------------------------------------------------------------------------
// Records.
template <class T>
struct Describe;

// How a field is read and written (see the example at the top).
enum class Presence { required, optional, with_default, null_as_default, omit_when_absent };

template <Presence P>
struct PresenceTag {};
inline constexpr PresenceTag<Presence::with_default> with_default{};
inline constexpr PresenceTag<Presence::null_as_default> null_as_default{};
inline constexpr PresenceTag<Presence::omit_when_absent> omit_when_absent{};

template <class R, class M, Presence P>
struct Field {
  static constexpr Presence presence = P;
  std::string_view key;
  M R::*member;
};

// A field whose presence follows from its type: a std::optional member is
// optional, any other member required.
template <class R, class M>
constexpr auto field(std::string_view key, M R::*member) {
  return Field<R, M, detail::is_optional<M> ? Presence::optional : Presence::required>{key, member};
}

template <class R, class M, Presence P>
constexpr auto field(std::string_view key, M R::*member, PresenceTag<P>) {
  static_assert(P != Presence::omit_when_absent || detail::is_optional<M>,
                "omit_when_absent needs a std::optional member");
  return Field<R, M, P>{key, member};
}

template <class T>
concept DescribedRecord = requires {
  { Describe<T>::name } -> std::convertible_to<std::string_view>;
  Describe<T>::fields;
};

// The keys of a record in declaration order.
template <DescribedRecord T>
inline constexpr auto record_keys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; }, Describe<T>::fields);

template <DescribedRecord T>
struct Codec<T> {
  using Description = Describe<T>;
  static constexpr auto& keys = record_keys<T>;
  static constexpr std::size_t kFields = record_keys<T>.size();
  static_assert(detail::unique(record_keys<T>), "a record describes a key twice");
  static_assert(std::is_default_constructible_v<T>, "a record is read into a default-constructed value");

  static constexpr bool all_positional() {
    if constexpr (requires { Description::all_positional; }) {
      return Description::all_positional;
    } else {
      return false;
    }
  }

  static constexpr bool positional() {
    if constexpr (requires { Description::positional; }) {
      return Description::positional || all_positional();
    } else {
      return all_positional();
    }
  }

  static constexpr bool skip_without_limit() {
    if constexpr (requires { Description::skip_without_limit; }) {
      return Description::skip_without_limit;
    } else {
      return false;
    }
  }

  static constexpr bool strict() {
    if constexpr (requires { Description::strict; }) {
      return Description::strict;
    } else {
      return false;
    }
  }

  static void write(Writer& w, const T& value) {
    w.begin_object();
    std::apply([&](const auto&... f) { (write_field(w, value, f), ...); }, Description::fields);
    w.end_object();
  }

  // Reads into a fresh T{}: absent optional fields stay empty and fields with
  // a default keep their initial value.
  static bool read(Reader& r, T& out) {
    Kind kind{};
    if (!r.peek(kind)) return false;
    out = T{};
    if (kind == Kind::object) return read_object(r, out);
    if constexpr (positional()) {
      if (kind == Kind::array) return read_positional(r, out);
    }
    return r.fail_type("struct " + std::string(Description::name));
  }

 private:
  template <class M, Presence P>
  static constexpr bool required(const Field<T, M, P>&) {
    return P == Presence::required;
  }

  template <class M, Presence P>
  static void write_field(Writer& w, const T& record, const Field<T, M, P>& f) {
    const M& value = record.*(f.member);
    if constexpr (P == Presence::omit_when_absent) {
      if (!value) return;
    }
    w.key(f.key);
    Codec<M>::write(w, value);
  }

  template <class M, Presence P>
  static bool read_field(Reader& r, T& record, const Field<T, M, P>& f) {
    if constexpr (P == Presence::null_as_default) {
      Kind kind{};
      if (!r.peek(kind)) return false;
      if (kind == Kind::null) return r.read_null();
    }
    return Codec<M>::read(r, record.*(f.member));
  }

  // Reads the field at `index` of the description.
  template <std::size_t I = 0>
  static bool read_field_at(Reader& r, T& record, std::size_t index) {
    if constexpr (I == kFields) {
      return false;
    } else {
      if (index == I) return read_field(r, record, std::get<I>(Description::fields));
      return read_field_at<I + 1>(r, record, index);
    }
  }

  static bool read_object(Reader& r, T& out) {
    std::array<bool, kFields> seen{};
    if (!r.begin_object()) return false;
    std::string_view key;
    while (r.next_key(key)) {
      const std::size_t index = detail::index_of(keys, key);
      if (index == kFields) {
        if constexpr (strict()) {
          return r.fail_at_key(detail::unknown_field(key, keys));
        } else {
          if (!(skip_without_limit() ? r.skip_value_without_limit() : r.skip_value())) return false;
          continue;
        }
      }
      if (seen[index]) return r.fail_at_key(detail::duplicate_field(key));
      seen[index] = true;
      if (!read_field_at(r, out, index)) return false;
    }
    if (!r.ok()) return false;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return ((seen[I] || !required(std::get<I>(Description::fields)) || r.fail(detail::missing_field(keys[I]))) &&
              ...);
    }(std::make_index_sequence<kFields>{});
  }

  // The field values in declaration order. The array may end early where
  // every field left is optional or has a default.
  static bool read_positional(Reader& r, T& out) {
    if (!r.begin_array()) return false;
    std::size_t count = 0;
    bool ended = false;
    const auto next = [&](const auto& f) {
      if (!ended) {
        if (r.next_element()) {
          ++count;
          return read_field(r, out, f);
        }
        if (!r.ok()) return false;
        ended = true;
      }
      return (!required(f) && !all_positional()) ||
             r.fail(detail::invalid_length(count, Description::name, kFields));
    };
    if (!std::apply([&](const auto&... f) { return (next(f) && ...); }, Description::fields)) return false;
    if (ended || !r.next_element()) return r.ok();
    do {  // too many values: count them for the message
      ++count;
      if (!r.skip_value()) return false;
    } while (r.next_element());
    return r.ok() && r.fail(detail::invalid_length(count, Description::name, kFields));
  }
};

// ---------------------------------------------------------------------------
// Scalars and containers.
template <>
struct Codec<std::string> {
  static void write(Writer& w, std::string_view value) { w.write_string(value); }
  static bool read(Reader& r, std::string& out) { return expect(r, Kind::string, "a string") && r.read_string(out); }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool value) { w.write_bool(value); }
  static bool read(Reader& r, bool& out) { return expect(r, Kind::boolean, "a boolean") && r.read_bool(out); }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct Codec<T> {
  static constexpr std::string_view expected = detail::integer_name<T>();

  static void write(Writer& w, T value) {
    if constexpr (std::is_signed_v<T>) {
      w.write_int(value);
    } else {
      w.write_uint(value);
    }
  }

  static bool read(Reader& r, T& out) {
    Number n;
    if (!expect(r, Kind::number, expected) || !r.read_number(n)) return false;
    if (n.type == Number::Type::unsigned_integer &&
        n.unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(n.unsigned_value);
      return true;
    }
    if constexpr (std::is_signed_v<T>) {
      if (n.type == Number::Type::negative_integer && n.negative_value >= std::numeric_limits<T>::min()) {
        out = static_cast<T>(n.negative_value);
        return true;
      }
    }
    return r.fail_number(n, expected);
  }
};

// A count: an unsigned 64-bit integer written without sign (not even on a
// zero: "-0" is refused where the integer readers above take it as 0),
// fraction or exponent. Converts to and from std::uint64_t.
struct Count {
  std::uint64_t value = 0;
  constexpr Count() = default;
  constexpr Count(std::uint64_t v) : value(v) {}  // NOLINT: a count is its number
  constexpr operator std::uint64_t() const { return value; }
  friend constexpr bool operator==(Count, Count) = default;
};

template <>
struct Codec<Count> {
  static void write(Writer& w, Count value) { w.write_uint(value.value); }
  static bool read(Reader& r, Count& out);
};

// Any number; integers are converted.
template <>
struct Codec<double> {
  static void write(Writer& w, double value) { w.write_float(value); }
  static bool read(Reader& r, double& out) {
    Number n;
    if (!expect(r, Kind::number, "f64") || !r.read_number(n)) return false;
    switch (n.type) {
      case Number::Type::unsigned_integer: out = static_cast<double>(n.unsigned_value); break;
      case Number::Type::negative_integer: out = static_cast<double>(n.negative_value); break;
      case Number::Type::floating: out = n.float_value; break;
    }
    return true;
  }
};

template <>
struct Codec<nlohmann::json> {
  static void write(Writer& w, const nlohmann::json& value) { w.write_value(value); }
  static bool read(Reader& r, nlohmann::json& out) { return r.read_value(out); }
};

// null is absent.
template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(w, *value);
    } else {
      w.write_null();
    }
  }
  static bool read(Reader& r, std::optional<T>& out) {
    Kind kind{};
    if (!r.peek(kind)) return false;
    if (kind == Kind::null) {
      out.reset();
      return r.read_null();
    }
    return Codec<T>::read(r, out.emplace());
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static void write(Writer& w, const std::vector<T, A>& values) {
    w.begin_array();
    for (const auto& value : values) Codec<T>::write(w, value);
    w.end_array();
  }
  static bool read(Reader& r, std::vector<T, A>& out) {
    out.clear();
    if (!expect(r, Kind::array, "a sequence") || !r.begin_array()) return false;
    while (r.next_element()) {
      T element{};
      if (!Codec<T>::read(r, element)) return false;
      out.push_back(std::move(element));
    }
    return r.ok();
  }
};

// Written in the set's order; on reading, repeated elements fold into one.
template <class T, class C, class A>
struct Codec<std::set<T, C, A>> {
  static void write(Writer& w, const std::set<T, C, A>& values) {
    w.begin_array();
    for (const auto& value : values) Codec<T>::write(w, value);
    w.end_array();
  }
  static bool read(Reader& r, std::set<T, C, A>& out) {
    out.clear();
    if (!expect(r, Kind::array, "a sequence") || !r.begin_array()) return false;
    while (r.next_element()) {
      T element{};
      if (!Codec<T>::read(r, element)) return false;
      out.insert(std::move(element));
    }
    return r.ok();
  }
};

// Written in key order; on reading, a repeated key keeps its last value.
template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  static void write(Writer& w, const std::map<std::string, T, C, A>& values) {
    w.begin_object();
    for (const auto& [key, value] : values) {
      w.key(key);
      Codec<T>::write(w, value);
    }
    w.end_object();
  }
  static bool read(Reader& r, std::map<std::string, T, C, A>& out) {
    out.clear();
    if (!expect(r, Kind::object, "a map") || !r.begin_object()) return false;
    std::string_view key;
    while (r.next_key(key)) {
      std::string name(key);
      T value{};
      if (!Codec<T>::read(r, value)) return false;
      out.insert_or_assign(std::move(name), std::move(value));
    }
    return r.ok();
  }
};

// ---------------------------------------------------------------------------
// Entry points.

// Reads one T from a whole text: white space may surround the value, anything
// else after it fails with "trailing characters".
template <Encodable T>
std::expected<T, Error> read(std::string_view text) {
  Reader reader(text);
  T value{};
  if (Codec<T>::read(reader, value) && reader.finish()) return value;
  return std::unexpected(reader.error());
}

// Reads a JSON array of T from a whole text.
template <Encodable T>
std::expected<std::vector<T>, Error> read_list(std::string_view text) {
  return json::read<std::vector<T>>(text);
}

// Appends the compact text of `value` to `out`.
template <Encodable T>
void write(std::string& out, const T& value) {
  Writer writer(out);
  Codec<T>::write(writer, value);
}

// Appends the indented text of `value` (the form of stored files) to `out`.
template <Encodable T>
void write_indented(std::string& out, const T& value) {
  Writer writer(out, Layout::indented);
  Codec<T>::write(writer, value);
}

template <Encodable T>
std::string to_string(const T& value) {
  std::string out;
  json::write(out, value);
  return out;
}

template <Encodable T>
std::string to_indented_string(const T& value) {
  std::string out;
  json::write_indented(out, value);
  return out;
}

// `value` as a free value (objects with their members in key order).
template <Encodable T>
nlohmann::json to_value(const T& value) {
  const std::string text = json::to_string(value);
  Reader reader(text, std::numeric_limits<std::size_t>::max());
  nlohmann::json out;
  reader.read_value(out);  // cannot fail on the writer's own text
  return out;
}

// `value` as its written text inside a free value (json_value.hpp), so that
// wherever the free value is written the record's members keep their
// declaration order.
template <Encodable T>
nlohmann::json to_written_value(const T& value) {
  return written(json::to_string(value));
}

// Reads a T from a value that is already parsed (a command argument), by the
// same rules as from text. The value is written and read back, so an error's
// position counts in its compact text.
template <Encodable T>
std::expected<T, Error> from_value(const nlohmann::json& value) {
  return json::read<T>(json::to_string(value));
}

}  // namespace kestrova::base::json
