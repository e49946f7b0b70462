/*
 * Reads .env text into a list of assignments in file order, duplicates included, resolving quotes,
 * escapes and "$" substitutions on the way. A single forward pass handles one entry at a time, and
 * the first malformed entry ends it with an error that still carries the assignments before it.
 * Values already read feed later substitutions, but the given environment takes precedence over
 * them.
 */
#include "kestrova/base/dotenv.hpp"

#include <cstdio>
#include <memory>
#include <optional>

namespace kestrova::base::dotenv {

namespace dotenv_reader {

bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }
bool is_key_char(char c) { return is_name_char(c) || c == '.'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// One pass over the text. Every failing step answers false and leaves the
// parser where it stopped; run() turns that into the error of the entry.
class Parser {
 public:
  // Keeps a view and a reference, so the text and the environment must outlive the parser.
  Parser(std::string_view text, const Variables& environment) : text_(text), environment_(environment) {}

  // Moves the collected assignments out, so it is meant for one call per parser.
  Result run() {
    while (!at_end()) {
      skip_blanks();
      if (at_end()) break;
      if (at_line_end()) {
        consume_line_end();
        continue;
      }
      if (peek() == '#') {
        skip_comment();
        consume_line_end();
        continue;
      }
      const std::size_t entry_line = line_;
      std::optional<Assignment> entry = parse_entry();
      if (!entry) return std::unexpected(Error{Failure::malformed, entry_line, std::move(assignments_)});
      // Copied before the move below empties the entry. Since this happens after parsing, an entry
      // that refers to its own key sees the previous value.
      latest_[entry->key] = entry->value;
      assignments_.push_back(std::move(*entry));
    }
    return std::move(assignments_);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end it answers '\0', which the text may also contain; at_end() tells the two apart.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  // A "\r" without "\n" after it is not a line end and stays part of a value.
  bool at_line_end() const { return !at_end() && (peek() == '\n' || (peek() == '\r' && peek(1) == '\n')); }

  // Moves past one character, counting the lines it crosses.
  char take() {
    const char c = text_[pos_++];
    if (c == '\n') ++line_;
    return c;
  }

  bool skip_blanks() {
    const std::size_t start = pos_;
    while (!at_end() && is_blank(peek())) ++pos_;
    return pos_ != start;
  }

  void skip_comment() {
    while (!at_end() && !at_line_end()) ++pos_;
  }

  void consume_line_end() {
    if (peek() == '\r') ++pos_;
    if (peek() == '\n') take();
  }

  // Blanks may stand on both sides of "=". A key without "=" is malformed, also after "export".
  std::optional<Assignment> parse_entry() {
    Assignment entry{.key = {}, .value = {}, .line = line_};
    skip_export();
    if (!is_key_start(peek())) return std::nullopt;
    const std::size_t key_start = pos_;
    while (!at_end() && is_key_char(peek())) ++pos_;
    entry.key = std::string(text_.substr(key_start, pos_ - key_start));
    skip_blanks();
    if (peek() != '=' || at_end()) return std::nullopt;
    ++pos_;
    const bool blank_after_equals = skip_blanks();
    // "#" opens a comment here just when a blank precedes it: "A= # x" gives an empty value, while
    // "A=#x" gives "#x".
    if (blank_after_equals && peek() == '#') {
      skip_comment();
    } else if (!parse_value(entry.value)) {
      return std::nullopt;
    }
    consume_line_end();
    return entry;
  }

  // "export" and blanks before a key; "export" followed by blanks and "=" is
  // the key "export" itself.
  void skip_export() {
    constexpr std::string_view kExport = "export";
    // The blank is required, so "exported=1" and "export=1" keep their whole key.
    if (text_.substr(pos_, kExport.size()) != kExport || !is_blank(peek(kExport.size()))) return;
    const std::size_t saved = pos_;
    pos_ += kExport.size();
    skip_blanks();
    if (peek() == '=') pos_ = saved;
  }

  // Joins adjacent pieces into one value, as a shell does: a"b c"'d' becomes "ab cd". Outside
  // quotes the first unescaped blank ends the value, and "#" inside a word is an ordinary
  // character, so "b#c" stays whole.
  bool parse_value(std::string& value) {
    while (!at_end() && !at_line_end()) {
      const char c = peek();
      if (is_blank(c)) return parse_value_end();
      bool parsed = true;
      if (c == '\'') {
        parsed = parse_single_quoted(value);
      } else if (c == '"') {
        parsed = parse_double_quoted(value);
      } else if (c == '\\') {
        parsed = parse_escape(value);
      } else if (c == '$') {
        parsed = parse_substitution(value);
      } else {
        value += take();
      }
      if (!parsed) return false;
    }
    return true;
  }

  // After the blank that ended a value: blanks, tabs and a comment only.
  bool parse_value_end() {
    skip_blanks();
    if (at_end() || at_line_end()) return true;
    // More text after the blank is an error, not a second word: "A=b c" is malformed, "A=b #c"
    // gives "b".
    if (peek() != '#') return false;
    skip_comment();
    return true;
  }

  // Everything up to the next single quote is literal, line ends included; there is no way to
  // escape a quote in here.
  bool parse_single_quoted(std::string& value) {
    ++pos_;
    const std::size_t close = text_.find('\'', pos_);
    if (close == std::string_view::npos) return false;
    while (pos_ < close) value += take();
    ++pos_;
    return true;
  }

  // Blanks, "#" and line ends are ordinary here, while escapes and substitutions still work.
  // Reaching the end of the text without a closing quote fails.
  bool parse_double_quoted(std::string& value) {
    ++pos_;
    while (!at_end()) {
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      bool parsed = true;
      if (c == '\\') {
        parsed = parse_escape(value);
      } else if (c == '$') {
        parsed = parse_substitution(value);
      } else {
        value += take();
      }
      if (!parsed) return false;
    }
    return false;
  }

  bool parse_escape(std::string& value) {
    ++pos_;
    if (at_end()) return false;
    switch (peek()) {
      case '\\':
      case '\'':
      case '"':
      case '$':
      case ' ':
        value += peek();
        break;
      case 'n':
        value += '\n';
        break;
      default:
        return false;
    }
    ++pos_;
    return true;
  }

  // Takes "$NAME" and "${NAME}". Names have no ".", so "$A.B" is the value of A followed by ".B".
  // A "$" before anything else stands for itself, as in "$5", but a "${" without a proper name and
  // "}" fails.
  bool parse_substitution(std::string& value) {
    std::string_view name;
    if (peek(1) == '{') {
      pos_ += 2;
      const std::size_t start = pos_;
      while (!at_end() && is_name_char(peek())) ++pos_;
      name = text_.substr(start, pos_ - start);
      if (name.empty() || !is_key_start(name.front()) || at_end() || peek() != '}') return false;
      ++pos_;
    } else if (is_key_start(peek(1))) {
      ++pos_;
      const std::size_t start = pos_;
      while (!at_end() && is_name_char(peek())) ++pos_;
      name = text_.substr(start, pos_ - start);
    } else {
      value += take();
      return true;
    }
    // A name found in neither place adds nothing and is no error. The inserted text is not scanned
    // again. With A absent from the environment, "A=1" and then "A=${A}2" gives "12".
    if (auto found = environment_.find(name); found != environment_.end()) {
      value += found->second;
    } else if (auto earlier = latest_.find(name); earlier != latest_.end()) {
      value += earlier->second;
    }
    return true;
  }

  std::string_view text_;
  const Variables& environment_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::vector<Assignment> assignments_;
  Variables latest_;  // the last value of each key so far
};

// nullopt covers both a failed open and a failed read; an empty file gives an empty string.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  // "e": close-on-exec, so that no child started meanwhile inherits it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (true) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    // A short count means the end or an error. The ferror() test after the loop separates them, so
    // a partly read text is not passed on as whole.
    if (n < sizeof buffer) break;
  }
  if (std::ferror(file.get())) return std::nullopt;
  return text;
}

}  // namespace dotenv_reader

Result read_text(std::string_view text, const Variables& environment) {
  return dotenv_reader::Parser(text, environment).run();
}

Result read_file(const std::filesystem::path& path, const Variables& environment) {
  auto text = dotenv_reader::read_whole_file(path);
  if (!text) return std::unexpected(Error{Failure::unreadable, 0, {}});
  return read_text(*text, environment);
}

}  // namespace kestrova::base::dotenv
