#include "input/input_commands.hpp"

#include "input/appearance.hpp"

namespace kestrova::desktop::input {

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

namespace {

template <class T>
void input_answer(window::Responder& responder, std::expected<T, std::string> outcome) {
  if (!outcome) {
    responder.reject(outcome.error());
  } else if constexpr (std::is_void_v<T>) {
    responder.resolve(nullptr);
  } else {
    responder.resolve(std::move(*outcome));
  }
}

}  // namespace

bool handle_input_command(window::AppHandle& app, window::InvokeRequest& request, window::Responder& responder) {
  const std::string& name = request.command;
  if (name == "appearance_get") {
    input_answer(responder, appearance::get(app));
    return true;
  }
  if (name == "appearance_ready") {
    input_answer(responder, appearance::mark_ready(app, request.window));
    return true;
  }
  if (name == "appearance_set") {
    const nlohmann::json* value = nullptr;
    if (request.args.is_object()) {
      auto it = request.args.find("value");
      if (it != request.args.end()) value = &*it;
    }
    if (value == nullptr) {
      responder.reject(invalid_argument_text(name, "value", "command appearance_set missing required key value"));
      return true;
    }
    auto record = appearance::from_value(*value);
    if (!record) {
      responder.reject(invalid_argument_text(name, "value", record.error()));
      return true;
    }
    input_answer(responder, appearance::set(app, request.window, *record));
    return true;
  }
  return false;
}

}  // namespace kestrova::desktop::input
