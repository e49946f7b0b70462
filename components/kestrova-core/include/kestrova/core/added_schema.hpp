#pragma once

// The database objects this program keeps beside the fixed schema: indexes
// that let the start-up repair and the often opened screens find their rows
// without reading whole tables, and the text indexes of the conversation
// search. They carry names of their own ("kestrova_..."), are made
// IF NOT EXISTS at every open after the migration, and leave the schema
// version and every object of the fixed schema as they are, so a file made
// by another writer of the same schema gains them and a file of ours stays
// readable and writable by that writer.

#include <kestrova/core/sqlite.hpp>
#include <kestrova/core/store_error.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrova::core::added_schema {

// One added object as sqlite_schema lists it ("index", "table", "trigger").
// A text index is an FTS5 table; the tables SQLite keeps for it ("<name>_data",
// "<name>_config", ...) are not listed.
struct AddedObject {
  std::string_view type;
  std::string_view name;
  std::string_view why;
};

// Every added object, in the order they are made.
std::span<const AddedObject> objects();

// Drops the objects named "kestrova_..." that the list does not hold (an
// object whose definition changes is given a new name), then makes every
// missing object. A text index missing its table or one of its
// triggers is dropped whole and built again from the rows it covers, so it
// is never behind them. One transaction.
StoreResult<void> ensure(Connection& connection);

// The sources of the text search, each an FTS5 table of trigrams (case
// folded, positions not kept) over the rows that hold searchable text.
enum class TextSource { messages, user_items, forks, titles };

// The rowids of `source` whose text may hold every one of `terms` (already
// lower-cased): a superset of the rows where each term occurs in the text as
// SQLite's lower() leaves it. nullopt when no term can narrow the rows (every
// term is shorter than a trigram and holds a letter with case outside ASCII).
// The rowids come sorted. Messages of active runs are not indexed (their
// answer is rewritten with every streamed change): the caller adds them.
StoreResult<std::optional<std::vector<std::int64_t>>> candidates(
    Connection& connection, TextSource source, std::span<const std::string> terms);

}  // namespace kestrova::core::added_schema
