#pragma once

// Market-data admission: the one test run before research work starts
// (submissions, sends, follow-ups, continuations, turns, edits, predictions).
//
// data_admission::admitted (declared with the profile runtime, so that every
// caller reaches it without the market headers) locks the runtime's
// research-data mutex, answers "等待行情数据就绪" for an empty slot and
// otherwise DataService::check_ready, holding the mutex throughout. The check
// does file work (the refresh), so coroutine callers run it on the worker
// pool. The slot is written by research_data::reset.

#include "kestrova/runtime/market/data_service.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_data.hpp"
