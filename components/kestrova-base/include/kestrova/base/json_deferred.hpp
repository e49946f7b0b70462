#pragma once

// A free JSON value that may stay the text it was read from until something
// looks at it. Records loaded in bulk carry values that most callers never
// read (the arguments and results of thousands of tool calls); building their
// value trees was most of the cost of loading a conversation.
//
// It is the value to every user: comparing, writing and every reading access
// parse the text once, and then hand out the value. The first parse may
// happen from several threads at once (one parses, the others wait), as any
// const use of a record may. A mutable access makes the value the only truth
// and drops the text. Writing always writes the value (parsed, then written),
// so the bytes are the writer's whatever form the text had.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

#include "kestrova/base/json.hpp"

namespace kestrova::base::json {
class DeferredValue;
}  // namespace kestrova::base::json

// A value made from one is its value: without this, nlohmann would take its
// begin() and end() for an array's.
template <>
struct nlohmann::adl_serializer<kestrova::base::json::DeferredValue> {
  static void to_json(nlohmann::json& out, const kestrova::base::json::DeferredValue& value);
  static void from_json(const nlohmann::json& in, kestrova::base::json::DeferredValue& value);
};

namespace kestrova::base::json {

class DeferredValue {
 public:
  DeferredValue() noexcept = default;  // null
  DeferredValue(std::nullptr_t) noexcept {}
  DeferredValue(nlohmann::json value) noexcept : value_(std::move(value)) {}
  DeferredValue(nlohmann::json::initializer_list_t init) : value_(init) {}
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, DeferredValue> &&
             !std::same_as<std::remove_cvref_t<T>, nlohmann::json> && std::constructible_from<nlohmann::json, T>)
  DeferredValue(T&& value) : value_(std::forward<T>(value)) {}

  // `text` must read as one JSON value by this project's reader (the caller
  // has checked it).
  static DeferredValue from_checked_text(std::string text) {
    DeferredValue out;
    out.text_ = std::move(text);
    out.state_.store(kText, std::memory_order_relaxed);
    return out;
  }

  DeferredValue(const DeferredValue& other) { copy_from(other); }
  DeferredValue(DeferredValue&& other) noexcept { move_from(std::move(other)); }
  DeferredValue& operator=(const DeferredValue& other) {
    if (this != &other) {
      DeferredValue copy(other);
      move_from(std::move(copy));
    }
    return *this;
  }
  DeferredValue& operator=(DeferredValue&& other) noexcept {
    if (this != &other) move_from(std::move(other));
    return *this;
  }
  ~DeferredValue() = default;

  // Whether the value is still only its text (nothing has read it yet).
  bool deferred() const { return state_.load(std::memory_order_acquire) != kValue; }

  const nlohmann::json& value() const {
    if (state_.load(std::memory_order_acquire) == kValue) return value_;
    return parse_shared();
  }
  nlohmann::json& value() {
    if (state_.load(std::memory_order_acquire) != kValue) {
      parse_into(value_, text_);
      std::string().swap(text_);
      state_.store(kValue, std::memory_order_release);
    }
    return value_;
  }
  operator const nlohmann::json&() const { return value(); }

  // The parts of the value's own interface that callers use on record fields.
  bool is_null() const { return value().is_null(); }
  bool is_object() const { return value().is_object(); }
  bool is_array() const { return value().is_array(); }
  bool is_string() const { return value().is_string(); }
  bool is_number() const { return value().is_number(); }
  bool is_boolean() const { return value().is_boolean(); }
  bool empty() const { return value().empty(); }
  std::size_t size() const { return value().size(); }
  std::string dump(int indent = -1) const { return value().dump(indent); }
  template <class Key>
  bool contains(Key&& key) const {
    return value().contains(std::forward<Key>(key));
  }
  template <class Key>
  nlohmann::json::const_iterator find(Key&& key) const {
    return value().find(std::forward<Key>(key));
  }
  nlohmann::json::const_iterator begin() const { return value().begin(); }
  nlohmann::json::const_iterator end() const { return value().end(); }
  template <class Key>
  const nlohmann::json& at(Key&& key) const {
    return value().at(std::forward<Key>(key));
  }
  template <class T>
  T get() const {
    return value().template get<T>();
  }
  template <class Key>
  const nlohmann::json& operator[](Key&& key) const {
    return value()[std::forward<Key>(key)];
  }
  template <class Key>
  nlohmann::json& operator[](Key&& key) {
    return value()[std::forward<Key>(key)];
  }

  // nlohmann's own comparison of the values (1 equals 1.0 there; base::json::equal tells them apart).
  friend bool operator==(const DeferredValue& a, const DeferredValue& b) { return a.value() == b.value(); }
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, DeferredValue> &&
             requires(const nlohmann::json& j, const T& t) { j == t; })
  friend bool operator==(const DeferredValue& a, const T& b) {
    return a.value() == b;
  }
  friend std::ostream& operator<<(std::ostream& out, const DeferredValue& v) { return out << v.value(); }

 private:
  static constexpr std::uint8_t kValue = 0;    // value_ holds the value
  static constexpr std::uint8_t kText = 1;     // text_ holds it, unparsed
  static constexpr std::uint8_t kParsing = 2;  // a reader is parsing text_ into value_

  // Parses `text` (checked when it was taken) into `out`.
  static void parse_into(nlohmann::json& out, const std::string& text);
  const nlohmann::json& parse_shared() const;
  // Waits out a parse another thread has begun; answers the state after it.
  std::uint8_t settled_state() const;

  void copy_from(const DeferredValue& other) {
    if (other.settled_state() == kText) {
      text_ = other.text_;
      state_.store(kText, std::memory_order_relaxed);
    } else {
      value_ = other.value_;
    }
  }
  void move_from(DeferredValue&& other) noexcept {
    if (other.state_.load(std::memory_order_acquire) == kText) {
      text_ = std::move(other.text_);
      value_ = nullptr;
      state_.store(kText, std::memory_order_relaxed);
    } else {
      value_ = std::move(other.value_);
      std::string().swap(text_);
      state_.store(kValue, std::memory_order_relaxed);
    }
    other.value_ = nullptr;
    std::string().swap(other.text_);
    other.state_.store(kValue, std::memory_order_relaxed);
  }

  mutable std::string text_;
  mutable nlohmann::json value_;
  mutable std::atomic<std::uint8_t> state_{kValue};
};

template <>
struct Codec<DeferredValue> {
  static void write(Writer& w, const DeferredValue& value) { w.write_value(value.value()); }
  static bool read(Reader& r, DeferredValue& out) {
    nlohmann::json value;
    if (!r.read_value(value)) return false;
    out = DeferredValue(std::move(value));
    return true;
  }
};

// Checks that `text` is one JSON value by the reader's rules (white space may
// surround it), without building it; the reader's error otherwise, the same
// one reading it as a free value gives.
std::expected<void, Error> check_value_text(std::string_view text);

}  // namespace kestrova::base::json

inline void nlohmann::adl_serializer<kestrova::base::json::DeferredValue>::to_json(
    nlohmann::json& out, const kestrova::base::json::DeferredValue& value) {
  out = value.value();
}
inline void nlohmann::adl_serializer<kestrova::base::json::DeferredValue>::from_json(
    const nlohmann::json& in, kestrova::base::json::DeferredValue& value) {
  value = in;
}
