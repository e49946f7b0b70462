#pragma once

// A codec for records whose positional form must give a value in each of its
// first `Places` places (an optional field's place as null), although their
// object form may leave those keys out:
//
//   template <>
//   struct kestrova::base::json::Codec<X> : kestrova::core::PlacedRecordCodec<X, 4> {};
//
// The record keeps its one description, Describe<X>. Writing and reading an
// object follow it unchanged; reading an array follows it with the first
// `Places` fields required, so a shorter array fails with the reader's
// invalid-length message. Writing copies the record once.

#include <cstddef>
#include <string_view>
#include <tuple>
#include <utility>

#include "kestrova/base/json.hpp"

namespace kestrova::core::records_detail {

// T read or written by Describe<T> with its first `Places` fields required.
// Only ever a temporary inside PlacedRecordCodec.
template <class T, std::size_t Places>
struct Placed : T {};

template <class D, bool Required, class T, class M, base::json::Presence P>
constexpr auto rebase(const base::json::Field<T, M, P>& f) {
  constexpr auto presence = Required ? base::json::Presence::required : P;
  return base::json::Field<D, M, presence>{f.key, static_cast<M D::*>(f.member)};
}

template <class D, std::size_t Places, class Fields, std::size_t... I>
constexpr auto rebase_all(const Fields& fields, std::index_sequence<I...>) {
  return std::tuple{rebase<D, (I < Places)>(std::get<I>(fields))...};
}

template <class T>
constexpr bool strict_record() {
  if constexpr (requires { base::json::Describe<T>::strict; }) {
    return base::json::Describe<T>::strict;
  } else {
    return false;
  }
}

}  // namespace kestrova::core::records_detail

template <class T, std::size_t Places>
struct kestrova::base::json::Describe<kestrova::core::records_detail::Placed<T, Places>> {
  using D = kestrova::core::records_detail::Placed<T, Places>;
  static constexpr std::string_view name = Describe<T>::name;
  static constexpr bool positional = true;
  static constexpr bool strict = kestrova::core::records_detail::strict_record<T>();
  static constexpr auto fields = kestrova::core::records_detail::rebase_all<D, Places>(
      Describe<T>::fields, std::make_index_sequence<std::tuple_size_v<decltype(Describe<T>::fields)>>{});
};

namespace kestrova::core {

template <class T, std::size_t Places>
struct PlacedRecordCodec {
  using AsObject = records_detail::Placed<T, 0>;
  using AsArray = records_detail::Placed<T, Places>;

  static void write(base::json::Writer& w, const T& value) {
    base::json::Codec<AsObject>::write(w, AsObject{value});
  }

  static bool read(base::json::Reader& r, T& out) {
    base::json::Kind kind{};
    if (!r.peek(kind)) return false;
    return kind == base::json::Kind::array ? read_as<AsArray>(r, out) : read_as<AsObject>(r, out);
  }

 private:
  template <class D>
  static bool read_as(base::json::Reader& r, T& out) {
    D placed{};
    if (!base::json::Codec<D>::read(r, placed)) return false;
    out = std::move(static_cast<T&>(placed));
    return true;
  }
};

}  // namespace kestrova::core
