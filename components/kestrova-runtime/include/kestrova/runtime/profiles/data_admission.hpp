#pragma once

// Market-data admission: the one test run before research work starts
// (submissions, sends, follow-ups, continuations, turns, edits, predictions).
//
// admitted() locks the runtime's research-data mutex, answers kDataNotReady
// ("等待行情数据就绪") for an empty slot and otherwise the check of the data
// service in the slot (DataReadiness::check_ready), holding the mutex
// throughout. Only the market data service fills the slot
// (research_data::reset, ProfileRuntime::set_research_data); admission keeps
// no state of its own.
//
// The check does file work (the data service's refresh reads the location
// record, the index and a manifest and asks the size of every installed
// object), so coroutines run it with admitted_on_workers, on the worker pool,
// and wait there instead.

#include <memory>
#include <string_view>

#include "kestrova/base/async/awaitable_fwd.hpp"
#include "kestrova/core/storage/storage_result.hpp"

namespace kestrova::runtime {

using core::TextResult;
class ProfileRuntime;

inline constexpr std::string_view kDataNotReady = "等待行情数据就绪";

namespace data_admission {

// Success while the service in the research-data slot reports ready;
// kDataNotReady while the slot is empty; else the service's refusal.
TextResult<> admitted(ProfileRuntime& runtime);

// admitted() on the worker pool of the runtime's launch context.
base::Awaitable<TextResult<>> admitted_on_workers(std::shared_ptr<ProfileRuntime> runtime);

}  // namespace data_admission
}  // namespace kestrova::runtime
