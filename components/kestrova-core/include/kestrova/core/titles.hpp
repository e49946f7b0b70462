#pragma once

// The generated title of a thread. A new thread's `title_state` is
// 'pending'; one title generator claims it ('generating') and then finishes
// it with a model's summary ('generated') or without one ('failed'). The
// conditional updates make the claim exclusive and let a finish change only
// a thread still 'generating', so a title the user gave meanwhile ('manual')
// or a repair at start-up ('failed') is never overwritten.

#include <kestrova/core/lib.hpp>
#include <kestrova/core/store_error.hpp>

#include <optional>
#include <string_view>

namespace kestrova::core {

inline constexpr std::string_view kInvalidSummaryTitleMessage = "摘要标题包含无效字符";

// Moves the thread of the run from 'pending' to 'generating' while the run is
// queued or running; answers true exactly when this call did so. A missing
// run is "执行记录不存在". Raises no revision.
StoreResult<bool> claim_title_generation(Store& store, std::string_view run_id);

// For a thread still 'generating': stores `title` and 'generated', or keeps
// the title and sets 'failed' when none is given, raising the revision; any
// other thread is left alone, and that is no error. A title must pass
// validate_text at 60 characters and hold no control character (U+0000..
// U+001F, U+007F..U+009F) anywhere, ends included (kInvalidSummaryTitleMessage);
// it is stored as given.
StoreResult<void> finish_title_generation(Store& store, std::string_view thread_id,
                                          const std::optional<std::string>& title);

}  // namespace kestrova::core
