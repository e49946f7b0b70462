#include "kestrova/base/time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrova::base {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

TEST(UnixMs, WholeMillisecondsAndZeroBefore1970) {
  const system_clock::time_point epoch{};
  EXPECT_EQ(to_unix_ms(epoch), 0);
  EXPECT_EQ(to_unix_ms(epoch + 1234567us), 1234);
  EXPECT_EQ(to_unix_ms(epoch + 1700000000s + 999999us), 1700000000999);
  EXPECT_EQ(to_unix_ms(epoch - 1us), 0);
  EXPECT_EQ(to_unix_ms(epoch - 24h), 0);
}

TEST(UnixMs, NowReadsTheSystemClock) {
  const auto before = to_unix_ms(system_clock::now());
  const auto now = now_ms();
  const auto unsigned_now = now_ms_unsigned();
  const auto after = to_unix_ms(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(static_cast<std::uint64_t>(now), unsigned_now);
  EXPECT_LE(unsigned_now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace kestrova::base
