#include "kestrova/base/json_deferred.hpp"

#include <bit>
#include <cstring>

#include "kestrova/base/text.hpp"

namespace kestrova::base::json {
namespace {

// A quick scan for the common case. True only for a text the reader surely
// takes: well-formed UTF-8 throughout, strings without control characters
// and with only the simple escapes, numbers without an exponent and short
// enough to be in range, a shallow nesting. Anything else (a \u escape, an
// exponent, a long number, deep nesting, any fault) answers false, and the
// reader itself decides.
class QuickCheck {
 public:
  explicit QuickCheck(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool run() {
    white_space();
    for (;;) {
      if (!value()) return false;
      // After a value: the end of the text, a separator or a closing bracket.
      for (;;) {
        white_space();
        if (depth_ == 0) return p_ == end_;
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          white_space();
          if (stack_[depth_ - 1] == '}' && !key()) return false;
          break;
        }
        if (*p_ != stack_[depth_ - 1]) return false;
        ++p_;
        --depth_;
      }
    }
  }

 private:
  static constexpr int kDepth = 32;  // well inside the reader's limit

  void white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // One value; an opened array or object leaves its first element (or its
  // closing bracket) to the loop in run().
  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
      case '[': {
        if (depth_ == kDepth) return false;
        const bool object = *p_ == '{';
        stack_[depth_++] = object ? '}' : ']';
        ++p_;
        white_space();
        if (p_ != end_ && *p_ == static_cast<unsigned char>(stack_[depth_ - 1])) {
          ++p_;
          --depth_;
          return true;
        }
        if (object && !key()) return false;
        return value();
      }
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // A key, its colon and the white space before the value.
  bool key() {
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    white_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    white_space();
    return true;
  }

  // The bytes of `word` that are a quote, a backslash or a control
  // character, each marked by its high bit. The lowest mark is exact (marks
  // above a true one may be false), so on a little-endian machine it tells
  // the first such byte; zero means none.
  static std::uint64_t special(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    return zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\')) | ((word - ones * 0x20) & ~word & highs);
  }

  bool string() {
    ++p_;
    for (;;) {
      // Plain characters eight at a time, up to the first special one.
      while (end_ - p_ >= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p_, sizeof word);
        const std::uint64_t found = special(word);
        if (found == 0) {
          p_ += 8;
          continue;
        }
        if constexpr (std::endian::native == std::endian::little) p_ += std::countr_zero(found) / 8;
        break;
      }
      if (p_ == end_) return false;
      const unsigned char c = *p_++;
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (p_ == end_) return false;
        switch (*p_++) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
          default: return false;
        }
      }
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool number() {
    const unsigned char* const start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (digit(*p_)) {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ != end_ && digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) return false;
    return p_ - start <= 18;  // an integer that fits, or a float in range
  }

  const unsigned char* p_;
  const unsigned char* end_;
  char stack_[kDepth] = {};
  int depth_ = 0;
};

// Reads one value as read_value() does, in the same order of checks (numbers
// are converted, so one out of range fails as it does there), keeping nothing.
bool check_value(Reader& reader) {
  Kind kind{};
  if (!reader.peek(kind)) return false;
  switch (kind) {
    case Kind::number: {
      Number number;
      return reader.read_number(number);
    }
    case Kind::array:
      if (!reader.begin_array()) return false;
      while (reader.next_element()) {
        if (!check_value(reader)) return false;
      }
      return reader.ok();
    case Kind::object: {
      if (!reader.begin_object()) return false;
      std::string_view key;
      while (reader.next_key(key)) {
        if (!check_value(reader)) return false;
      }
      return reader.ok();
    }
    default:
      return reader.skip_value();
  }
}

}  // namespace

std::expected<void, Error> check_value_text(std::string_view text) {
  if (is_valid_utf8(text) && QuickCheck(text).run()) return {};
  Reader reader(text);
  if (check_value(reader) && reader.finish()) return {};
  // The refusal as reading the value gives it (the check follows the same
  // steps, so this is the same failure).
  if (auto full = json::read<nlohmann::json>(text); !full) return std::unexpected(full.error());
  return {};
}

void DeferredValue::parse_into(nlohmann::json& out, const std::string& text) {
  auto value = json::read<nlohmann::json>(text);
  out = value ? std::move(*value) : nlohmann::json();
}

std::uint8_t DeferredValue::settled_state() const {
  for (;;) {
    const std::uint8_t state = state_.load(std::memory_order_acquire);
    if (state != kParsing) return state;
    state_.wait(kParsing, std::memory_order_acquire);
  }
}

const nlohmann::json& DeferredValue::parse_shared() const {
  for (;;) {
    std::uint8_t expected = kText;
    if (state_.compare_exchange_strong(expected, kParsing, std::memory_order_acquire)) {
      parse_into(value_, text_);
      state_.store(kValue, std::memory_order_release);
      state_.notify_all();
      return value_;
    }
    if (expected == kValue) return value_;
    state_.wait(kParsing, std::memory_order_acquire);
  }
}

}  // namespace kestrova::base::json
