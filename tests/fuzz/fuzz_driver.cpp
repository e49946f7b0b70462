/*
 * Runs registered targets on fixed inputs and then on mutated ones, and keeps the input that makes
 * a target fail. main reads the options, sets up the crash handlers and either replays given files
 * or fuzzes each chosen target in turn. Each input is stored in globals before its target runs,
 * because the failure report and the handlers have no other way to reach it. The first failure
 * ends the process, so an input counts as passed when its target returns.
 */
#include "fuzz_driver.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <sstream>
#include <vector>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kestrova::fuzz {
namespace {

// The table is built on first use, so a target can register while globals of another file are
// still being set up. The map also fixes the order in which targets are listed and run: by name.
std::map<std::string, Target>& target_table() {
  static std::map<std::string, Target> table;
  return table;
}

// What is running now, for the failure report and the crash handlers.
const Target* g_target = nullptr;
std::string g_input;
std::filesystem::path g_findings = ".";

// The same bytes give the same name, so finding an input again overwrites its file instead of
// adding one. The product wraps around, which is well defined for unsigned numbers.
std::string fuzz_hex_name(std::string_view input) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (unsigned char c : input) hash = (hash ^ c) * 1099511628211ULL;
  // 16 hex digits, padded with zeros, and the closing NUL.
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(hash));
  return buffer;
}

