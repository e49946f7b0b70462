/*
 * Saves, deletes and assigns topics. Each public function wraps one core call in a lambda and
 * hands it to change_topics, which runs it on the store's connection, turns a failure into display
 * text and otherwise announces a new revision.
 */
#include "kestrova/runtime/conversation/topics.hpp"

#include "kestrova/core/lib.hpp"
#include "kestrova/core/topics.hpp"

namespace kestrova::runtime::topics {

namespace topics_detail {

// One store call under the store mutex; the revision goes out after the
// mutex is released, and only on success.
template <class F>
TextResult<> change_topics(ProfileRuntime& runtime, F&& call) {
  // The lambdas capture their caller's arguments by reference. That holds because the call has
  // finished, and its outcome is in `done`, before this function returns.
  auto done = runtime.with_store([&](core::Store& store) { return call(store.connection()); });
  if (!done) {
    return std::unexpected(done.error().display());
  }
  runtime.publish_revision();
  return {};
}

}  // namespace topics_detail

TextResult<> save_topic(ProfileRuntime& runtime, std::string_view id, std::string_view name,
                        const std::vector<std::string>& thread_ids) {
  return topics_detail::change_topics(
      runtime, [&](core::Connection& connection) { return core::save_topic(connection, id, name, thread_ids); });
}

TextResult<> delete_topic(ProfileRuntime& runtime, std::string_view id) {
  return topics_detail::change_topics(
      runtime, [&](core::Connection& connection) { return core::delete_topic(connection, id); });
}

TextResult<> set_thread_topics(ProfileRuntime& runtime, const std::vector<std::string>& thread_ids,
                               const std::optional<std::string>& topic_id) {
  return topics_detail::change_topics(runtime, [&](core::Connection& connection) {
    return core::set_threads_topic(connection, thread_ids, topic_id);
  });
}

}  // namespace kestrova::runtime::topics
