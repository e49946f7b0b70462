/*
 * Keeps the reconnect progress of runs in the runtime's memory and adds it to conversations read
 * from the store. record_reconnect turns an engine notice into a text in a table keyed by run id
 * and publishes a revision when the table changed. The two load functions read their data from the
 * store and then let reconnect_decorate fill in progress and recovery for the runs that are still
 * active.
 */
#include "kestrova/runtime/services/reconnect.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "kestrova/core/conversation_loading.hpp"
#include "kestrova/core/reading.hpp"

namespace kestrova::runtime::reconnect {

namespace {

// Accepts digits with at most one leading plus that fit into 64 unsigned bits: "5" and "+5" pass,
// while "", "+", "++5", "5a" and 18446744073709551616 fail.
bool reconnect_counter_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

void reconnect_decorate(ProfileRuntime& runtime, std::vector<core::Run>& runs) {
  // Both locks are held for the whole pass, reconnect before recovery. Code that needs both must
  // keep this order, or the two could block each other.
  std::lock_guard progress_lock(runtime.reconnect_mutex());
  std::lock_guard recovery_lock(runtime.recovery_mutex());
  const auto& progress = runtime.reconnect_progress();
  const auto& recoveries = runtime.recoveries();
  for (auto& run : runs) {
    // Other runs keep the values they were loaded with.
    if (run.status != core::RunStatus::queued && run.status != core::RunStatus::running) continue;
    auto text = progress.find(run.id);
    // A run without an entry is set to none, so a loaded value cannot outlast the progress it
    // described.
    run.reconnecting = text == progress.end() ? std::nullopt : std::optional<std::string>(text->second);
    auto recovery = recoveries.find(run.id);
    run.recovery =
        recovery == recoveries.end() ? std::nullopt : std::optional<core::RunRecovery>(recovery->second);
  }
}

}  // namespace

// Shows the counter only when the text after the prefix is number, slash, number. The rest "2/5"
// gives the progress text followed by " 2/5"; "2/", "/5" and "2/5/6" give the plain progress text,
// the last because "5/6" is not a number.
std::string notice_text(std::string_view message) {
  if (!message.starts_with(kNoticePrefix)) return std::string(kProgressText);
  std::string_view rest = message.substr(kNoticePrefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::string(kProgressText);
  if (!reconnect_counter_number(rest.substr(0, slash)) || !reconnect_counter_number(rest.substr(slash + 1))) {
    return std::string(kProgressText);
  }
  return std::string(kProgressText) + " " + std::string(rest);
}

// A notice sets the run's text and no notice removes it. When nothing changes, it returns early
// without a new revision, so repeated equal notices cause no reloads.
TextResult<> record_reconnect(ProfileRuntime& runtime, std::string_view run_id,
                              std::optional<std::string_view> notice) {
  {
    std::lock_guard lock(runtime.reconnect_mutex());
    auto& table = runtime.reconnect_progress();
    auto entry = table.find(std::string(run_id));
    if (!notice) {
      if (entry == table.end()) return {};
      table.erase(entry);
    } else {
      std::string text = notice_text(*notice);
      if (entry != table.end() && entry->second == text) return {};
      table.insert_or_assign(std::string(run_id), std::move(text));
    }
  }
  // The table's lock has been left by now, so the store is never entered while holding it. If the
  // bump fails, the table keeps its change but no revision is published.
  auto bumped = runtime.with_store([](core::Store& store) { return store.bump_revision_public(); });
  if (!bumped) return std::unexpected(bumped.error().display());
  runtime.publish_revision();
  return {};
}

TextResult<core::Conversation> load_thread_messages(ProfileRuntime& runtime, std::string_view thread_id) {
  auto loaded = runtime.with_store([&](core::Store& store) { return core::load_conversation(store, thread_id); });
  if (!loaded) return std::unexpected(loaded.error().display());
  reconnect_decorate(runtime, loaded->runs);
  return std::move(*loaded);
}

TextResult<core::ReadingOutline> load_reading_view(ProfileRuntime& runtime, std::string_view thread_id) {
  auto loaded =
      runtime.with_store([&](core::Store& store) { return core::reading::load_frozen_view(store, thread_id); });
  if (!loaded) return std::unexpected(loaded.error().display());
  // The runs sit inside the view's state here, and are decorated in place before the view is
  // handed out.
  reconnect_decorate(runtime, loaded->state.runs);
  return std::move(*loaded);
}

}  // namespace kestrova::runtime::reconnect
