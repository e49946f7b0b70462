#include "kestrova/codex/environment_model.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "kestrova/base/dotenv.hpp"
#include "kestrova/base/text.hpp"
#include "kestrova/base/url.hpp"
#include "kestrova/codex/config_values.hpp"

namespace kestrova::codex {

namespace environment_model_checks {

constexpr std::array<std::string_view, 6> kEfforts = {"none", "minimal", "low", "medium", "high", "xhigh"};

// The file's entries as one table; the first bad entry or repeated key, in
// file order, stops the reading.
EngineResult<std::map<std::string, std::string>> read_table(const std::filesystem::path& path,
                                                            const platform::Environment& environment) {
  auto read = base::dotenv::read_file(path, environment.variables());
  std::map<std::string, std::string> table;
  const std::vector<base::dotenv::Assignment>& assignments = read ? *read : read.error().preceding;
  for (const base::dotenv::Assignment& assignment : assignments) {
    if (!table.emplace(assignment.key, assignment.value).second) {
      return std::unexpected(AgentError::config(std::string(kEnvFileRepeated)));
    }
  }
  if (!read) {
    const bool unreadable = read.error().failure == base::dotenv::Failure::unreadable;
    return std::unexpected(AgentError::config(std::string(unreadable ? kEnvFileUnreadable : kEnvFileMalformed)));
  }
  return table;
}

// Only a text that starts with the scheme and "//" reads as the same address
// to every URL reader: a backslash or "https:host" is resolved differently
// by a reader that does not follow the browser rules (the gateway's HTTP
// client), which could send the key to another host. Only addresses the
// key may go to need it: another scheme is refused for its scheme.
bool unambiguous_url_text(std::string_view text) {
  const std::string lower = base::ascii_lower(text.substr(0, 8));
  const bool prefixed = lower.starts_with("http://") || lower.starts_with("https://");
  return prefixed && text.find('\\') == std::string_view::npos;
}

EngineResult<void> check_base_url(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url) return std::unexpected(url_error_text());
  if ((url->scheme == "http" || url->scheme == "https") && !unambiguous_url_text(text)) {
    return std::unexpected(url_error_text());
  }
  // An empty host ("file:///x") is a host; the special schemes that may
  // carry the key do not parse without a name.
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment || !url->host) {
    return std::unexpected(AgentError::config(std::string(kStartupUrlParts)));
  }
  const std::string& host = *url->host;
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
  if (url->scheme != "https" && !(url->scheme == "http" && loopback)) {
    return std::unexpected(AgentError::config(std::string(kStartupUrlScheme)));
  }
  return {};
}

}  // namespace environment_model_checks

EngineResult<ModelSetup> environment_model(const std::filesystem::path& path,
                                           const platform::Environment& environment) {
  namespace checks = environment_model_checks;
  auto table = checks::read_table(path, environment);
  if (!table) return std::unexpected(std::move(table.error()));

  auto slug = config_table_lookup(*table, "OPENAI_LLM_MODEL_ID");
  if (!slug) return std::unexpected(std::move(slug.error()));
  auto base_url = config_table_lookup(*table, "OPENAI_LLM_BASE_URL");
  if (!base_url) return std::unexpected(std::move(base_url.error()));
  auto key = config_table_lookup(*table, "OPENAI_API_KEY");
  if (!key) return std::unexpected(std::move(key.error()));
  auto effort = config_table_lookup(*table, "OPENAI_LLM_REASONING_EFFORT");
  if (!effort) return std::unexpected(std::move(effort.error()));

  if (auto checked = checks::check_base_url(*base_url); !checked) return std::unexpected(std::move(checked.error()));
  if (std::ranges::find(checks::kEfforts, *effort) == checks::kEfforts.end()) {
    return std::unexpected(AgentError::config(std::string(kStartupEffortUnsupported)));
  }

  std::string url_text = std::move(*base_url);
  while (url_text.ends_with('/')) url_text.pop_back();
  return ModelSetup{.slug = std::move(*slug),
                    .base_url = std::move(url_text),
                    .reasoning_effort = std::move(*effort),
                    .provider_key = std::move(*key),
                    .catalog = std::nullopt,
                    .fast_service_tier = false,
                    .catalog_grants = std::nullopt};
}

}  // namespace kestrova::codex
