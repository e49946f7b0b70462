/*
 * Reads and checks the selection a user attaches to an input, along with a materials path.
 * InputSelection::validate limits the raw size, parses, checks the text fields and lastly the
 * chart; parsing a chart goes through the ChartZoom codec, which stores the zoom as a two-number
 * array. The text and list helpers share one rule for what counts as acceptable text.
 */
#include "kestrova/core/records/input_selection.hpp"

#include <cmath>

#include "kestrova/base/text.hpp"

namespace kestrova::base::json {
namespace {

constexpr std::string_view kZoomExpected = "a tuple of size 2";

bool fail_zoom_length(Reader& r, std::size_t count) {
  return r.fail("invalid length " + std::to_string(count) + ", expected " + std::string(kZoomExpected));
}

}  // namespace

void Codec<core::ChartZoom>::write(Writer& w, const core::ChartZoom& zoom) {
  w.begin_array();
  w.write_float(zoom.start);
  w.write_float(zoom.end);
  w.end_array();
}

bool Codec<core::ChartZoom>::read(Reader& r, core::ChartZoom& out) {
  if (!expect(r, Kind::array, kZoomExpected) || !r.begin_array()) return false;
  for (double* end : {&out.start, &out.end}) {
    // next_element also returns false on a syntax error, so r.ok() is asked first to keep that
    // error. For a plain end, [] reports length 0 and [5] reports length 1.
    if (!r.next_element()) return r.ok() && fail_zoom_length(r, end == &out.start ? 0 : 1);
    if (!Codec<double>::read(r, *end)) return false;
  }
  if (!r.next_element()) return r.ok();
  std::size_t count = 2;
  // Enters with the third element already begun. For [1,2,3,4] the loop skips 3 and 4 and reports
  // length 4.
  do {  // too many values: count them for the message
    ++count;
    if (!r.skip_value()) return false;
  } while (r.next_element());
  return r.ok() && fail_zoom_length(r, count);
}

}  // namespace kestrova::base::json

namespace kestrova::core {
namespace {

constexpr std::size_t kMaxListEntries = 100;
constexpr std::size_t kMaxListEntryChars = 300;
constexpr std::size_t kMaxMaterialsPathBytes = 1000;

bool within_percent(double value) { return std::isfinite(value) && value >= 0 && value <= 100; }

// The check of a chart snapshot, in the order its failures are looked for.
bool valid_chart(const SelectionChart& chart) {
  // validate_number_list returns the offending key, so an empty result means success and is
  // negated. It sets no limit on the number of entries, hence the separate size check. A zoom of
  // 40 to 40 passes; 60 to 40 does not.
  return validate_text_length(chart.metric, 100) && validate_text_length(chart.date, 100) &&
         validate_text_list(chart.run_ids) && validate_text_list(chart.hidden) &&
         chart.values.size() <= kMaxListEntries && !validate_number_list(chart.values) &&
         within_percent(chart.zoom.start) && within_percent(chart.zoom.end) && chart.zoom.end >= chart.zoom.start;
}

}  // namespace

bool validate_text_length(std::string_view text, std::size_t max_chars) {
  // Blank text fails, so each field checked here is required. The limit counts Unicode scalars,
  // not bytes.
  return !base::is_blank(text) && base::count_scalars(text) <= max_chars && !base::contains_nul(text);
}

bool validate_text_list(const std::vector<std::string>& texts) {
  if (texts.size() > kMaxListEntries) return false;
  for (const std::string& text : texts) {
    if (!validate_text_length(text, kMaxListEntryChars)) return false;
  }
  return true;
}

// Returns the first bad key in map order. The view points into `values` and is good only as long
// as the map is.
std::optional<std::string_view> validate_number_list(const std::map<std::string, double>& values) {
  for (const auto& [key, value] : values) {
    if (!validate_text_length(key, kMaxListEntryChars) || !std::isfinite(value)) return key;
  }
  return std::nullopt;
}

StoreResult<InputSelection> InputSelection::validate(std::string_view text) {
  // Counted in bytes and done before parsing, so oversized input costs no parse.
  if (text.size() > kMaxSelectionBytes) return std::unexpected(StoreError::message(kSelectionTooLongMessage));
  auto selection = base::json::read<InputSelection>(text);
  if (!selection) return std::unexpected(StoreError::json(selection.error().text()));
  // A chart must be present exactly when the kind is chart; either one without the other is
  // refused.
  const bool is_chart = selection->kind == SelectionKind::chart;
  if (selection->schema_version != 1 || !validate_text_length(selection->title, 300) ||
      !validate_text_length(selection->source, 4096) || !validate_text_length(selection->locator, 1000) ||
      !validate_text_length(selection->quote, 16000) || is_chart != selection->chart.has_value()) {
    return std::unexpected(StoreError::message(kSelectionInvalidMessage));
  }
  if (selection->chart && !valid_chart(*selection->chart)) {
    return std::unexpected(StoreError::message(kSelectionChartInvalidMessage));
  }
  return std::move(*selection);
}

StoreResult<void> validate_materials_path(std::string_view path) {
  const auto refuse = [] { return std::unexpected(StoreError::message(kMaterialsPathMessage)); };
  // The explicit length 3 keeps the leading NUL in the set; without it the literal would end there
  // and nothing would be searched for.
  if (path.size() > kMaxMaterialsPathBytes || path.find_first_of(std::string_view("\0\\:", 3)) != path.npos) {
    return refuse();
  }
  // An empty path is accepted, though an empty part within a path is not.
  if (path.empty()) return {};
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == path.npos ? path.npos : slash - start);
    // An empty part catches "/a", "a//b" and "a/". Windows drops trailing dots and spaces, so
    // "notes." could name the same file as "notes" there.
    if (part.empty() || part == "." || part == ".." || part.back() == ' ' || part.back() == '.') return refuse();
    if (slash == path.npos) return {};
    start = slash + 1;
  }
}

}  // namespace kestrova::core
