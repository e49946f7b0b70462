#pragma once

// The input items of a turn, as the conversation builds them and the engine
// client sends them (a text, an image by path, a skill).

#include <filesystem>
#include <string>
#include <variant>

namespace kestrova::codex {

struct TextInput {
  std::string text;
  bool operator==(const TextInput&) const = default;
};
struct LocalImageInput {
  std::filesystem::path path;
  bool operator==(const LocalImageInput&) const = default;
};
// A skill the turn names: sent only when the thread's freshly listed catalog
// holds an enabled skill of this exact name whose file is this one.
struct SkillInput {
  std::string name;
  std::filesystem::path path;
  bool operator==(const SkillInput&) const = default;
};
using TurnInput = std::variant<TextInput, LocalImageInput, SkillInput>;

}  // namespace kestrova::codex
