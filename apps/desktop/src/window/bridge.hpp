#pragma once

// The page side of the window shell, free of GTK: the page interface script
// (the shim), the messages it sends and the rules that decide whether a
// message may reach native code at all.
//
// The page interface, the contract with the front end. The shim is installed
// at document start in the top frame only and defines one frozen global,
// globalThis.__KESTROVA__:
//   invoke(command, args = {}) -> Promise
//     Runs a command: an application command by its name ("startup_wait"), a
//     shell command as "plugin:<plug-in>|<command>". Resolves with the
//     command's result; rejects with its error value (mostly a text).
//   listen(event, handler) -> Promise<id>
//     handler({event, id, payload}) runs for every emit of `event` that
//     reaches this window. Resolves with the listener id once registered.
//   unlisten(event, id) -> Promise
//   onCloseRequested(handler) -> Promise<id>
//     Takes over the window's close request: the window stays open until the
//     page invokes "plugin:window|destroy".
//   new Channel(onmessage)
//     Passed among a command's arguments (it is written as
//     {"__kestrovaChannel": id}); the native side sends messages to it in
//     order and onmessage(message) runs for each.
// An element with the attribute "data-kestrova-drag-region" moves the window:
// a press of the main button on it starts dragging ("plugin:window|
// start_dragging"), a double click toggles maximise ("plugin:window|
// internal_toggle_maximize").
//
// Underneath, every message is one JSON text posted to the script message
// handler "kestrova" and carries the secret of the current load, which only
// the shim knows. Answers and deliveries come back as JSON texts that the
// shim parses: nothing of a payload ever enters the page as code.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrova::desktop::window {

inline constexpr std::string_view kMessageHandlerName = "kestrova";
inline constexpr std::string_view kAppScheme = "kestrova";
inline constexpr std::string_view kAppOrigin = "kestrova://app";
inline constexpr std::string_view kChannelKey = "__kestrovaChannel";
inline constexpr std::string_view kDragRegionAttribute = "data-kestrova-drag-region";

// A fresh secret for one load of a page.
std::string new_page_secret();

// The shim for one load, holding `secret`.
std::string page_shim_script(std::string_view secret);

// A message of the page that passed the checks.
struct PageMessage {
  enum class Kind { invoke, poll };
  Kind kind = Kind::invoke;
  std::string command;
  nlohmann::json args;
};

// Whether `uri` is a document of the app's own scheme.
bool is_app_uri(std::string_view uri);

// Accepts `text` only from the top document of the app scheme (`document_uri`)
// with the current load's secret and a well-formed body; a refused message
// must reach no command.
std::expected<PageMessage, std::string> accept_page_message(std::string_view text, std::string_view document_uri,
                                                            std::string_view secret);

// The answer of an invocation, as the shim reads it.
std::string invoke_reply(bool ok, const nlohmann::json& value);

// Deliveries in a poll answer.
nlohmann::json event_delivery(std::string_view event, const nlohmann::json& payload);
nlohmann::json channel_delivery(std::uint64_t channel, const nlohmann::json& message);

// The channel id of a channel argument, or nullopt.
std::optional<std::uint64_t> channel_id(const nlohmann::json& argument);

// Whether this shell offers the shell command (granted commands it does not
// offer answer "Command ... not found").
bool is_offered_shell_command(std::string_view command);

// Whether two secrets are equal, in time independent of where they differ.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace kestrova::desktop::window
