/*
 * Finds, downloads and unpacks official research releases, refusing whatever does not match the
 * release's own description. A release list is narrowed to the highest newer version, whose
 * package must have the expected name, address, size and digest. The download follows redirects
 * itself so that every target can be checked, then compares the body with the listed size and
 * SHA-256. Unpacking writes the entries to a folder, reads the manifest back from there and
 * requires the archive to hold exactly the listed files. Failures come back as texts, and
 * official_location supplies the one shared set of addresses.
 */
#include "studio/studio_download.hpp"

#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/core/storage/atomic_files.hpp"
#include "kestrova/core/storage/project_files.hpp"
#include "kestrova/core/storage/project_git.hpp"
#include "kestrova/core/storage/project_repository.hpp"
#include "kestrova/runtime/account/account.hpp"
#include "kestrova/runtime/account/account_http.hpp"
#include "studio/release_settings.hpp"

namespace kestrova::desktop::studio::studio_download {

namespace fs = std::filesystem;
namespace semver = base::semver;

namespace {

bool is_hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The tag must not be empty, since substr(1) throws on an empty string; both callers check for a
// leading 'v' first. "v1.4.0" gives "1.4.0".
std::string version_text_of(const GithubRelease& release) { return release.tag_name.substr(1); }

// A zip archive read from memory; closed (discarding any change) at the end.
struct Archive {
  zip_t* handle = nullptr;
  ~Archive() {
    if (handle) zip_discard(handle);
  }
};

struct Entry {
  zip_file_t* handle = nullptr;
  ~Entry() {
    if (handle) zip_fclose(handle);
  }
};

// The text belongs to the archive, so it is copied into a string before the caller's Archive
// closes it.
std::string archive_error(zip_t* archive) {
  const char* text = zip_strerror(archive);
  return text && *text ? std::string(text) : std::string("无法读取研究发布包");
}

// Copies the message before zip_error_fini releases it, and ends the error's use. Call it once per
// error, as the last thing done with it.
std::string error_text(zip_error_t& error) {
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Whether a name (trailing slashes stripped) may be unpacked: a safe relative
// path none of whose components ends with a space or a dot.
bool safe_entry_path(std::string_view path) {
  if (!core::project_files::is_safe_relative_path(path)) return false;
  std::size_t start = 0;
  // Running while start equals the size lets an empty last component be seen: "a/" reaches start 2
  // and is refused, as are "a//b" and an empty path.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    // Windows drops trailing dots and spaces from names, so "a." and "a" would be one file there
    // although the duplicate check sees two names.
    if (component.empty() || component.back() == ' ' || component.back() == '.') return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Built on the first call and kept for the program's life, so callers may hold the reference.
// Initialising a function-local static is thread-safe. An empty repository setting falls back to
// the official source URL.
const ReleaseLocation& official_location() {
  static const ReleaseLocation location = [] {
    ReleaseLocation made;
    made.repository = release_settings::kRepository.empty()
                          ? std::string(core::project_repository::kOfficialSourceUrl)
                          : std::string(release_settings::kRepository);
    made.download_base = std::string(release_settings::kDownloadBase);
    for (std::string_view host : release_settings::kRedirectHosts) made.redirect_hosts.emplace_back(host);
    return made;
  }();
  return location;
}

// Checks one release in a fixed order (tag, channel, package name, address and size, digest), and
// the first rule broken decides the error text. Preview admits pre-releases, but drafts and
// versions with build metadata are refused in either mode.
std::expected<PackageAsset, std::string> release_asset_url(const GithubRelease& release, bool preview) {
  // 1-2.
  if (release.tag_name.empty() || release.tag_name.front() != 'v') return std::unexpected(std::string(kTagInvalid));
  const std::string version_text = version_text_of(release);
  auto version = semver::parse(version_text);
  if (!version) return std::unexpected(std::move(version.error()));
  // 3.
  if (release.draft || !version->build.empty() ||
      (!preview && (release.prerelease || !version->pre_release.empty()))) {
    return std::unexpected(std::string(kWrongChannel));
  }
  // 4.
  const std::string expected_name = "MirvResearch-" + version_text + ".zip";
  // The search goes on after a match, because two assets with the expected name are as unusable as
  // none. The name carries the version without the tag's 'v'.
  const Asset* found = nullptr;
  for (const Asset& asset : release.assets) {
    if (asset.name != expected_name) continue;
    if (found) return std::unexpected(std::string(kNoUniquePackage));
    found = &asset;
  }
  if (!found) return std::unexpected(std::string(kNoUniquePackage));
  // 5.
  const std::string expected_url = official_location().download_base + release.tag_name + "/" + expected_name;
  if (found->size < 1 || found->size > kMaxPackageBytes || found->browser_download_url != expected_url) {
    return std::unexpected(std::string(kAddressOrSizeInvalid));
  }
  // 6-7.
  if (!found->digest || found->digest->size() < 7 || !found->digest->starts_with("sha256:")) {
    return std::unexpected(std::string(kDigestMissing));
  }
  // 71 is the 7 characters of "sha256:" plus 64 hexadecimal digits. "sha256:abc" therefore counts
  // as invalid, while a digest without the prefix counts as missing. Upper-case digits are
  // accepted, which is why download_package lowers the digest before comparing.
  if (found->digest->size() != 71 || !is_hex_text(std::string_view(*found->digest).substr(7))) {
    return std::unexpected(std::string(kDigestInvalid));
  }
  return PackageAsset{*found, std::move(*version), version_text};
}

// Answers none when nothing newer is listed, and an error when the current version cannot be
// parsed. Releases with unreadable tags are skipped, so one odd entry does not spoil the check.
// With 1.2.0 current and v1.3.0 and v1.4.0 listed, v1.4.0 is chosen.
std::expected<std::optional<GithubRelease>, std::string> choose_release(const std::vector<GithubRelease>& releases,
                                                                        std::string_view current_version,
                                                                        bool preview) {
  auto current = semver::parse(current_version);
  if (!current) return std::unexpected(std::string(kCurrentIncomparable));
  struct Candidate {
    semver::Version version;
    const GithubRelease* release;
  };
  std::vector<Candidate> candidates;
  for (const GithubRelease& release : releases) {
    if (release.draft || (!preview && release.prerelease)) continue;
    if (release.tag_name.empty() || release.tag_name.front() != 'v') continue;
    auto version = semver::parse(version_text_of(release));
    if (!version || semver::compare(*version, *current) <= 0) continue;
    if (!preview && !version->pre_release.empty()) continue;
    candidates.push_back({std::move(*version), &release});
  }
  if (candidates.empty()) return std::optional<GithubRelease>();
  // Highest version first; the stable sort keeps list order between versions that compare equal.
  // The candidates point into the caller's list, so the chosen release is copied on return.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return semver::compare(a.version, b.version) > 0;
  });
  const GithubRelease& chosen = *candidates.front().release;
  // Only the highest candidate is checked. If its package is unusable the whole choice fails with
  // that reason, rather than falling back to an older release.
  if (auto asset = release_asset_url(chosen, preview); !asset) return std::unexpected(std::move(asset.error()));
  return std::optional<GithubRelease>(chosen);
}

std::expected<std::optional<GithubRelease>, std::string> fetch_release_info(
    const runtime::account::AccountClient& client, std::string_view current_version, bool preview) {
  auto service = client.service();
  if (!service) return std::unexpected(std::string(kCheckUnavailable));
  return fetch_release_info(**service, current_version, preview);
}

std::expected<std::optional<GithubRelease>, std::string> fetch_release_info(
    const runtime::account::ServiceEndpoint& service, std::string_view current_version, bool preview) {
  auto answer = runtime::account_http::send(service, runtime::account_http::Method::get, "research/releases",
                                            std::nullopt, std::nullopt);
  // No service and a failed request give the same text; an answer that arrives but cannot be read
  // as a release list gives a different one.
  if (!answer) return std::unexpected(std::string(kCheckUnavailable));
  auto releases = base::json::read<std::vector<GithubRelease>>(*answer);
  if (!releases) return std::unexpected(std::string(kInfoUnavailable));
  return choose_release(*releases, current_version, preview);
}

bool redirect_allowed(std::string_view target, std::size_t earlier, const ReleaseLocation& location) {
  // The caller counts addresses already asked, starting at 1, so the first redirect passes 1. A
  // count equal to kMaxRedirects is still allowed, which makes the constant the number of
  // redirects that can be followed.
  if (earlier > kMaxRedirects) return false;
  auto url = base::parse_url(target);
  if (!url || url->scheme != "https" || !url->host) return false;
  return std::find(location.redirect_hosts.begin(), location.redirect_hosts.end(), *url->host) !=
         location.redirect_hosts.end();
}

// The lookup is passed in, so this function does not read the environment itself. An empty
// function, an unset variable and an empty value all leave the setting at its default.
DownloadSettings download_settings(const std::function<std::optional<std::string>(std::string_view)>& variable) {
  DownloadSettings settings;
  if (!variable) return settings;
  if (auto ca = variable("KESTROVA_RELEASE_CA_FILE"); ca && !ca->empty()) settings.ca_file = *ca;
  if (auto mapping = variable("KESTROVA_RELEASE_CONNECT_TO"); mapping && !mapping->empty()) {
    settings.connect_to = std::move(*mapping);
  }
  return settings;
}

std::expected<std::shared_ptr<const runtime::account_http::HttpClient>, std::string> research_http_client(
    const DownloadSettings& settings) {
  namespace http = runtime::account_http;
  // From here on only the settings returned by loopback_transfer_settings are used, not the
  // caller's.
  const http::TransferSettings kept = http::loopback_transfer_settings({settings.ca_file, settings.connect_to});
  std::optional<std::string> roots;
  if (kept.ca_file) {
    auto text = core::project_files::read_source_file(kept.ca_file->parent_path(), kept.ca_file->filename().string());
    // A named certificate file that is unreadable or empty fails the client, instead of quietly
    // going on without it.
    if (!text || text->empty()) return std::unexpected(std::string(kClientFailed));
    roots = std::move(*text);
  }
  std::vector<std::string> mappings;
  if (kept.connect_to) {
    std::string_view rest = *kept.connect_to;
    // Splits at commas: "a,b" gives two mappings, and a trailing comma adds none, because the rest
    // is then empty and the loop ends.
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      mappings.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  const http::Limits limits{std::chrono::milliseconds(15'000), std::chrono::milliseconds(180'000),
                            std::chrono::milliseconds(180'000)};
  auto client = http::HttpClient::create(limits, std::move(roots), std::move(mappings), std::string(kUserAgent));
  if (!client) return std::unexpected(std::string(kClientFailed));
  return std::move(*client);
}

// Returns the package bytes only after size and digest match the asset. The first address is taken
// as given, so the asset should have passed release_asset_url; later addresses go through
// redirect_allowed.
std::expected<std::string, std::string> download_package(
    const runtime::account_http::HttpClient& client, const Asset& asset,
    const std::function<void(std::uint64_t, std::optional<std::uint64_t>)>& progress,
    const ReleaseLocation& location) {
  namespace http = runtime::account_http;
  std::string url = asset.browser_download_url;
  std::size_t chain = 1;  // the addresses asked so far
  for (;;) {
    http::HttpClient::Request request;
    request.url = url;
    request.headers = {{"X-GitHub-Api-Version", "2022-11-28"}};
    request.body_limit = kMaxPackageBytes;
    request.resend_allowed = true;  // a download: asking again changes nothing
    // Stopping from the callback makes perform fail, and this flag tells that stop apart from a
    // network failure, so the caller gets the size text. It is reset for each address.
    bool announced_too_large = false;
    request.on_chunk = [&](const http::HttpClient::Chunk& chunk) {
      // Bodies of redirects and refusals are let through without reporting, so progress counts
      // only the package itself.
      if (chunk.status >= 300) return true;  // a redirect's or refusal's own body
      if (chunk.announced && *chunk.announced > kMaxPackageBytes) {
        announced_too_large = true;
        return false;
      }
      if (progress) progress(chunk.received, chunk.announced);
      return true;
    };
    auto reply = client.perform(request);
    if (!reply) {
      if (reply.error() == http::HttpClient::Failure::too_large || announced_too_large) {
        return std::unexpected(std::string(kResponseTooLarge));
      }
      return std::unexpected(std::string(kDownloadFailed));
    }
    if (reply->status >= 300 && reply->status <= 399) {
      auto target = reply->header("location");
      if (!target || !redirect_allowed(*target, chain, location)) return std::unexpected(std::string(kRedirectInvalid));
      url = *target;
      ++chain;
      continue;
    }
    if (reply->status < 200 || reply->status > 299) return std::unexpected(std::string(kDownloadFailed));
    if (auto length = reply->header("content-length")) {
      // Checked again on the head itself, for an empty or absent body.
      const bool digits = !length->empty() && std::all_of(length->begin(), length->end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      // The length test comes first because std::stoull throws on numbers too large for 64 bits.
      // Any 18-digit number fits; longer ones are refused unparsed.
      if (digits && (length->size() > 18 || std::stoull(*length) > kMaxPackageBytes)) {
        return std::unexpected(std::string(kResponseTooLarge));
      }
    }
    const std::string actual = "sha256:" + base::sha256_hex(reply->body);
    if (reply->body.size() != asset.size || !asset.digest ||
        base::ascii_lower(*asset.digest) != actual) {
      return std::unexpected(std::string(kDownloadCheckFailed));
    }
    return std::move(reply->body);
  }
}

// Reads a release folder and accepts it only if the manifest suits this program and every listed
// file is present with its listed digest. Files in the folder that the manifest does not name go
// unnoticed here; unpack_release_package checks for those.
std::expected<Release, std::string> read_release_manifest(const fs::path& folder) {
  // 1-2.
  auto text = core::project_files::read_source_file(folder, "release.json");
  if (!text) return std::unexpected(std::move(text.error()));
  auto release = core::read_json_text<Release>(*text);
  if (!release) return std::unexpected(std::move(release.error()));
  // 3.
  if (release->schema != 2 || release->repository != official_location().repository ||
      !core::project_git::validate_commit_id(release->commit) || release->host_protocol != 2 ||
      release->id != core::project_files::file_map_digest(release->files)) {
    return std::unexpected(std::string(kIncompatible));
  }
  // 4.
  for (const auto& [path, digest] : release->files) {
    if (!path.starts_with("source/") && !path.starts_with("build/") && path != "git/project.bundle") {
      return std::unexpected(std::string(kFileScopeInvalid));
    }
    auto bytes = core::project_files::read_source_file(folder, path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The comparison is exact, so the manifest has to write digests just as sha256_hex does.
    if (base::sha256_hex(*bytes) != digest) return std::unexpected(std::string(kDigestMismatchPrefix) + path);
  }
  // 5.
  if (auto checked = core::project_files::check_project_manifest(folder / "source"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*release);
}

// Entries are checked and written one at a time, so a failure part-way leaves the earlier ones in
// the destination. The bytes must stay alive throughout, since libzip reads them in place.
std::expected<Release, std::string> unpack_release_package(std::string_view bytes, const fs::path& destination) {
  // 1. The archive reads the caller's bytes in place.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return std::unexpected(error_text(error));
  Archive archive;
  archive.handle = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!archive.handle) {
    // A successful open hands the source to the archive, which frees it on closing. Only after a
    // failed open is it still ours to free.
    zip_source_free(source);
    return std::unexpected(error_text(error));
  }
  zip_error_fini(&error);
  // 2.
  const zip_int64_t count = zip_get_num_entries(archive.handle, 0);
  if (count < 0) return std::unexpected(archive_error(archive.handle));
  if (static_cast<std::uint64_t>(count) > kMaxEntries) return std::unexpected(std::string(kTooManyEntries));

  std::set<std::string> seen;  // lower-case names
  std::map<std::string, std::string> unpacked;
  std::uint64_t declared_total = 0;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    // 3.1-3.2: the stored name, read as UTF-8 when it is, else as code page 437.
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.handle, index, 0, &stat) != 0) return std::unexpected(archive_error(archive.handle));
    const char* raw = zip_get_name(archive.handle, index, ZIP_FL_ENC_RAW);
    const char* decoded = zip_get_name(archive.handle, index, ZIP_FL_ENC_GUESS);
    if (!raw || !decoded) return std::unexpected(archive_error(archive.handle));
    const std::string stored = raw;
    std::string name = base::is_valid_utf8(stored) ? stored : std::string(decoded);
    // 3.3.
    while (!name.empty() && name.back() == '/') name.pop_back();
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.handle, index, 0, &system, &attributes) != 0) {
      return std::unexpected(archive_error(archive.handle));
    }
    // For entries made on Unix, the upper 16 bits of the attributes hold the file mode, and
    // 0120000 is the symbolic link type. Mode 0120777 masked with 0170000 gives 0120000, so the
    // entry is refused.
    const bool link = system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
    // Names are compared in lower case, since "A.txt" and "a.txt" are one file on a
    // case-insensitive file system and the second would overwrite the first. Folder entries take
    // part too, so "a/" and "a" collide.
    if (!safe_entry_path(name) || link || !seen.insert(base::to_lower_full(name)).second) {
      return std::unexpected(std::string(kUnsafePath));
    }
    // 3.4.
    const std::uint64_t declared = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    // Unsigned addition wraps round, so a sum below the old total means overflow. With 100
    // counted, a declared 2^64 - 50 would give 50 and slip under the total limit.
    if (declared_total + declared < declared_total) {
      return std::unexpected(std::string(kTotalOverflow));
    }
    declared_total += declared;
    if (declared > kMaxEntryBytes || declared_total > kMaxTotalBytes) {
      return std::unexpected(std::string(kExpandsTooFar));
    }
    // 3.5.
    if (stored.ends_with('/') || stored.ends_with('\\')) continue;
    // 3.6: at most one byte beyond the declared size (and beyond the entry
    // limit) is read, so an entry cannot expand past what it declared.
    Entry entry;
    entry.handle = zip_fopen_index(archive.handle, index, 0);
    if (!entry.handle) return std::unexpected(archive_error(archive.handle));
    // For a declared 10 bytes the cap is 11: an eleventh byte proves the entry is larger than
    // stated, and reading stops there. An entry that ends early leaves the loop at 0 bytes read,
    // and its digest then decides.
    const std::uint64_t cap = std::min<std::uint64_t>(declared, kMaxEntryBytes) + 1;
    std::string content;
    char buffer[65536];
    while (content.size() < cap) {
      const zip_uint64_t want = std::min<std::uint64_t>(sizeof buffer, cap - content.size());
      const zip_int64_t got = zip_fread(entry.handle, buffer, want);
      if (got < 0) {
        const char* text = zip_file_strerror(entry.handle);
        return std::unexpected(std::string(text ? text : "无法读取研究发布包"));
      }
      if (got == 0) break;
      content.append(buffer, static_cast<std::size_t>(got));
    }
    if (content.size() > kMaxEntryBytes) return std::unexpected(std::string(kEntryTooLarge));
    if (content.size() > declared) return std::unexpected(std::string(kExpandsTooFar));
    // 3.7-3.8.
    if (auto written = core::project_files::write_source_file(destination, name, content); !written) {
      return std::unexpected(std::move(written.error()));
    }
    unpacked[name] = base::sha256_hex(content);
  }
  // 4-5.
  auto release = read_release_manifest(destination);
  if (!release) return std::unexpected(std::move(release.error()));
  auto manifest = core::project_files::read_source_file(destination, "release.json");
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  std::map<std::string, std::string> expected = release->files;
  expected["release.json"] = base::sha256_hex(*manifest);
  // Comparing whole maps catches files the manifest does not list. It also catches a listed file
  // that was already in the destination but absent from the archive, which reading the folder
  // alone would accept. The manifest cannot list itself, so its digest is added first.
  if (unpacked != expected) return std::unexpected(std::string(kUnlistedFiles));
  return std::move(*release);
}

}  // namespace kestrova::desktop::studio::studio_download
