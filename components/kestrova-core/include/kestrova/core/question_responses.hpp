#pragma once

// The engine's reply to a synchronous question request, gathered from the
// answers once every question of the request has one.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/store_error.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace kestrova::core::question_responses {

// Asked by the turn loop while the engine waits on the synchronous request
// `call_id` of run `run_id`. None while the run is not running, the request
// is resolved, or some question has no 'pending' answer follow-up. Otherwise
// moves every answer follow-up of the request from 'pending' to 'sending'
// and raises the change revision, in one transaction, and answers
// {"answers":{<native_id>:{"answers":[<answer text>]}, ...}}. Must not be
// called inside an open transaction of the store's connection.
// Refusals: "同步问题不存在" (no synchronous request with the id), "问题记录无效",
// "回答记录无效" (an answer prompt that does not begin with its question's
// prefix), "缺少引擎问题标识".
StoreResult<std::optional<nlohmann::json>> resolve_questions(Store& store, std::string_view run_id,
                                                             std::string_view call_id);

}  // namespace kestrova::core::question_responses
