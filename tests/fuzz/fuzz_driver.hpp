#pragma once

// A small fuzz driver of our own: a seeded, deterministic mutator over each
// target's seed corpus, feeding every input to the target in this process.
// A target checks what must hold for every input and calls fuzz_fail() when
// it does not; the driver then prints the input, keeps it in the findings
// folder and aborts, so the same seed and count reproduce it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::fuzz {

struct Target {
  std::string name;
  // Runs one input. Checks its properties with fuzz_check.
  std::function<void(std::string_view input)> run;
  // Inputs the mutator starts from.
  std::vector<std::string> seeds;
  // Tokens the mutator inserts and overwrites with (keys, literals, framing).
  std::vector<std::string> dictionary;
};

// Adds a target to the program's table; called from static initialisers.
bool register_target(Target target);

// Ends the run: prints `what` and the current input, keeps the input, aborts.
[[noreturn]] void fuzz_fail(std::string_view what);

inline void fuzz_check(bool holds, std::string_view what) {
  if (!holds) fuzz_fail(what);
}

// The mutator, exposed for the driver's own tests.
class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ULL) {}

  std::uint64_t next();
  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : next() % bound; }

  // One to four stacked changes of `input`; `other` is a second seed for splices.
  std::string mutate(std::string input, std::string_view other, const std::vector<std::string>& dictionary,
                     std::size_t max_size);

 private:
  void change_once(std::string& text, std::string_view other, const std::vector<std::string>& dictionary);
  std::uint64_t state_;
};

}  // namespace kestrova::fuzz
