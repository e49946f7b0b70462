/*
 * Lets one process per user and identifier own an abstract socket name, and passes later launches
 * to it. acquire first tries to bind the name; if that fails it connects, checks the holder's user
 * id, sends one line of JSON and waits for "ok". The owner answers from accept_one, which makes
 * the same user check before it reads. Both sides share the line reader and the timed wait below.
 */
#include "window/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "kestrova/base/hash.hpp"
#include "kestrova/base/json.hpp"

namespace kestrova::desktop::window {
namespace {

// Limits each single wait, so the time starts anew for every chunk sent or received.
constexpr int kGuardTimeoutMs = 3000;
constexpr std::size_t kGuardMaxMessage = 1 << 20;

sockaddr_un guard_address(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract namespace: a leading NUL, no file, gone with the process.
  std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof(address.sun_path) - 2));
  // The kernel compares abstract names over their full length, trailing NULs included, so bind and
  // connect must both pass this exact length. With user id 1000 the name has 25 + 4 + 1 + 64 = 94
  // bytes, which gives 2 + 1 + 94 = 97.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof(address.sun_path) - 2));
  return address;
}

bool guard_wait(int fd, short events) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, kGuardTimeoutMs) == 1;
}

bool guard_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!guard_wait(fd, POLLOUT)) return false;
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error here instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line end.
std::optional<std::string> guard_read_line(int fd) {
  std::string line;
  char buffer[4096];
  // Checked before each read, so the last chunk may carry the line up to 4095 bytes past the
  // limit; a line end found in it still counts.
  while (line.size() < kGuardMaxMessage) {
    if (!guard_wait(fd, POLLIN)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    // Whatever follows the line end in the buffer is dropped, as a connection carries one message
    // each way.
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

}  // namespace

std::string SingleInstanceGuard::socket_name(std::string_view identifier) {
  // The abstract namespace is shared by every user of the machine: the
  // user's id keeps one user's instance from standing in another's way.
  return "kestrova-single-instance-" + std::to_string(::geteuid()) + "-" + base::sha256_hex(identifier);
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<SingleInstanceGuard::Outcome, std::string> SingleInstanceGuard::acquire(std::string_view identifier,
                                                                                     const SecondLaunch& launch,
                                                                                     SingleInstanceGuard& guard) {
  socklen_t length = 0;
  const sockaddr_un address = guard_address(socket_name(identifier), length);
  // Two tries: a first instance that is just ending frees the name.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // Binding decides who is first: only one socket can hold the name, so two processes starting
    // together cannot both succeed.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0) {
      // The guard now owns the descriptor; closing it in the destructor frees the name.
      guard.fd_ = fd;
      return Outcome::first;
    }
    ::close(fd);
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peer < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (::connect(peer, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      // The launch (its files and folder) goes only to an instance of the
      // same user; another user's process holding the name gets nothing.
      ucred holder{};
      socklen_t holder_size = sizeof holder;
      if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &holder, &holder_size) != 0 || holder.uid != ::geteuid()) {
        ::close(peer);
        return std::unexpected(std::string("the single-instance name is held by another user's process"));
      }
      nlohmann::json message = {{"arguments", launch.arguments}, {"cwd", launch.working_directory}};
      const bool sent = guard_write_all(peer, base::json::to_string(message) + "\n");
      const auto answer = sent ? guard_read_line(peer) : std::nullopt;
      ::close(peer);
      // Sending alone proves nothing: the hand-over counts only once the first instance confirms
      // that it understood the message.
      if (answer && *answer == "ok") return Outcome::handed_over;
      return std::unexpected(std::string("the running instance did not take the launch"));
    }
    ::close(peer);
  }
  return std::unexpected(std::string("the single-instance guard could not be set up"));
}

std::optional<SecondLaunch> SingleInstanceGuard::accept_one() const {
  const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (peer < 0) return std::nullopt;
  std::optional<SecondLaunch> launch;
  // Only a process of the same user may hand a launch over.
  ucred peer_credentials{};
  socklen_t credentials_size = sizeof peer_credentials;
  if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &peer_credentials, &credentials_size) != 0 ||
      peer_credentials.uid != ::geteuid()) {
    ::close(peer);
    return std::nullopt;
  }
  if (auto line = guard_read_line(peer)) {
    auto value = base::json::read<nlohmann::json>(*line);
    // A missing key yields null, which fails the type test, so the at() calls below cannot throw.
    if (value && value->is_object() && value->value("arguments", nlohmann::json()).is_array() &&
        value->value("cwd", nlohmann::json()).is_string()) {
      SecondLaunch received;
      for (const auto& argument : value->at("arguments")) {
        if (argument.is_string()) received.arguments.push_back(argument.get<std::string>());
      }
      received.working_directory = value->at("cwd").get<std::string>();
      launch = std::move(received);
      // Sent only for a well-formed launch; otherwise the bare close makes the sender's acquire
      // return an error.
      guard_write_all(peer, "ok\n");
    }
  }
  ::close(peer);
  return launch;
}

}  // namespace kestrova::desktop::window
