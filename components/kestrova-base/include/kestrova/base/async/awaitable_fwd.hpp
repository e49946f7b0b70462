#pragma once

// Boost.Asio's awaitable, declared but not defined: what a public header needs
// to declare a coroutine without making every includer compile Asio.
//
//   base::Awaitable<T> f();        in the header (this file only)
//   boost::asio::awaitable<T> f()  in the .cpp that defines it (with Asio)
//
// Both name the same type, so a caller that includes Asio writes
// `co_await f()` as before. docs/BUILD.md says where Asio may be included.

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace kestrova::base {

template <class T>
using Awaitable = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace kestrova::base
