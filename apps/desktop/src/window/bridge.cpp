/*
 * Builds the script that gives a page its native interface, and checks and encodes the JSON that
 * passes between the two. A fresh secret is written into the script at load; the script sends it
 * back with its messages, and accept_page_message compares it before a command name is read.
 * Replies and deliveries go the other way as JSON whose keys must match what the script reads, so
 * the two sides have to be changed together. The functions keep no state between calls: the caller
 * holds the secret and passes it in.
 */
#include "window/bridge.hpp"

#include <algorithm>
#include <array>

#include "kestrova/base/ids.hpp"
#include "kestrova/base/json.hpp"
#include "kestrova/base/json_writer.hpp"

namespace kestrova::desktop::window {
namespace {

// The script takes its references to postMessage, stringify and parse at document start, before
// page code can replace them. listen stores the callback before it invokes the native side, so an
// event arriving ahead of the reply still finds it; a failed registration removes it again.
// Polling is a chain: the next poll is sent after the last answer was delivered, or 200 ms after a
// failure. deliver catches what a callback throws, so one bad listener stops neither the remaining
// items nor the chain. It walks a copy of the listeners, which lets a callback unlisten during
// delivery.
constexpr std::string_view kBridgeShim = R"JS(// Kestrova page interface: installed by the window shell at document start,
// in the top frame only. See window/bridge.hpp for the contract.
(() => {
  "use strict";
  if (globalThis.__KESTROVA__ !== undefined || window.top !== window) return;
  const secret = "@SECRET@";
  const handler = window.webkit.messageHandlers.kestrova;
  const postMessage = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const send = (message) => postMessage(stringify(Object.assign({ secret }, message)));
  const invoke = (command, args = {}) =>
    send({ kind: "invoke", command: String(command), args }).then((text) => {
      const reply = parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  const listeners = new Map();
  const channels = new Map();
  let nextId = 1;
  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = nextId++;
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.#id, this);
    }
    get id() { return this.#id; }
    close() { channels.delete(this.#id); }
    toJSON() { return { __kestrovaChannel: this.#id }; }
  }
  Object.freeze(Channel.prototype);
  Object.freeze(Channel);
  const listen = (event, callback) => {
    const id = nextId++;
    let byId = listeners.get(event);
    if (!byId) listeners.set(event, (byId = new Map()));
    byId.set(id, callback);
    return invoke("plugin:event|listen", { event, handler: id }).then(
      () => id,
      (error) => { byId.delete(id); throw error; });
  };
  const unlisten = (event, id) => {
    listeners.get(event)?.delete(id);
    return invoke("plugin:event|unlisten", { event, eventId: id });
  };
  const onCloseRequested = (callback) => listen("kestrova://close-requested", callback);
  const deliver = (item) => {
    try {
      if (item.type === "event") {
        for (const [id, callback] of [...(listeners.get(item.event) ?? [])]) callback({ event: item.event, id, payload: item.payload });
      } else if (item.type === "channel") {
        const channel = channels.get(item.id);
        if (channel) channel.onmessage(item.message);
      }
    } catch (error) {
      console.error(error);
    }
  };
  const poll = () =>
    send({ kind: "poll" }).then(
      (text) => { for (const item of parse(text)) deliver(item); poll(); },
      () => setTimeout(poll, 200));
  poll();
  window.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element) || !target.hasAttribute("data-kestrova-drag-region")) return;
    event.preventDefault();
    invoke(event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging").catch(() => {});
  });
  Object.defineProperty(globalThis, "__KESTROVA__", {
    value: Object.freeze({ invoke, listen, unlisten, onCloseRequested, Channel }),
    writable: false, enumerable: false, configurable: false,
  });
})();
)JS";

// What this shell implements of the granted commands.
constexpr std::array<std::string_view, 44> kBridgeOffered = {
    "plugin:app|bundle_type", "plugin:app|identifier", "plugin:app|name", "plugin:app|shell_version",
    "plugin:app|supports_multiple_windows", "plugin:app|version", "plugin:clipboard-manager|write_text",
    "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
    "plugin:webview|get_all_webviews", "plugin:webview|webview_position", "plugin:webview|webview_size",
    "plugin:window|available_monitors", "plugin:window|close", "plugin:window|current_monitor",
    "plugin:window|cursor_position", "plugin:window|destroy", "plugin:window|get_all_windows", "plugin:window|inner_position",
    "plugin:window|inner_size", "plugin:window|internal_toggle_maximize", "plugin:window|is_always_on_top",
    "plugin:window|is_closable", "plugin:window|is_decorated", "plugin:window|is_enabled", "plugin:window|is_focused",
    "plugin:window|is_fullscreen", "plugin:window|is_maximizable", "plugin:window|is_maximized",
    "plugin:window|is_minimizable", "plugin:window|is_minimized", "plugin:window|is_resizable", "plugin:window|is_visible",
    "plugin:window|minimize", "plugin:window|outer_position", "plugin:window|outer_size", "plugin:window|primary_monitor",
    "plugin:window|scale_factor", "plugin:window|start_dragging", "plugin:window|theme", "plugin:window|title",
    "plugin:window|toggle_maximize",
};

}  // namespace

// Two UUIDs in the usual 36-character form make 72 characters; without their 8 hyphens, 64 hex
// digits remain. Hex needs no escaping inside the script's string literal.
std::string new_page_secret() {
  std::string secret = base::new_uuid_v4() + base::new_uuid_v4();
  secret.erase(std::remove(secret.begin(), secret.end(), '-'), secret.end());
  return secret;
}

std::string page_shim_script(std::string_view secret) {
  std::string script(kBridgeShim);
  const std::size_t at = script.find("@SECRET@");
  // The 8 is the length of the @SECRET@ marker. The secret goes in unescaped, so it must hold no
  // quote, backslash or line break. If the marker were renamed in the script alone, find would
  // give npos and replace would throw.
  script.replace(at, 8, secret);
  return script;
}

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() && uri[kAppOrigin.size()] == '/';
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Differences are gathered with OR and the loop has no early exit. 'a' against 'c' gives 0x61 ^
  // 0x63 = 0x02, a bit that later equal characters cannot clear. Unequal lengths do return early,
  // so the length itself is not hidden.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

std::expected<PageMessage, std::string> accept_page_message(std::string_view text, std::string_view document_uri,
                                                            std::string_view secret) {
  // The origin is tested before the text is parsed, so a foreign document does not even reach the
  // JSON reader.
  if (!is_app_uri(document_uri)) return std::unexpected(std::string("message from a document outside the app"));
  auto value = base::json::read<nlohmann::json>(text);
  if (!value || !value->is_object()) return std::unexpected(std::string("malformed message"));
  auto field = value->find("secret");
  // The order matters: the string test must precede get_ref, which throws on another type. An
  // empty expected secret refuses the message, since it would otherwise equal an empty one sent by
  // the page.
  if (field == value->end() || !field->is_string() || secret.empty() || !same_secret(field->get_ref<const std::string&>(), secret)) {
    return std::unexpected(std::string("message without the page's secret"));
  }
  auto kind = value->find("kind");
  if (kind == value->end() || !kind->is_string()) return std::unexpected(std::string("malformed message"));
  PageMessage message;
  // A poll is accepted before command and args are looked at; its command stays empty and its args
  // null.
  if (*kind == "poll") {
    message.kind = PageMessage::Kind::poll;
    return message;
  }
  auto command = value->find("command");
  if (*kind != "invoke" || command == value->end() || !command->is_string()) {
    return std::unexpected(std::string("malformed message"));
  }
  message.command = command->get<std::string>();
  auto args = value->find("args");
  // Missing and null args both become an empty object. Other values pass through unchanged, an
  // array or a number included, so a command still has to check the shape of what it gets.
  message.args = args == value->end() || args->is_null() ? nlohmann::json::object() : *args;
  return message;
}

std::string invoke_reply(bool ok, const nlohmann::json& value) {
  // The key follows the flag: {"ok":true,"value":3} resolves the page's promise with 3, and
  // {"ok":false,"error":"busy"} rejects it with "busy".
  nlohmann::json reply = {{"ok", ok}, {ok ? "value" : "error", value}};
  return base::json::to_string(reply);
}

nlohmann::json event_delivery(std::string_view event, const nlohmann::json& payload) {
  // The listener id is left out, because the script adds its own for each callback it runs.
  return {{"type", "event"}, {"event", event}, {"payload", payload}};
}

nlohmann::json channel_delivery(std::uint64_t channel, const nlohmann::json& message) {
  // The id is the one the script gave the channel; a message for a channel closed since then is
  // dropped there.
  return {{"type", "channel"}, {"id", channel}, {"message", message}};
}

std::optional<std::uint64_t> channel_id(const nlohmann::json& argument) {
  // The marker has to be the sole key: {"__kestrovaChannel":7} gives 7, but with a second key
  // beside it the object counts as an ordinary argument.
  if (!argument.is_object() || argument.size() != 1) return std::nullopt;
  auto it = argument.find(kChannelKey);
  // The unsigned test comes first because a value above the signed 64-bit range would look
  // negative when read as int64. So -1 is refused, as is 7.0, which is a float.
  if (it == argument.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0)) {
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

bool is_offered_shell_command(std::string_view command) {
  // Names must match exactly. The array's stated length has to equal its number of entries: a
  // larger one would leave empty names at the end, and an empty command would then be found.
  return std::find(kBridgeOffered.begin(), kBridgeOffered.end(), command) != kBridgeOffered.end();
}

}  // namespace kestrova::desktop::window