// The input as a C string literal, cut after 2048 bytes.
std::string fuzz_escaped(std::string_view input) {
  std::string out = "\"";
  for (std::size_t i = 0; i < input.size() && i < 2048; ++i) {
    // Through unsigned char, so that a byte such as 0x80 prints as two digits and not as a
    // negative number widened to int.
    const unsigned char c = static_cast<unsigned char>(input[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buffer[5];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
      out += buffer;
    }
  }
  // The quote is closed before the note, so an input of 3000 bytes ends in "... (3000 bytes) and
  // is seen to be cut.
  if (input.size() > 2048) out += "\"... (" + std::to_string(input.size()) + " bytes)";
  else out += "\"";
  return out;
}

// Set once the input is kept: a failure that aborts comes back through the
// abort signal's handler.
volatile std::sig_atomic_t g_kept = 0;

// Keeps the current input; only async-signal-safe calls, as it also runs
// from the crash handlers.
void fuzz_keep_input() {
  // Without a target there is no input to keep. The flag is set before any work, so a second
  // failure during the saving does not start it again.
  if (g_target == nullptr || g_kept) return;
  g_kept = 1;
  const std::string path = (g_findings / (g_target->name + "-" + fuzz_hex_name(g_input))).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    // A write may take only part of the bytes, so the loop goes on from where it stopped and gives
    // up on an error.
    while (done < g_input.size()) {
      const ssize_t n = ::write(fd, g_input.data() + done, g_input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const std::string note = "fuzz: input kept as " + path + "\n";
  [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, note.data(), note.size());
}

void fuzz_on_signal(int signal) {
  fuzz_keep_input();
  // With the default action back in place, raising the signal again ends the process by that same
  // signal, so whoever started the driver sees the real cause.
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// The handlers of every signal a failing input can end the driver with:
// faults, and the abort of an uncaught exception or a failed assertion. They
// run on a stack of their own, so that an input that overflows the stack is
// kept too.
void fuzz_catch_signals() {
  // Static, because the handlers use this memory long after the function has returned.
  static std::vector<char> stack(1 << 16);
  stack_t alternate{};
  alternate.ss_sp = stack.data();
  alternate.ss_size = stack.size();
  ::sigaltstack(&alternate, nullptr);
  struct sigaction action{};
  action.sa_handler = fuzz_on_signal;
  // Without SA_ONSTACK a handler would run on the overflowed stack and fault again. The alternate
  // stack belongs to the thread that sets it, here the one that runs the targets.
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(signal, &action, nullptr);
}

std::vector<std::string> fuzz_read_folder(const std::filesystem::path& folder) {
  std::vector<std::string> inputs;
  std::error_code error;
  // A missing folder is normal: it gives an empty list, as for a target with no kept cases.
  if (!std::filesystem::is_directory(folder, error)) return inputs;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  // A folder is listed in no fixed order. Sorting keeps the place of each file in the corpus the
  // same, and with it the inputs that a given seed leads to.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    inputs.push_back(text.str());
  }
  return inputs;
}

struct Options {
  std::uint64_t seed = 1;
  std::size_t runs = 2500;
  double seconds = 0;  // when set, runs for this long instead of a count
  // Cuts mutated inputs only; seeds and kept cases run at their full length.
  std::size_t max_size = 65536;
  std::filesystem::path regressions;
  std::vector<std::string> targets;
  bool list = false;
  std::vector<std::string> replay;  // files run once each, unchanged
};

void run_one(const Target& target, std::string input) {
  // The input is stored and the flag cleared before the target starts, so a crash at any point
  // inside it finds the right bytes still to be kept.
  g_input = std::move(input);
  g_kept = 0;
  target.run(g_input);
}

void fuzz_target(const Target& target, const Options& options) {
  g_target = &target;
  std::vector<std::string> corpus = target.seeds;
  const auto kept = fuzz_read_folder(options.regressions / target.name);
  // Every seed and kept case as it stands, and short seeds cut at every length.
  std::size_t fixed = 0;
  for (const auto& input : kept) {
    run_one(target, input);
    ++fixed;
  }
  for (const auto& seed : target.seeds) {
    run_one(target, seed);
    ++fixed;
    // A seed of n bytes costs n + 1 runs, the whole one and each shorter length from 0 up: 11 runs
    // for 10 bytes. The limit keeps long seeds from taking over the fixed part.
    if (seed.size() <= 96) {
      for (std::size_t length = 0; length < seed.size(); ++length) {
        run_one(target, seed.substr(0, length));
        ++fixed;
      }
    }
  }
  corpus.insert(corpus.end(), kept.begin(), kept.end());
  // The loop below picks from the corpus, so it needs at least one entry, if only an empty one.
  if (corpus.empty()) corpus.emplace_back();

  // Mixing in the name gives each target its own sequence from one seed. The value of std::hash
  // depends on the standard library, so a seed repeats a run only with the same library.
  Mutator mutator(options.seed ^ std::hash<std::string>{}(target.name));
  const auto start = std::chrono::steady_clock::now();
  std::size_t done = 0;
  for (;; ++done) {
    if (options.seconds > 0) {
      // The clock is read once in 64 inputs, so a timed run may go up to 63 inputs past its end.
      // When a time is set, the run count is ignored.
      if (done % 64 == 0 &&
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= options.seconds) {
        break;
      }
    } else if (done >= options.runs) {
      break;
    }
    // Both picks may be the same entry. Mutated inputs are not added to the corpus, so these
    // references stay valid and each input is at most one mutate() call away from a seed or kept
    // case.
    const std::string& base = corpus[mutator.below(corpus.size())];
    const std::string& other = corpus[mutator.below(corpus.size())];
    run_one(target, mutator.mutate(base, other, target.dictionary, options.max_size));
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << target.name << ": " << fixed << " fixed and " << done << " mutated inputs in " << elapsed << " s\n";
  // From here on a crash has nothing to do with the last input, and fuzz_keep_input does nothing.
  g_target = nullptr;
}

}  // namespace

bool register_target(Target target) {
  // Copied first, as the target is moved away in the same call that needs its name. If the name is
  // already taken, emplace keeps the earlier target.
  auto name = target.name;
  target_table().emplace(std::move(name), std::move(target));
  return true;
}

void fuzz_fail(std::string_view what) {
  std::cerr << "fuzz: target " << (g_target ? g_target->name : "?") << " failed: " << what << "\n"
            << "fuzz: input " << fuzz_escaped(g_input) << "\n";
  // The input is kept before the abort. The abort signal's handler then finds g_kept set and only
  // ends the process.
  fuzz_keep_input();
  std::abort();
}

std::uint64_t Mutator::next() {
  // xorshift64*: small, fast and the same on every machine.
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
  // Only the returned value is multiplied, not the state. A state of 0 would stay 0 through the
  // shifts, so it has to start at something else.
  return state_ * 2685821657736338717ULL;
}

std::string Mutator::mutate(std::string input, std::string_view other, const std::vector<std::string>& dictionary,
                            std::size_t max_size) {
  // One to four changes, each made on the result of the one before.
  const std::size_t changes = 1 + below(4);
  for (std::size_t i = 0; i < changes; ++i) change_once(input, other, dictionary);
  // The cut comes last, so the text may be longer than max_size between the changes.
  if (input.size() > max_size) input.resize(max_size);
  return input;
}

void Mutator::change_once(std::string& text, std::string_view other, const std::vector<std::string>& dictionary) {
  static constexpr unsigned char kInteresting[] = {0x00, 0xFF, 0x7F, 0x80, 0xC0, 0xE0, 0xF0, '\n', '\r', '"',
                                                   '\\', '{',  '}',  '[',  ']',  ',',  ':',  ' ',  '0',  '-'};
  static constexpr std::string_view kBadUtf8[] = {"\xC0\xAF",         "\xE0\x80\xAF", "\xED\xA0\x80",
                                                  "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\x80",
                                                  "\xC3",             "\xE4\xB8",     "\xFF\xFE"};
  // May be the end of the text, where an insertion appends and an erase removes nothing. It is
  // drawn even for changes that do not use it.
  const std::size_t at = below(text.size() + 1);
  // Cases 0 to 13 and the default share 15 values, so each change is equally likely. A new case
  // needs a higher bound here.
  switch (below(15)) {
    case 0:  // flip a bit
      if (!text.empty()) text[below(text.size())] ^= static_cast<char>(1u << below(8));
      break;
    case 1:  // an interesting byte
      if (!text.empty()) text[below(text.size())] = static_cast<char>(kInteresting[below(std::size(kInteresting))]);
      break;
    case 2: {  // random bytes inserted
      std::string bytes;
      for (std::size_t n = 1 + below(8); n > 0; --n) bytes += static_cast<char>(next() & 0xFF);
      text.insert(at, bytes);
      break;
    }
    case 3:  // a range deleted
      if (!text.empty()) text.erase(at, 1 + below(std::min<std::size_t>(64, text.size())));
      break;
    case 4:  // a range repeated
      if (!text.empty()) {
        const std::size_t from = below(text.size());
        // The length stops at the end of the text; as `from` lies inside it, at least one byte is
        // left to copy.
        const std::string piece = text.substr(from, 1 + below(std::min<std::size_t>(64, text.size() - from)));
        text.insert(below(text.size() + 1), piece);
      }
      break;
    case 5:  // cut
      text.resize(below(text.size() + 1));
      break;
    case 6:  // a token inserted
      if (!dictionary.empty()) text.insert(at, dictionary[below(dictionary.size())]);
      break;
    case 7:  // a token over the bytes there
      if (!dictionary.empty()) {
        const std::string& token = dictionary[below(dictionary.size())];
        // Near the end fewer bytes are replaced than the token holds, so the text may grow: "null"
        // put at 3 in "abcd" gives "abcnull".
        text.replace(std::min(at, text.size()), token.size(), token);
      }
      break;
    case 8: {  // a splice with the other seed
      const std::size_t keep = below(text.size() + 1);
      const std::size_t from = below(other.size() + 1);
      // Keeping 2 of "abcd" and taking "xyz" from 1 gives "abyz". Either part may be empty.
      text = text.substr(0, keep) + std::string(other.substr(from));
      break;
    }
    case 9: {  // deep nesting around a range
      const std::size_t depth = 1 + below(300);
      const bool object = below(2) == 0;
      std::string open, close;
      for (std::size_t d = 0; d < depth; ++d) {
        open += object ? "{\"a\":" : "[";
        close += object ? "}" : "]";
      }
      const std::size_t end = at + below(text.size() - at + 1);
      // The closing part goes in first: `end` is not before `at`, and inserting the opening part
      // would shift it. With depth 2 around all of "12" the result is "[[12]]".
      text.insert(end, close);
      text.insert(at, open);
      break;
    }
    case 10: {  // a long number
      std::string number = below(2) ? "-" : "";
      for (std::size_t n = 1 + below(600); n > 0; --n) number += static_cast<char>('0' + below(10));
      if (below(2)) number += "." + std::string(1 + below(40), '9');
      // The cast comes before the minus, so that the exponent is negated as a signed number; it
      // lies between -99999 and 99999.
      if (below(2)) number += "e" + std::to_string(below(2) ? -static_cast<long>(below(100000)) : static_cast<long>(below(100000)));
      text.insert(at, number);
      break;
    }
    case 11:  // invalid or overlong UTF-8
      text.insert(at, kBadUtf8[below(std::size(kBadUtf8))]);
      break;
    case 12:  // NUL bytes
      // Built from a count and a character, because a "\0" literal would be read as an empty
      // string.
      text.insert(at, std::string(1 + below(3), '\0'));
      break;
    case 13: {  // line ends mixed
      // Changes the first newline at or after the position; if there is none, the line end is
      // inserted instead.
      const auto lf = text.find('\n', at);
      const std::string_view choices[] = {"\r\n", "\r", "\n\n", "\r\r\n"};
      const std::string_view with = choices[below(std::size(choices))];
      if (lf != std::string::npos) text.replace(lf, 1, with);
      else text.insert(at, with);
      break;
    }
    default: {  // the whole text again
      // Copied first, as the text grows in the loop. Adding the copy 1 to 3 times makes it 2 to 4
      // times as long; appending the text to itself would double it each time.
      const std::string copy = text;
      for (std::size_t n = 1 + below(3); n > 0; --n) text += copy;
      break;
    }
  }
}

}  // namespace kestrova::fuzz

int main(int argc, char** argv) {
  using namespace kestrova::fuzz;
  Options options;
  // The environment variable goes before the built-in path, and --regressions, read later, before
  // both.
  if (const char* source = std::getenv("KESTROVA_SOURCE_DIR")) {
    options.regressions = std::filesystem::path(source) / "tests" / "fuzz" / "regressions";
  } else {
    options.regressions = std::filesystem::path(KESTROVA_FUZZ_REGRESSIONS);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument and moves the loop's own index past it, so a value is not read again
    // as an option or target name.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fuzz: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--list") options.list = true;
    else if (arg == "--runs") options.runs = std::stoull(value());
    else if (arg == "--seconds") options.seconds = std::stod(value());
    else if (arg == "--seed") options.seed = std::stoull(value());
    else if (arg == "--max-size") options.max_size = std::stoull(value());
    else if (arg == "--findings") g_findings = value();
    else if (arg == "--regressions") options.regressions = value();
    else if (arg == "--replay") options.replay.emplace_back(value());
    else if (arg.starts_with("-")) {
      std::cerr << "fuzz: unknown option " << arg << "\n";
      return 2;
    } else {
      options.targets.emplace_back(arg);
    }
  }
  auto& table = target_table();
  if (options.list) {
    for (const auto& [name, target] : table) std::cout << name << "\n";
    return 0;
  }
  if (options.targets.empty()) {
    for (const auto& [name, target] : table) options.targets.push_back(name);
  }
  // The folder has to exist before anything can fail, since fuzz_keep_input opens a file in it but
  // does not create it.
  std::filesystem::create_directories(g_findings);
  fuzz_catch_signals();
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer ends the process itself after its report, so it gets the same function
  // as a callback. If a signal handler runs too, g_kept stops a second write.
  __sanitizer_set_death_callback(fuzz_keep_input);
#endif
  if (!options.replay.empty()) {
    // With no target named, the list holds the whole table by now, so a replay without a name
    // works only if a single target is registered.
    if (options.targets.size() != 1 || !table.contains(options.targets[0])) {
      std::cerr << "fuzz: --replay needs one target\n";
      return 2;
    }
    // fuzz_target is not called on this path, so the target has to be set here for a failing file
    // to be reported under its name.
    g_target = &table.at(options.targets[0]);
    for (const auto& file : options.replay) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      run_one(*g_target, text.str());
      std::cout << file << ": passes\n";
    }
    return 0;
  }
  for (const auto& name : options.targets) {
    const auto found = table.find(name);
    // Names are looked up as their turn comes, so targets listed before an unknown one have
    // already run.
    if (found == table.end()) {
      std::cerr << "fuzz: no target " << name << " (--list names them)\n";
      return 2;
    }
    fuzz_target(found->second, options);
  }
  return 0;
}
