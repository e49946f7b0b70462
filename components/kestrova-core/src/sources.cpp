/*
 * Reads sources, their saved file versions and the references that tie attachments to them. A
 * saved version is a database row plus a file named by the version id; loading one checks the file
 * against the size and digest in the row before any of it is used. attachment_source is the shared
 * lookup behind both the check of a single attachment and the resolving of a whole list. An
 * attachment without a reference is a normal case there, while a reference whose source cannot be
 * loaded is an error.
 */
#include <kestrova/core/sources.hpp>

#include <kestrova/core/input_attachments.hpp>
#include <kestrova/core/lib.hpp>
#include <kestrova/core/records/input_selection.hpp>
#include <kestrova/core/sqlite.hpp>

#include <kestrova/base/text.hpp>

#include <array>
#include <cctype>
#include <filesystem>

namespace kestrova::core {

namespace {

// The pointer array follows the column order of the SELECT in load_source, so the two must change
// together. The sixth column, the origin run, may be NULL and is therefore read apart from the
// loop.
StoreResult<SourceReference> read_source(const Row& row) {
  SourceReference source;
  std::string* texts[] = {&source.id, &source.kind, &source.location, &source.identity, &source.name};
  for (int column = 0; column < 5; ++column) {
    auto text = row.text(column);
    if (!text) return std::unexpected(std::move(text.error()));
    *texts[column] = std::move(*text);
  }
  auto origin = row.optional_text(5);
  if (!origin) return std::unexpected(std::move(origin.error()));
  source.origin_run_id = std::move(*origin);
  return source;
}

// An absolute location: a POSIX path, or a Windows one with a drive and a
// root (C:\data, C:/data) or a network share (\\server\share).
bool is_absolute_location(std::string_view location) {
  if (location.starts_with('/')) return true;
  // The two backslashes alone name no server, so at least one more character is needed.
  if (location.starts_with("\\\\")) return location.size() > 2;
  // The length test comes first because indexes 0 to 2 are read. C:/data passes; C: is too short,
  // and C:data fails on its third character, as it is relative to the drive's current folder. The
  // cast is needed since isalpha is undefined for negative char values.
  const bool drive = location.size() >= 3 && std::isalpha(static_cast<unsigned char>(location[0])) &&
                     location[1] == ':';
  return drive && (location[2] == '\\' || location[2] == '/');
}

}  // namespace

// The one place that turns a version id into a file path, used for loading as well as for
// sweeping, so both agree on the name.
StoreResult<std::filesystem::path> source_version_path(const Store& store, std::string_view version_id) {
  return attachment_files::file_path(store, version_id, ".source", kSourceVersionIdInvalidMessage,
                                     kSourceFolderLinkMessage);
}

// Goes from the row to the file and then to the source, and fails if any of the three is missing.
// The result holds details and a short preview, not the full bytes.
StoreResult<SavedSourceFile> load_saved_source(Store& store, std::string_view version_id) {
  struct Version {
    std::string source_id, path, sha256;
    std::int64_t byte_count;
  };
  auto version = store.connection().query_row(
      "SELECT source_id,path,sha256,byte_count FROM source_versions WHERE id=?1",
      [](const Row& row) -> StoreResult<Version> {
        Version v;
        std::string* texts[] = {&v.source_id, &v.path, &v.sha256};
        for (int column = 0; column < 3; ++column) {
          auto text = row.text(column);
          if (!text) return std::unexpected(std::move(text.error()));
          *texts[column] = std::move(*text);
        }
        auto count = row.integer(3);
        if (!count) return std::unexpected(std::move(count.error()));
        v.byte_count = *count;
        return v;
      },
      version_id);
  if (!version) return std::unexpected(std::move(version.error()));
  auto saved_path = source_version_path(store, version_id);
  if (!saved_path) return std::unexpected(std::move(saved_path.error()));
  // Size and digest come from the database row, so a file that was altered on disk after saving is
  // reported and not returned as the saved version.
  auto bytes = attachment_files::read_checked(*saved_path, version->byte_count, kMaxSavedSourceBytes,
                                              version->sha256, kSavedSourceChangedMessage,
                                              kSavedSourceDigestMessage);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto source = load_source(store.connection(), version->source_id);
  if (!source) return std::unexpected(std::move(source.error()));

  SavedSourceFile saved{.source = std::move(*source),
                        .path = std::move(version->path),
                        .version = std::string(version_id),
                        .sha256 = std::move(version->sha256),
                        .size = version->byte_count,
                        .saved_path = saved_path->string(),
                        .preview = std::nullopt,
                        .preview_truncated = false};
  // Content that is not valid UTF-8 or holds a NUL byte gets no preview at all, which differs from
  // an empty file, whose preview is an empty string. The cut counts Unicode scalars and so never
  // splits a character; comparing byte sizes afterwards shows whether anything was cut off.
  if (base::is_valid_utf8(*bytes) && !base::contains_nul(*bytes)) {
    saved.preview = std::string(base::truncate_to_scalars(*bytes, kSourcePreviewChars));
    saved.preview_truncated = saved.preview->size() < bytes->size();
  }
  return saved;
}

StoreResult<void> sweep_source_files(Store& store) {
  return attachment_files::remove_unused(store, ".source",
                                         "SELECT EXISTS(SELECT 1 FROM source_versions WHERE id=?1)",
                                         source_version_path);
}

StoreResult<SourceReference> load_source(Connection& connection, std::string_view source_id) {
  return connection.query_row(
      "SELECT id,kind,location,identity,name,origin_run_id FROM sources WHERE id=?1", read_source,
      source_id);
}

// An empty optional means that the attachment refers to no source. Once a reference row exists,
// its source has to load as well, or the whole call fails.
StoreResult<std::optional<InputSource>> attachment_source(Connection& connection,
                                                          std::string_view attachment_id) {
  auto row = connection.query_optional(
      "SELECT source_id,path,kind FROM attachment_references WHERE attachment_id=?1",
      [](const Row& r) -> StoreResult<std::array<std::string, 3>> {
        std::array<std::string, 3> values;
        for (int column = 0; column < 3; ++column) {
          auto text = r.text(column);
          if (!text) return std::unexpected(std::move(text.error()));
          values[column] = std::move(*text);
        }
        return values;
      },
      attachment_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<InputSource>();
  auto& [source_id, path, kind] = **row;
  auto source = load_source(connection, source_id);
  if (!source) return std::unexpected(std::move(source.error()));
  return InputSource{.source = std::move(*source), .path = std::move(path), .kind = std::move(kind)};
}

// Checks one attachment before its source is relied on. Kinds that cannot do without a reference
// are refused when they lack one, and an existing reference must have a valid path inside its
// source.
StoreResult<void> check_source_reference(Connection& connection, std::string_view attachment_id) {
  auto reference = attachment_source(connection, attachment_id);
  if (!reference) return std::unexpected(std::move(reference.error()));
  if (!*reference) {
    auto kind = connection.query_row("SELECT kind FROM draft_attachments WHERE id=?1",
                                     [](const Row& row) { return row.text(0); }, attachment_id);
    if (!kind) return std::unexpected(std::move(kind.error()));
    // A directory or reference attachment has nothing but its source to point to, so a missing row
    // is an error for these two; other kinds pass without one.
    if (*kind == "directory" || *kind == "reference") {
      return std::unexpected(StoreError::message(kSourceReferenceMissingMessage));
    }
    return {};
  }
  if (auto inside = validate_materials_path((*reference)->path); !inside) {
    return std::unexpected(StoreError::message(kMaterialsPathMessage));
  }
  const SourceReference& source = (*reference)->source;
  // Only directory sources need an absolute location; for other kinds the location is not tested
  // here.
  if (source.kind == "directory" && !is_absolute_location(source.location)) {
    return std::unexpected(StoreError::message(kSourceNeedsAbsolutePathMessage));
  }
  return {};
}

// Takes the list by value and returns it filled in, in the same order. A failed source lookup ends
// the whole call, whereas a bad selection only marks its own attachment.
StoreResult<std::vector<DraftAttachment>> resolve_attachment_sources(
    Store& store, std::vector<DraftAttachment> attachments) {
  for (DraftAttachment& attachment : attachments) {
    auto reference = attachment_source(store.connection(), attachment.id);
    if (!reference) return std::unexpected(std::move(reference.error()));
    attachment.reference = std::move(*reference);
    if (attachment.kind != "selection") continue;
    auto content = verify_draft_attachment(store, attachment.id);
    // Turns a failed read into the same result type as a failed validation, so one branch below
    // handles both.
    auto selection = content ? InputSelection::validate(*content)
                             : StoreResult<InputSelection>(std::unexpected(content.error()));
    if (selection) {
      attachment.selection = std::move(*selection);
    } else {
      // The error text is kept on the attachment and the loop goes on, so one unreadable selection
      // does not hide the others.
      attachment.unavailable = selection.error().display();
    }
  }
  return attachments;
}

}  // namespace kestrova::core
