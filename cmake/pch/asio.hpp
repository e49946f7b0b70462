// Precompiled only for the targets whose sources use Asio (components that
// pass ASIO to kestrova_component or kestrova_tests).
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
