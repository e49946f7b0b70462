#pragma once

// The single-instance guard: one listening socket in the abstract namespace,
// named for the user's id and the SHA-256 hex of the application identifier.
// The first process holds it; a later one of the same user with the same
// identifier connects, hands over its arguments and working directory, and
// ends. Either side talks only to a peer of its own user.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::desktop::window {

struct SecondLaunch {
  std::vector<std::string> arguments;
  std::string working_directory;
};

class SingleInstanceGuard {
 public:
  // The socket name the guard uses for `identifier`.
  static std::string socket_name(std::string_view identifier);

  // Becomes the first instance, or, when one already runs, hands `launch` to
  // it and answers handed_over. An error when neither works.
  enum class Outcome { first, handed_over };
  static std::expected<Outcome, std::string> acquire(std::string_view identifier, const SecondLaunch& launch,
                                                     SingleInstanceGuard& guard);

  SingleInstanceGuard() = default;
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // The listening descriptor (close-on-exec), -1 until acquired as first.
  int descriptor() const { return fd_; }
  // Accepts one waiting hand-over (call when the descriptor is readable);
  // nullopt when the peer sent nothing readable.
  std::optional<SecondLaunch> accept_one() const;

 private:
  int fd_ = -1;
};

}  // namespace kestrova::desktop::window
