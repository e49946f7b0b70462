/*
 * Reads TOML through toml++ and turns documents or single values back into text. Whole documents
 * go through SectionWriter, which collects sections while it walks the tables; single values and
 * flattened paths go straight to append_value. Both routes share the same helpers for strings and
 * values, so a value is spelled alike in each. The helpers append to a string given by the caller
 * instead of returning pieces.
 */
#include "toml_document.hpp"

#include <cstdio>
#include <sstream>

namespace kestrova::codex::toml_document {

namespace {

// An empty key must be quoted, since nothing bare could stand for it. So must "a.b": written bare,
// its dot would make it two nested keys.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (unsigned char c : key) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_basic_string(std::string& out, std::string_view text) {
  out += '"';
  // Unsigned, so that the bytes of multi-byte UTF-8 characters compare as 0x80 and above; they are
  // copied unchanged rather than taken for control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// C:\dir is written as 'C:\dir', but it's\x as "it's\\x", because a literal string has no way to
// escape a single quote. Text without a backslash takes the basic form.
void append_string(std::string& out, std::string_view text) {
  bool literal = text.find('\\') != std::string_view::npos && text.find('\'') == std::string_view::npos;
  for (unsigned char c : text) literal = literal && !is_control(c);  // the line feed included
  if (literal) {
    out += '\'';
    out += text;
    out += '\'';
  } else {
    append_basic_string(out, text);
  }
}

void append_key(std::string& out, std::string_view key) {
  if (is_bare_key(key)) {
    out += key;
  } else {
    append_basic_string(out, key);
  }
}

// Declared ahead because inline tables and values call each other for nested content.
void append_value(std::string& out, const toml::node& value);

void append_inline_table(std::string& out, const toml::table& table) {
  out += '{';
  bool first = true;
  for (auto&& [key, value] : table) {
    out += first ? "" : ", ";
    first = false;
    append_key(out, key.str());
    out += " = ";
    append_value(out, value);
  }
  out += '}';
}

void append_value(std::string& out, const toml::node& value) {
  if (auto* text = value.as_string()) {
    append_string(out, text->get());
  } else if (auto* number = value.as_integer()) {
    // Integers come out in decimal whatever their notation in the source, so 0xFF is written as
    // 255.
    out += std::to_string(number->get());
  } else if (auto* flag = value.as_boolean()) {
    out += flag->get() ? "true" : "false";
  } else if (auto* array = value.as_array()) {
    out += '[';
    bool first = true;
    for (const toml::node& element : *array) {
      out += first ? "" : ", ";
      first = false;
      append_value(out, element);
    }
    out += ']';
  } else if (auto* table = value.as_table()) {
    append_inline_table(out, *table);
  } else {
    // Floats, dates and times, in toml++'s own TOML form.
    std::ostringstream text;
    value.visit([&](auto&& node) { text << node; });
    out += text.str();
  }
}

// A value that is written as sections of its own rather than on a key line.
bool is_section_array(const toml::node& value) {
  // An empty array stays on a key line as [], since no [[...]] section could express it. An array
  // that mixes tables with other values also stays inline.
  auto* array = value.as_array();
  return array != nullptr && !array->empty() && array->is_array_of_tables();
}

bool is_section(const toml::node& value) { return value.is_table() || is_section_array(value); }

// Each key is quoted by itself, so the path of "servers" and "a.b" becomes servers."a.b".
std::string header_path(const std::vector<std::string_view>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    append_key(out, path[i]);
  }
  return out;
}

// Gathers the sections in order and joins them at the end. Each section already ends with a line
// feed, so the single one added between two of them makes the empty line.
class SectionWriter {
 public:
  void write_top(const toml::table& document) {
    std::string lines = key_lines(document);
    if (!lines.empty()) sections_.push_back(std::move(lines));
    write_children(document);
  }

  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < sections_.size(); ++i) {
      if (i > 0) out += '\n';
      out += sections_[i];
    }
    return out;
  }

 private:
  // Leaves out whatever needs a header of its own. These lines must precede the child sections,
  // because a key after a child's header would belong to that child.
  static std::string key_lines(const toml::table& table) {
    std::string lines;
    for (auto&& [key, value] : table) {
      if (is_section(value)) continue;
      append_key(lines, key.str());
      lines += " = ";
      append_value(lines, value);
      lines += '\n';
    }
    return lines;
  }

  void write_table(const toml::table& table, bool array_element) {
    std::string lines = key_lines(table);
    // An array element or an empty table gets its header even without key lines; otherwise it
    // would be gone when the text is read again. With a.b.c = 1, table a is skipped and only [a.b]
    // appears.
    if (array_element || !lines.empty() || table.empty()) {
      std::string section = array_element ? "[[" + header_path(path_) + "]]\n" : "[" + header_path(path_) + "]\n";
      sections_.push_back(section + lines);
    }
    write_children(table);
  }

  void write_children(const toml::table& table) {
    for (auto&& [key, value] : table) {
      if (!is_section(value)) continue;
      path_.push_back(key.str());
      if (auto* child = value.as_table()) {
        write_table(*child, false);
      } else {
        // All elements share one path. Tables nested in an element are written right after its own
        // header, which is how TOML assigns them to that element.
        for (const toml::node& element : *value.as_array()) write_table(*element.as_table(), true);
      }
      path_.pop_back();
    }
  }

  // Views into the keys of the document being written, which must therefore stay alive and
  // unchanged during the walk. Each push in write_children is undone before the next key.
  std::vector<std::string_view> path_;
  std::vector<std::string> sections_;
};

// Only tables are descended into; an array of tables counts as one value. A table a whose key b
// holds [{c = 1}] gives "a.b=[{c = 1}]", and an empty table gives nothing.
void flatten_into(const toml::table& table, const std::string& prefix, std::vector<std::string>& out) {
  for (auto&& [key, value] : table) {
    std::string path = prefix.empty() ? std::string(key.str()) : prefix + "." + std::string(key.str());
    if (auto* child = value.as_table()) {
      flatten_into(*child, path, out);
    } else {
      path += '=';
      append_value(path, value);
      out.push_back(std::move(path));
    }
  }
}

}  // namespace

std::expected<toml::table, std::string> parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& error) {
    // Keeps the description alone; the position in the text that the exception also carries is
    // dropped.
    return std::unexpected(std::string(error.description()));
  }
}

std::string serialize(const toml::table& document) {
  SectionWriter writer;
  writer.write_top(document);
  return writer.text();
}

std::string inline_value(const toml::node& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::vector<std::string> flatten(const toml::table& document) {
  std::vector<std::string> out;
  flatten_into(document, "", out);
  return out;
}

toml::array string_array(const std::vector<std::string>& texts) {
  toml::array array;
  for (const auto& text : texts) array.push_back(text);
  return array;
}

}  // namespace kestrova::codex::toml_document
