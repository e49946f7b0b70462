/*
 * Turns the front end's publication calls into jobs that run research service operations. Each
 * handler first reads its arguments from the call, and a bad argument comes back as an error
 * before a job exists. The job it returns owns its arguments and holds the profile runtime through
 * the lease's shared handle, so it can run after the call is gone. Handlers with nothing to do to
 * the reply share operation_job; the others build their own job to search, announce a change or
 * check what came back.
 */
#include "studio/publication_commands.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/frame_answers.hpp"
#include "kestrova/base/base64.hpp"
#include "kestrova/base/json_object.hpp"
#include "kestrova/core/records/publication_ref.hpp"
#include "kestrova/runtime/profiles/profile_runtime.hpp"
#include "kestrova/runtime/research/research_execution.hpp"
#include "kestrova/runtime/research/research_file_read.hpp"
#include "kestrova/runtime/research/research_search.hpp"

namespace kestrova::desktop::studio {

namespace {

using nlohmann::json;
using shell::CommandAnswer;
using shell::CommandCall;
using shell::WorkerJob;
namespace frame = commands::frame;
namespace execution = runtime::research_execution;

using Job = std::expected<WorkerJob, json>;

// The reference as the front end sends it, checked; written in its members' order (kind, id,
// version), as the research service is given it.
std::expected<json, json> reference_of(CommandCall& call) {
  auto reference = call.record<core::PublicationRef>("reference");
  if (!reference) return std::unexpected(std::move(reference.error()));
  return base::json::to_written_value(*reference);
}

// A job that runs `operation` with `args` and answers the reply unchanged.
WorkerJob operation_job(CommandCall& call, std::string_view operation, json args) {
  // `operation` is captured as a view, not a copy, so it must point at storage that outlives the
  // job: a string literal or an entry of kPageOperations. The arguments are moved in and owned by
  // the job.
  return [runtime = call.lease().shared_runtime(), operation, args = std::move(args)]() -> CommandAnswer {
    return frame::answer(execution::execute(*runtime, operation, args));
  };
}

// The operations the research page may start by name, compared byte for byte.
constexpr std::array<std::string_view, 6> kPageOperations = {"job",     "rows",     "table",
                                                             "results", "backtest", "cancel_job"};

// Both arguments are read before the name is looked up, so a missing `args` is reported even when
// the operation would be refused too.
Job research_request(CommandCall& call) {
  auto operation = call.text("operation");
  if (!operation) return std::unexpected(std::move(operation.error()));
  auto args = call.value("args");
  if (!args) return std::unexpected(std::move(args.error()));
  // The comparison is exact: "rows" passes, "Rows" does not. "archive" is refused as well, which
  // keeps archiving in publication_archive, where the change is announced.
  const auto allowed = std::find(kPageOperations.begin(), kPageOperations.end(), *operation);
  if (allowed == kPageOperations.end()) return std::unexpected(shell::command_error_from_string(std::string(kOperationRefused)));
  // `*allowed` is passed rather than `*operation` because the array entry lives as long as the
  // program, while `operation` ends with this function and the job runs later.
  return operation_job(call, *allowed, std::move(*args));
}

// The whole `request` value becomes the arguments of "page". That name is not in kPageOperations,
// so research_request cannot start it.
Job publication_page(CommandCall& call) {
  auto request = call.value("request");
  if (!request) return std::unexpected(std::move(request.error()));
  return operation_job(call, "page", std::move(*request));
}

Job publications(CommandCall& call) {
  auto query = call.optional_text("query");
  if (!query) return std::unexpected(std::move(query.error()));
  // Without a query the plain catalog is listed with an empty argument object; with one, the
  // search below answers instead and "list" is not run.
  if (!*query) return operation_job(call, "list", json::object());
  return WorkerJob([runtime = call.lease().shared_runtime(), query = std::move(**query)]() -> CommandAnswer {
    return frame::answer(runtime::research_search::refresh_index(*runtime, query));
  });
}

Job publication(CommandCall& call) {
  auto reference = reference_of(call);
  if (!reference) return std::unexpected(std::move(reference.error()));
  // The nested braces make a JSON object with one member, since nlohmann reads a list of pairs
  // that begin with a string as an object.
  return operation_job(call, "content", {{"reference", std::move(*reference)}});
}

Job publication_status(CommandCall& call) {
  auto reference = reference_of(call);
  if (!reference) return std::unexpected(std::move(reference.error()));
  return operation_job(call, "status", {{"reference", std::move(*reference)}});
}

// Unlike the read commands, this one drops the service's reply and answers null, so the front end
// learns only that it worked or why it failed.
Job publication_archive(CommandCall& call) {
  auto reference = reference_of(call);
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto archived = call.flag("archived");
  if (!archived) return std::unexpected(std::move(archived.error()));
  json args = base::json::written_object({{"reference", std::move(*reference)}, {"archived", *archived}});
  return WorkerJob([runtime = call.lease().shared_runtime(), args = std::move(args)]() -> CommandAnswer {
    auto reply = execution::execute(*runtime, "archive", args);
    // A failed archive returns before the revision is published, so listeners are not told of a
    // change that did not happen.
    if (!reply) return frame::failure(std::move(reply.error()));
    // The front end hears of the change as "research-changed".
    runtime->publish_revision();
    return json(nullptr);
  });
}

Job publication_text(CommandCall& call) {
  auto reference = reference_of(call);
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto path = call.text("path");
  if (!path) return std::unexpected(std::move(path.error()));
  json args = base::json::written_object({{"reference", std::move(*reference)}, {"path", std::move(*path)}});
  return WorkerJob([runtime = call.lease().shared_runtime(), args = std::move(args)]() -> CommandAnswer {
    auto reply = execution::execute(*runtime, "text", args);
    if (!reply) return frame::failure(std::move(reply.error()));
    // The service can succeed with something other than a JSON string; that is answered as a
    // failure, so the front end gets either text or an error.
    if (!reply->is_string()) return frame::failure(std::string(kNotUtf8Text));
    return std::move(*reply);
  });
}

// Matched against the whole MIME text, so a value with a parameter after the type would not be
// found.
constexpr std::array<std::string_view, 5> kImageTypes = {"image/png", "image/gif", "image/jpeg", "image/webp",
                                                         "image/svg+xml"};

Job publication_image(CommandCall& call) {
  // The typed record is kept here instead of going through reference_of, because read_file takes
  // the reference itself and not its JSON form.
  auto reference = call.record<core::PublicationRef>("reference");
  if (!reference) return std::unexpected(std::move(reference.error()));
  auto path = call.text("path");
  if (!path) return std::unexpected(std::move(path.error()));
  return WorkerJob([runtime = call.lease().shared_runtime(), reference = std::move(*reference),
                    path = std::move(*path)]() -> CommandAnswer {
    auto file = runtime::research_service::read_file(*runtime, reference, path);
    if (!file) return frame::failure(std::move(file.error()));
    // The limit is inclusive: 8388608 bytes pass, 8388609 do not. It is tested once the file is in
    // memory, so it bounds what is sent to the page, not what is read.
    bool accepted = file->bytes.size() <= kMaxImageBytes;
    accepted = accepted && std::find(kImageTypes.begin(), kImageTypes.end(), file->mime) != kImageTypes.end();
    if (!accepted) return frame::failure(std::string(kImageRefused));
    // Base64 writes four characters for every three bytes, so an image at the limit becomes a data
    // URL of about 11.2 million characters.
    return json("data:" + file->mime + ";base64," + base::base64_encode(file->bytes));
  });
}

}  // namespace

// The names are what the front end calls by, so renaming one here breaks its callers.
// "research_request" is the one without the studio_ prefix.
void register_publication_commands(shell::CommandRegistry& registry) {
  registry.add_worker("research_request", research_request);
  registry.add_worker("studio_publication_page", publication_page);
  registry.add_worker("studio_publications", publications);
  registry.add_worker("studio_publication", publication);
  registry.add_worker("studio_publication_status", publication_status);
  registry.add_worker("studio_publication_archive", publication_archive);
  registry.add_worker("studio_publication_text", publication_text);
  registry.add_worker("studio_publication_image", publication_image);
}

}  // namespace kestrova::desktop::studio
