/*
 * Turns KEY=VALUE arguments into the text of a version resource. add_version_info checks one
 * argument at a time and stores it in a VersionInfo; version_resource_script then prints the
 * collected numbers and strings, relying on those checks.
 */
#include "version_info.h"

#include <cstdio>

#include "pack_error.h"
#include "utf16.h"

const char* const version_info_keys[8] = {"ProductName",      "ProductVersion", "FileVersion",
                                          "FileDescription",  "CompanyName",    "LegalCopyright",
                                          "OriginalFilename", "InternalName"};

namespace {

// "1", "1.2", "1.2.3" or "1.2.3.4", each number 0..65535 in plain decimal digits.
bool parse_version(const std::string& text, std::array<uint16_t, 4>& numbers) {
  // Numbers left out stay 0, so 1.2 gives {1, 2, 0, 0}.
  numbers = {};
  size_t part = 0, digits = 0;
  uint32_t value = 0;
  // Runs one past the last character, so that the end closes the last number as a dot would. Empty
  // text, "1..2" and "1." fail for want of digits, and a fifth number fails before it could be
  // written past the array.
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
      // Tested at each digit, so value cannot overflow 32 bits however long the text is; the digit
      // limit also turns down 000001.
      if (++digits > 5 || value > 65535) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// A wide string literal of the resource language: quotes doubled, backslashes escaped, and
// everything outside printable ASCII as \xHHHH (windres reads at most four digits there, so a
// digit after an escape stays a character of its own).
std::string rc_literal(const std::u16string& text) {
  std::string out = "L\"";
  for (char16_t unit : text) {
    if (unit == u'"') {
      out += "\"\"";
    } else if (unit == u'\\') {
      out += "\\\\";
    } else if (unit >= 0x20 && unit < 0x7F) {
      out.push_back(static_cast<char>(unit));
    } else {
      // Six characters and the terminator fit in 8. A character beyond U+FFFF is two units and
      // becomes two escapes.
      char escape[8];
      snprintf(escape, sizeof escape, "\\x%04X", static_cast<unsigned>(unit));
      out += escape;
    }
  }
  return out + "\"";
}

std::string numbers(const std::array<uint16_t, 4>& version) {
  return std::to_string(version[0]) + "," + std::to_string(version[1]) + "," +
         std::to_string(version[2]) + "," + std::to_string(version[3]);
}

}  // namespace

void add_version_info(VersionInfo& info, const std::string& argument) {
  size_t eq = argument.find('=');
  // Without an '=' the whole argument becomes the key; the test below then turns it down even if
  // it is a known name.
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
  // The first '=' splits, so a value may hold more of them.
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
    if (unit < 0x20 || unit == 0x7F) {
      throw PackError("--version-info " + key + " holds a control character");
    }
  }
  if (key == "FileVersion" || key == "ProductVersion") {
    // The numbers go to the fixed fields while the string keeps its spelling: 1.2 stays "1.2"
    // there but becomes 1,2,0,0 in FILEVERSION or PRODUCTVERSION.
    auto& fixed = key == "FileVersion" ? info.file_version : info.product_version;
    if (!parse_version(value, fixed)) {
      throw PackError("--version-info " + key +
                      " takes one to four numbers from 0 to 65535 separated by dots, as 1.2.3.4");
    }
  }
  info.strings.emplace_back(key, value);
}

std::string version_resource_script(const VersionInfo& info) {
  std::string script =
      "1 VERSIONINFO\n"
      "FILEVERSION " +
      numbers(info.file_version) +
      "\n"
      "PRODUCTVERSION " +
      numbers(info.product_version) +
      "\n"
      "FILEFLAGSMASK 0x3F\n"
      "FILEFLAGS 0\n"
      "FILEOS 0x40004\n"  // VOS_NT_WINDOWS32
      "FILETYPE 1\n"      // VFT_APP
      "FILESUBTYPE 0\n"
      "BEGIN\n"
      "  BLOCK \"StringFileInfo\"\n"
      "  BEGIN\n"
      "    BLOCK \"040904B0\"\n"  // US English, UTF-16
      "    BEGIN\n";
  for (const auto& [key, value] : info.strings) {
    // Keys need no escaping, since add_version_info takes just the names in version_info_keys.
    script += "      VALUE \"" + key + "\", " + rc_literal(utf8_to_utf16(value)) + "\n";
  }
  // The Translation pair must agree with the block name 040904B0: language 0x0409 and code page
  // 0x04B0, which is 1200.
  script +=
      "    END\n"
      "  END\n"
      "  BLOCK \"VarFileInfo\"\n"
      "  BEGIN\n"
      "    VALUE \"Translation\", 0x409, 1200\n"
      "  END\n"
      "END\n";
  return script;
}
