// kestrova-version-block DESCRIPTION.json OUTPUT: writes a program version block (the VS_VERSIONINFO
// tree that a program carries in its ".kestrova.version" section) from a JSON description, so that
// tests can put right and wrong blocks into copies of a program with objcopy --add-section.
//
// The description, every key optional:
//   "translations": [[language, code page], ...]   the \VarFileInfo\Translation list; left out: no
//                                                   VarFileInfo at all; [] an empty list
//   "tables": [{"translation": "080404b0",          one string table of \StringFileInfo
//               "strings": [{"key": "ProductName",
//                            "value": "Kestrova",   UTF-8 text, or
//                            "units": [65, 55296],  the UTF-16 units themselves (lone surrogates)
//                            "nuls": 2,             NUL units stored after the value
//                            "length": 3}]}]        the stored value length (default: the units
//                                                   with the NULs)
//   "size": 1048576                                 the block's length, zero bytes after the tree
//
// It shares nothing with the product's reader, so that a fault there cannot hide itself.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Units = std::u16string;

Units utf16_of(const std::string& text) {
  Units out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::uint32_t scalar = 0;
    std::size_t extra = 0;
    if (c < 0x80) {
      scalar = c;
    } else if ((c >> 5) == 6) {
      scalar = c & 0x1F, extra = 1;
    } else if ((c >> 4) == 14) {
      scalar = c & 0x0F, extra = 2;
    } else {
      scalar = c & 0x07, extra = 3;
    }
    for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k) {
      scalar = (scalar << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += extra + 1;
    if (scalar >= 0x10000) {
      scalar -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (scalar >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (scalar & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(scalar));
    }
  }
  return out;
}

void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void pad4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

// One node: header, key, padding, value, padding, children; its length field covers all of it.
std::string node(const std::string& key, const std::string& value, std::uint32_t value_length, bool text,
                 const std::vector<std::string>& children) {
  std::string out;
  put16(out, 0);
  put16(out, value_length);
  put16(out, text ? 1 : 0);
  for (char16_t unit : utf16_of(key)) put16(out, unit);
  put16(out, 0);
  pad4(out);
  out += value;
  for (const std::string& child : children) {
    pad4(out);
    out += child;
  }
  const std::size_t length = out.size();
  out[0] = static_cast<char>(length & 0xFF);
  out[1] = static_cast<char>((length >> 8) & 0xFF);
  return out;
}

std::string string_node(const nlohmann::json& entry) {
  Units units;
  if (entry.contains("units")) {
    for (const auto& unit : entry.at("units")) units.push_back(static_cast<char16_t>(unit.get<std::uint32_t>()));
  } else {
    units = utf16_of(entry.value("value", std::string()));
  }
  units.append(entry.value("nuls", 0u), u'\0');
  std::string value;
  for (char16_t unit : units) put16(value, unit);
  const std::uint32_t length = entry.value("length", static_cast<std::uint32_t>(units.size()));
  return node(entry.at("key").get<std::string>(), value, length, true, {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kestrova-version-block DESCRIPTION.json OUTPUT\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    const nlohmann::json description = nlohmann::json::parse(in);
    std::vector<std::string> top;
    if (description.contains("tables")) {
      std::vector<std::string> tables;
      for (const auto& table : description.at("tables")) {
        std::vector<std::string> strings;
        for (const auto& entry : table.value("strings", nlohmann::json::array())) strings.push_back(string_node(entry));
        tables.push_back(node(table.at("translation").get<std::string>(), "", 0, true, strings));
      }
      top.push_back(node("StringFileInfo", "", 0, true, tables));
    }
    if (description.contains("translations")) {
      std::string list;
      for (const auto& pair : description.at("translations")) {
        put16(list, pair.at(0).get<std::uint32_t>());
        put16(list, pair.at(1).get<std::uint32_t>());
      }
      const std::string var = node("Translation", list, static_cast<std::uint32_t>(list.size()), false, {});
      top.push_back(node("VarFileInfo", "", 0, true, {var}));
    }
    // The fixed file information of the root: its signature and structure version, the rest 0.
    std::string fixed(52, '\0');
    fixed[0] = '\xBD', fixed[1] = '\x04', fixed[2] = '\xEF', fixed[3] = '\xFE';
    fixed[6] = '\x01';
    std::string block = node("VS_VERSION_INFO", fixed, 52, false, top);
    if (block.size() > 0xFFFF) {
      std::cerr << "the version tree is longer than its 16-bit length field\n";
      return 1;
    }
    if (description.contains("size")) {
      const auto size = description.at("size").get<std::size_t>();
      if (size < block.size()) {
        std::cerr << "size is below the tree's own length " << block.size() << "\n";
        return 1;
      }
      block.resize(size, '\0');
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    if (!out) {
      std::cerr << "cannot write " << argv[2] << "\n";
      return 1;
    }
  } catch (const std::exception& error) {
    std::cerr << "kestrova-version-block: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
