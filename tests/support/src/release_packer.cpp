/*
 * Builds whole release fixtures: the source is committed to a git history, that history is
 * bundled, each packed file is hashed, and a manifest named release.json is written over the
 * hashes. The result lands both in a folder and in a ZIP archive assembled byte by byte. A packer
 * keeps one history for its lifetime, so each pack() adds a commit on top of the earlier ones. Git
 * runs through a POSIX shell, and its failures surface as exceptions with its output.
 */
#include "kestrova/test_support/release_packer.hpp"

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

namespace kestrova::test_support::release_packer {

namespace {

// ZIP numbers are little-endian whatever the machine, so the low byte goes first: 0x0102 becomes
// 02 01.
void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}
// The low half goes first as well: 0x04034b50 becomes 50 4b 03 04, the "PK" mark of a local
// header.
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// The fastest level: a reader takes any deflate stream, and the packages of
// the update road hold some 90 MB of programs.
std::string raw_deflate(const std::string& content) {
  z_stream stream{};
  // Negative window bits give a bare deflate stream without the zlib header and checksum, which is
  // what a ZIP entry holds.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound() covers the worst case, so one call with Z_FINISH can take all the input; any
  // result but Z_STREAM_END is an error.
  std::string out(deflateBound(&stream, content.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

namespace fs = std::filesystem;

std::string hex_sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The folder stands between single quotes, so it may hold spaces but no single quote. Error output
// joins the normal output, so the exception can show what the command said. The pipe is read to
// its end before pclose() asks for the exit status.
std::string run(const fs::path& cwd, const std::string& command) {
  const std::string line = "cd '" + cwd.string() + "' && " + command + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  if (::pclose(pipe) != 0) throw std::runtime_error(command + " failed: " + out);
  return out;
}

// Shuts out the machine's own git settings and fixes the identity and dates, so the same sources
// packed in the same order give the same commit ids. GIT_DIR is dropped because it would lead git
// to another repository. The final space lets a subcommand be appended directly.
const std::string kGit =
    "env -u GIT_DIR GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_AUTHOR_DATE=2026-01-01T00:00:00Z "
    "GIT_COMMITTER_DATE=2026-01-01T00:00:00Z git -c user.name=release -c user.email=release@kestrova.invalid "
    "-c commit.gpgsign=false -c init.defaultBranch=main ";

// The folders and files a source snapshot leaves out.
bool skipped(const std::string& name) {
  static const std::set<std::string> names{"dist", ".git", ".tmp", ".venv", "target", "coverage", "__pycache__",
                                           ".ruff_cache", ".mypy_cache", "node_modules", ".pytest_cache"};
  // Compared in lower case, so "Dist" is skipped too. The last three tests go by prefix:
  // ".env.local" is left out like ".env".
  std::string lower;
  for (char c : name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return names.contains(lower) || lower.starts_with(".env") || lower.starts_with(".pypirc") ||
         lower.starts_with(".npmrc");
}

void collect(const fs::path& root, const fs::path& folder, std::map<std::string, std::string>& out) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    // Tested before descending, so a skipped folder goes with all it holds. The root itself is not
    // tested: a build folder named "dist" can still be packed.
    if (skipped(entry.path().filename().string())) continue;
    if (entry.is_directory()) {
      collect(root, entry.path(), out);
    } else if (entry.is_regular_file()) {
      // Keys are relative to the root with forward slashes, the form used in the manifest and the
      // archive.
      out[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
  }
}

}  // namespace

ReleasePacker::ReleasePacker(fs::path work, std::string repository)
    : work_(std::move(work)), repository_(std::move(repository)) {
  fs::create_directories(work_ / "history");
  // Done once; later pack() calls commit into this same repository.
  run(work_ / "history", kGit + "init -q");
}

std::map<std::string, std::string> ReleasePacker::minimal_source() {
  return {
      {"project.json", "{\"host_protocol\": 2, \"bundle_schema\": 1}\n"},
      {"frontend/package.json", "{}\n"},
      {"frontend/package-lock.json", "{}\n"},
      {"frontend/vite.desktop.config.ts", "export default {};\n"},
      {"backend/pyproject.toml", "[project]\nname = \"fixture\"\n"},
      {"backend/uv.lock", "version = 1\n"},
  };
}

std::map<std::string, std::string> ReleasePacker::minimal_build() {
  // The page server wants a script of at least 100 bytes.
  return {{"research.js", "window.built = 1; // the prebuilt page of a fixture release" + std::string(64, ' ') + "\n"},
          {"research.css", "body{margin:0}\n"}};
}

PackedRelease ReleasePacker::pack(const std::string& version, const fs::path& source, const fs::path& build) {
  std::map<std::string, std::string> source_files;
  std::map<std::string, std::string> build_files;
  collect(source, source, source_files);
  collect(build, build, build_files);
  return pack(version, source_files, build_files);
}

// When `committed` is given, git gets those files while the package still carries `source`, so a
// test can make the two disagree. Null commits the source itself.
PackedRelease ReleasePacker::pack(const std::string& version, const std::map<std::string, std::string>& source,
                                  const std::map<std::string, std::string>& build,
                                  const std::map<std::string, std::string>* committed) {
  // The commit: the history's tree replaced by the source.
  const fs::path history = work_ / "history";
  // Emptying the tree first makes files that are gone from the source appear as deletions in the
  // commit.
  for (const fs::directory_entry& entry : fs::directory_iterator(history)) {
    if (entry.path().filename() != ".git") fs::remove_all(entry.path());
  }
  for (const auto& [path, content] : committed ? *committed : source) write_file(history / path, content);
  run(history, kGit + "add -A");
  // Without --allow-empty, packing the same source twice would make git fail and run() throw.
  run(history, kGit + "commit -q --allow-empty -m 'Research " + version + "'");
  PackedRelease packed;
  packed.version = version;
  std::string head = run(history, kGit + "rev-parse HEAD");
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  packed.commit = head;
  // count_ is raised only when the release folder is named below, so the bundle and the folder of
  // one call share a number and repeated versions do not collide.
  const fs::path bundle = work_ / ("bundle" + std::to_string(count_));
  // HEAD is named beside main so that a clone of the bundle knows what to check out.
  run(history, kGit + "bundle create -q '" + bundle.string() + "' HEAD main");

  for (const auto& [path, content] : source) packed.files["source/" + path] = content;
  for (const auto& [path, content] : build) packed.files["build/" + path] = content;
  packed.files["git/project.bundle"] = read_file(bundle);
  nlohmann::ordered_json files = nlohmann::ordered_json::object();
  // A plain json object keeps its keys sorted, so the compact dump, and with it the id, depends
  // only on paths and contents. The bundle is among them, so a different history changes the id
  // too. The ordered object then keeps the manifest's fields as inserted.
  nlohmann::json sorted = nlohmann::json::object();
  for (const auto& [path, content] : packed.files) sorted[path] = hex_sha256(content);
  for (const auto& [path, digest] : sorted.items()) files[path] = digest;
  packed.id = hex_sha256(sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict));
  nlohmann::ordered_json manifest;
  manifest["schema"] = 2;
  manifest["id"] = packed.id;
  manifest["version"] = version;
  manifest["host_protocol"] = 2;
  manifest["files"] = files;
  manifest["repository"] = repository_;
  manifest["commit"] = packed.commit;
  // The manifest stays out of packed.files: it contains the id made from their hashes, so it
  // cannot be hashed itself.
  packed.manifest = manifest.dump(2) + "\n";

  packed.folder = work_ / ("release-" + version + "-" + std::to_string(count_++));
  for (const auto& [path, content] : packed.files) write_file(packed.folder / path, content);
  write_file(packed.folder / "release.json", packed.manifest);
  std::vector<ZipEntry> entries;
  // The manifest is the first entry of the archive, ahead of the files it lists.
  ZipEntry top;
  top.name = "release.json";
  top.content = packed.manifest;
  entries.push_back(top);
  for (const auto& [path, content] : packed.files) {
    ZipEntry entry;
    entry.name = path;
    entry.content = content;
    entries.push_back(entry);
  }
  packed.package_name = "MirvResearch-" + version + ".zip";
  packed.package = write_zip(entries);
  return packed;
}

// Local headers and data go straight into the archive while the central directory grows apart, as
// it must follow all data and name each entry's offset. Sizes and offsets are 32-bit and the count
// is 16-bit, with no ZIP64 records, so an archive must stay below 4 GiB and hold at most 65535
// entries.
std::string write_zip(const std::vector<ZipEntry>& entries) {
  std::string archive;
  std::string directory;
  for (const ZipEntry& entry : entries) {
    // A name ending in '/' is a folder: stored without deflate, with folder mode by default.
    const bool folder = !entry.name.empty() && entry.name.back() == '/';
    const std::string data = entry.deflate && !folder ? raw_deflate(entry.content) : entry.content;
    // ZIP takes the checksum over the content before compression.
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                                         static_cast<uInt>(entry.content.size())));
    // An override changes only the uncompressed size written in both headers. The data, its
    // compressed size and the checksum stay true, so a test can have an entry that misstates its
    // size.
    const std::uint32_t size = entry.declared_size.value_or(static_cast<std::uint32_t>(entry.content.size()));
    const std::uint32_t method = entry.deflate && !folder ? 8 : 0;
    const std::uint32_t flags = entry.utf8_flag ? 0x0800 : 0;
    const std::uint32_t mode = entry.unix_mode.value_or(folder ? 040755 : 0100644);
    // Taken before the header is appended, so it points at the header's first byte.
    const auto offset = static_cast<std::uint32_t>(archive.size());
    // Local header.
    put32(archive, 0x04034b50);
    put16(archive, 20);
    put16(archive, flags);
    put16(archive, method);
    put16(archive, 0);
    // A DOS date: day 1 in the low five bits and month 1 above them (1 << 5 | 1 = 0x21), year 0
    // meaning 1980. A fixed date keeps the archive free of the clock.
    put16(archive, 0x21);
    put32(archive, crc);
    put32(archive, static_cast<std::uint32_t>(data.size()));
    put32(archive, size);
    put16(archive, static_cast<std::uint32_t>(entry.name.size()));
    put16(archive, 0);
    archive += entry.name;
    archive += data;
    // Central directory entry.
    put32(directory, 0x02014b50);
    put16(directory, (3u << 8) | 20);  // made by Unix
    put16(directory, 20);
    put16(directory, flags);
    put16(directory, method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(data.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // Unix readers look for the mode in the upper 16 bits: 0100644 is 0x81a4 and gives 0x81a40000.
    // They do so because "made by" says Unix.
    put32(directory, mode << 16);
    put32(directory, offset);
    directory += entry.name;
  }
  // Read before the directory is appended, as this is where it begins.
  const auto directory_offset = static_cast<std::uint32_t>(archive.size());
  archive += directory;
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  // The count appears twice: entries on this disk and entries in all, equal for an archive in one
  // part.
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put16(archive, static_cast<std::uint32_t>(entries.size()));
  put32(archive, static_cast<std::uint32_t>(directory.size()));
  put32(archive, directory_offset);
  // No archive comment, so the end record is exactly the last 22 bytes.
  put16(archive, 0);
  return archive;
}

}  // namespace kestrova::test_support::release_packer
