#include "image/version_info.h"

#include <algorithm>
#include <vector>

#include "host/pack_error.h"
#include "host/utf16.h"

const char* const version_info_keys[8] = {"ProductName",      "ProductVersion", "FileVersion",
                                          "FileDescription",  "CompanyName",    "LegalCopyright",
                                          "OriginalFilename", "InternalName"};

namespace {

// "1", "1.2", "1.2.3" or "1.2.3.4", each number 0..65535 in plain decimal digits.
bool parse_version(const std::string& text, std::array<uint16_t, 4>& numbers) {
  numbers = {};
  size_t part = 0, digits = 0;
  uint32_t value = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0 || part == 4) {
        return false;
      }
      numbers[part++] = static_cast<uint16_t>(value);
      value = 0;
      digits = 0;
    } else if (text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[i] - '0');
      if (++digits > 5 || value > 65535) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// One node of a VS_VERSIONINFO tree: its length, its value's length (in UTF-16 units for text, in
// bytes otherwise), its type, its key, then its value and its children, each on a 32-bit boundary.
// Lengths above 65535 do not fit the 16-bit fields; the caller checks the total.
std::string node(const std::u16string& key, const std::string& value, uint16_t value_length,
                 bool text, const std::vector<std::string>& children) {
  std::string out(6, '\0');
  auto pad = [&] { out.append((4 - out.size() % 4) % 4, '\0'); };
  for (char16_t unit : key) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  out.append(2, '\0');
  pad();
  out += value;
  for (const std::string& child : children) {
    pad();
    out += child;
  }
  auto put16 = [&](size_t at, size_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  put16(0, out.size());
  put16(2, value_length);
  put16(4, text ? 1 : 0);
  return out;
}

std::string utf16_bytes(const std::u16string& text) {
  std::string out;
  for (char16_t unit : text) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out;
}

void put32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

uint32_t high_low(const std::array<uint16_t, 4>& v, int first) {
  return uint32_t{v[first]} << 16 | v[first + 1];
}

// Characters that have no place in a text Explorer shows: controls (C0, DEL, C1), and the
// bidirectional overrides and isolates, which can make a description read backwards.
const char* unwelcome(char16_t unit) {
  if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) {
    return "a control character";
  }
  if ((unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069)) {
    return "a bidirectional override or isolate";
  }
  return nullptr;
}

constexpr size_t max_resource_length = 65535;  // the root node's 16-bit length field

}  // namespace

void add_version_info(VersionInfo& info, const std::string& argument) {
  size_t eq = argument.find('=');
  std::string key = argument.substr(0, eq);
  bool known = false;
  for (const char* name : version_info_keys) {
    known = known || key == name;
  }
  if (eq == std::string::npos || !known) {
    std::string list;
    for (const char* name : version_info_keys) {
      list += (list.empty() ? "" : ", ") + std::string(name);
    }
    throw PackError("--version-info takes KEY=VALUE with KEY one of " + list);
  }
  std::string value = argument.substr(eq + 1);
  for (const auto& [given, unused] : info.strings) {
    if (given == key) {
      throw PackError("--version-info " + key + " is given twice");
    }
  }
  std::u16string units;
  try {
    units = utf8_to_utf16(value);
  } catch (const PackError&) {
    throw PackError("--version-info " + key + " is not UTF-8");
  }
  for (char16_t unit : units) {
    if (const char* what = unwelcome(unit)) {
      throw PackError("--version-info " + key + " holds " + what);
    }
  }
  if (key == "FileVersion" || key == "ProductVersion") {
    auto& fixed = key == "FileVersion" ? info.file_version : info.product_version;
    if (!parse_version(value, fixed)) {
      throw PackError("--version-info " + key +
                      " takes one to four numbers from 0 to 65535 separated by dots, as 1.2.3.4");
    }
  }
  info.strings.emplace_back(key, value);
  if (version_resource(info).size() > max_resource_length) {
    throw PackError("--version-info " + key + " is too long: the version resource takes " +
                    std::to_string(max_resource_length) + " bytes at most, all values together");
  }
}

std::string version_resource(const VersionInfo& info) {
  std::string fixed;
  put32(fixed, 0xFEEF04BD);  // VS_FIXEDFILEINFO's signature
  put32(fixed, 0x00010000);  // its structure version
  put32(fixed, high_low(info.file_version, 0));
  put32(fixed, high_low(info.file_version, 2));
  put32(fixed, high_low(info.product_version, 0));
  put32(fixed, high_low(info.product_version, 2));
  put32(fixed, 0x3F);     // FileFlagsMask
  put32(fixed, 0);        // FileFlags
  put32(fixed, 0x40004);  // VOS_NT_WINDOWS32
  put32(fixed, 1);        // VFT_APP
  put32(fixed, 0);        // FileSubtype
  put32(fixed, 0);        // FileDate, high and low: none
  put32(fixed, 0);
  std::vector<std::string> strings;
  for (const auto& [key, value] : info.strings) {
    std::u16string text = utf8_to_utf16(value);
    // Lengths past 16 bits are cut here; add_version_info refuses what would need them.
    strings.push_back(node(utf8_to_utf16(key), utf16_bytes(text) + std::string(2, '\0'),
                           static_cast<uint16_t>(std::min<size_t>(text.size() + 1, 0xFFFF)), true,
                           {}));
  }
  std::string table = node(u"040904B0", "", 0, true, strings);  // US English, UTF-16
  std::string string_info = node(u"StringFileInfo", "", 0, true, {table});
  std::string translation;
  translation += std::string("\x09\x04\xB0\x04", 4);  // 0x409, 1200
  std::string var_info =
      node(u"VarFileInfo", "", 0, true, {node(u"Translation", translation, 4, false, {})});
  return node(u"VS_VERSION_INFO", fixed, static_cast<uint16_t>(fixed.size()), false,
              {string_info, var_info});
}
