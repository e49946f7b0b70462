// Minisign signatures made by the real minisign program, verified by ours.

#include <gtest/gtest.h>

#include <string>

#include "kestrova/base/base64.hpp"
#include "kestrova/test_support/setup_fixture.hpp"
#include "kestrova/test_support/update_fixture.hpp"
#include "update/update_candidate.hpp"

namespace kestrova::desktop::update {
namespace {

using test_support::MinisignKey;
using test_support::TemporaryFolder;

// The signature file with line `index` (0-based) changed by `change`.
std::string with_line(const std::string& signature, std::size_t index,
                      const std::function<std::string(std::string)>& change) {
  // The signature is the base64 of a whole minisign file, so the file is unpacked, edited and
  // packed again. value() throws if the text is not base64.
  std::string file = base::base64_decode(signature).value();
  std::vector<std::string> lines;
  std::size_t from = 0;
  // Cuts at each newline and drops whatever follows the last one: "a\nb\n" gives "a" and "b".
  for (std::size_t to; (to = file.find('\n', from)) != std::string::npos; from = to + 1) {
    lines.push_back(file.substr(from, to - from));
  }
  // at() throws for a missing line, so a file of an unexpected shape fails the test instead of
  // passing unchanged.
  lines.at(index) = change(lines.at(index));
  std::string out;
  // Each line gets its newline back, so the lines that were not changed keep their exact bytes.
  for (const auto& line : lines) out += line + "\n";
  return base::base64_encode(out);
}

TEST(UpdateSignature, PrehashedAndLegacySignaturesOfTheKeyVerifyAndEveryChangeIsRefused) {
  TemporaryFolder folder;
  const MinisignKey key(folder / "key");
  const MinisignKey other(folder / "other");
  const std::string data = "installer bytes \x01\x02 研究";
  const std::string prehashed = key.sign(data);
  // The second argument asks for the legacy form, which signs the data itself instead of its hash.
  const std::string legacy = key.sign(data, true);
  EXPECT_TRUE(update_candidate::verify_signature(data, prehashed, key.public_key()).has_value());
  EXPECT_TRUE(update_candidate::verify_signature(data, legacy, key.public_key()).has_value());
  // Empty data is valid input and has a signature like any other.
  EXPECT_TRUE(update_candidate::verify_signature("", key.sign(""), key.public_key()).has_value());

  std::string changed = data;
  // Flips the lowest bit of the "t" in "installer", making it "u". The length stays the same, so
  // only the content can give it away.
  changed[3] ^= 1;
  const std::string changed_comment =
      with_line(prehashed, 2, [](std::string line) { return line + " 改"; });
  const std::string changed_signature = with_line(prehashed, 1, [](std::string line) {
    std::string raw = base::base64_decode(line).value();
    // The decoded line starts with two algorithm bytes and eight key id bytes. Byte 20 lies behind
    // them, so the key still matches and the signature itself has to fail.
    raw[20] ^= 1;
    return base::base64_encode(raw);
  });
  const std::string changed_global = with_line(prehashed, 3, [](std::string line) {
    std::string raw = base::base64_decode(line).value();
    // The global signature has no such header, so its first byte already belongs to the signature.
    raw[0] ^= 1;
    return base::base64_encode(raw);
  });
  struct Case {
    std::string name;
    std::string data;
    std::string signature;
    std::string key;
  };
  const Case refused[] = {
      {"another key", data, prehashed, other.public_key()},
      {"another key's signature", data, other.sign(data), key.public_key()},
      {"a changed byte", changed, prehashed, key.public_key()},
      {"a changed byte, legacy", changed, legacy, key.public_key()},
      {"a changed trusted comment", data, changed_comment, key.public_key()},
      {"a changed signature", data, changed_signature, key.public_key()},
      {"a changed global signature", data, changed_global, key.public_key()},
  };
  for (const Case& c : refused) {
    auto verified = update_candidate::verify_signature(c.data, c.signature, c.key);
    // Must stop the test here, because reading error() from a successful result is undefined.
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error(), kSignatureMismatch) << c.name;
  }
}

TEST(UpdateSignature, TextsThatAreNoKeyOrSignatureGiveTheirTexts) {
  TemporaryFolder folder;
  const MinisignKey key(folder / "key");
  const std::string data = "data";
  const std::string signature = key.sign(data);
  // The base64 of a file of a length that needs padding, written without it.
  const auto unpadded = [](std::string file) {
    while (file.size() % 3 == 0) file += "\n";
    // The length is no multiple of 3 at this point, so the encoding ends in one or two "=" signs.
    // Without that, there would be no padding to take off and the case would test nothing.
    std::string text = base::base64_encode(file);
    while (text.back() == '=') text.pop_back();
    return text;
  };
  const std::string key_file = base::base64_decode(key.public_key()).value();
  // Keeps the comment line with its newline and nothing of the key.
  const std::string one_line_key = base::base64_encode(key_file.substr(0, key_file.find('\n') + 1));
  const std::string signature_file = base::base64_decode(signature).value();
  // The search starts before the final newline and so finds the one that ends line three. For
  // "a\nb\nc\nd\n" it finds index 5 and keeps "a\nb\nc\n".
  std::string three_lines = signature_file.substr(0, signature_file.rfind('\n', signature_file.size() - 2) + 1);
  struct Case {
    std::string name;
    std::string signature;
    std::string key;
    std::string_view error;
  };
  // The errors follow the layers: base64 first, then UTF-8, then the content. The key of 42 bytes
  // has the length of a real one (2 for the algorithm, 8 for the id, 32 for the key), so only its
  // algorithm is wrong.
  const Case cases[] = {
      {"an unpadded key", signature, unpadded(key_file), kSignatureTextInvalid},
      {"a key with a line break in its base64", signature, key.public_key().insert(8, "\n"), kSignatureTextInvalid},
      {"a key that is not UTF-8", signature, base::base64_encode("\xff\xfe key"), kSignatureTextEncoding},
      {"a one-line key", signature, one_line_key, kPublicKeyInvalid},
      {"a key of another algorithm", signature,
       base::base64_encode("untrusted comment: x\n" + base::base64_encode(std::string(42, 'x')) + "\n"),
       kPublicKeyInvalid},
      {"an unpadded signature", unpadded(signature_file), key.public_key(), kSignatureTextInvalid},
      {"a signature that is not UTF-8", base::base64_encode("\xc3("), key.public_key(), kSignatureTextEncoding},
      {"a three-line signature", base::base64_encode(three_lines), key.public_key(), kSignatureInvalid},
      {"a signature without its trusted comment prefix",
       with_line(signature, 2, [](std::string line) { return line.substr(1); }), key.public_key(), kSignatureInvalid},
  };
  for (const Case& c : cases) {
    auto verified = update_candidate::verify_signature(data, c.signature, c.key);
    ASSERT_FALSE(verified.has_value()) << c.name;
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::desktop::update
