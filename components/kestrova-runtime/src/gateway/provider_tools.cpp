/*
 * Converts the tools array of a request into one flat list of chat function tools. Plain functions
 * are rewrapped under their own names; members of a namespace get a derived name, and a map leads
 * from it back to the namespace and tool. A last check over the finished list refuses names that
 * occur twice. The first error ends the conversion without a partial result.
 */
#include "kestrova/runtime/gateway/provider_tools.hpp"

#include "kestrova/base/hash.hpp"

namespace kestrova::runtime::provider_tools {
namespace {

// The pointer refers into the given object and is good only while that object lives unchanged.
const std::string* tools_text_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// An absent member becomes JSON null, so a converted tool has "description" and "parameters" keys
// in either case.
nlohmann::json tools_member_or_null(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nlohmann::json() : *found;
}

}  // namespace

std::string namespaced_name(std::string_view name_space, std::string_view tool) {
  std::string input(name_space);
  // The zero byte keeps the pair apart: without it "ab" with "c" and "a" with "bc" would hash
  // alike.
  input += '\0';
  input += tool;
  // The length is bounded: 6 for the prefix, 32 hex digits, 1 underscore and up to 20 characters
  // of the tool name make 59 at most.
  std::string name = "kv_ns_" + base::sha256_hex(input).substr(0, 32) + "_";
  std::size_t taken = 0;
  for (const char c : tool) {
    // Only kept characters count. "read.file" adds "readfile", and it still differs from a tool
    // really called that, as the hash covers the raw name.
    if (taken == 20) break;
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (allowed) {
      name += c;
      ++taken;
    }
  }
  return name;
}

// A given name wins over the tool's own. A namespace nested in a namespace fails the type test
// here.
std::expected<nlohmann::json, std::string> function_tool(const nlohmann::json& tool, const std::string* name) {
  const std::string* type = tools_text_member(tool, "type");
  if (type == nullptr || *type != "function") return std::unexpected(std::string(kFunctionToolsOnly));
  if (name == nullptr) {
    name = tools_text_member(tool, "name");
    if (name == nullptr) return std::unexpected(std::string(kToolNameInvalid));
  }
  return nlohmann::json{{"type", "function"},
                        {"function",
                         {{"name", *name},
                          {"description", tools_member_or_null(tool, "description")},
                          {"parameters", tools_member_or_null(tool, "parameters")}}}};
}

std::set<std::optional<std::string>> distinct_tool_names(const std::vector<nlohmann::json>& tools) {
  std::set<std::optional<std::string>> names;
  for (const auto& tool : tools) {
    const auto function = tool.is_object() ? tool.find("function") : tool.end();
    const std::string* name = (tool.is_object() && function != tool.end()) ? tools_text_member(*function, "name") : nullptr;
    names.insert(name ? std::optional<std::string>(*name) : std::nullopt);
  }
  return names;
}

std::expected<ChatTools, std::string> chat_tools(const nlohmann::json& request) {
  ChatTools result;
  if (!request.is_object()) return result;
  const auto tools = request.find("tools");
  if (tools == request.end() || !tools->is_array()) return result;
  for (const auto& tool : *tools) {
    const std::string* type = tools_text_member(tool, "type");
    if (type == nullptr || (*type != "function" && *type != "namespace")) {
      return std::unexpected(std::string(kFunctionsAndNamespacesOnly));
    }
    if (*type == "function") {
      auto converted = function_tool(tool);
      if (!converted) return std::unexpected(std::move(converted.error()));
      result.tools.push_back(std::move(*converted));
      continue;
    }
    const std::string* name_space = tools_text_member(tool, "name");
    if (name_space == nullptr) return std::unexpected(std::string(kNamespaceInvalid));
    const auto inner = tool.find("tools");
    if (inner == tool.end() || !inner->is_array()) return std::unexpected(std::string(kNamespaceEmpty));
    for (const auto& member : *inner) {
      const std::string* declared = tools_text_member(member, "name");
      if (declared == nullptr) return std::unexpected(std::string(kToolNameInvalid));
      const std::string flat = namespaced_name(*name_space, *declared);
      result.names[flat] = {*name_space, *declared};
      auto converted = function_tool(member, &flat);
      if (!converted) return std::unexpected(std::move(converted.error()));
      result.tools.push_back(std::move(*converted));
    }
  }
  // Compared after conversion, so a plain function also clashes with an equal derived name: two
  // tools called "read" give 1 distinct name for 2 tools.
  if (distinct_tool_names(result.tools).size() < result.tools.size()) return std::unexpected(std::string(kToolNamesClash));
  return result;
}

}  // namespace kestrova::runtime::provider_tools
