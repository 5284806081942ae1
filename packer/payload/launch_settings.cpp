#include "payload/launch_settings.h"

#include <cstring>

#include "host/host_files.h"
#include "host/utf16.h"
#include "payload/entry_names.h"
#include "payload/payload_listing.h"
#include "payload/payload_writer.h"
#include "payload/sha256.h"

namespace {

std::u16string ascii_to_utf16(const std::string& text) { return {text.begin(), text.end()}; }

void put_u32(std::string& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// A text field of `units` code units plus its terminator, zero-filled.
void put_text(std::string& bytes, const std::u16string& text, size_t units) {
  if (text.size() > units) {
    throw PackError("a launch record field is longer than its " + std::to_string(units) + " units");
  }
  for (size_t i = 0; i <= units; ++i) {
    char16_t unit = i < text.size() ? text[i] : u'\0';
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
}

// The text of a field up to its first zero unit; nullopt when the field has none.
std::optional<std::u16string> get_text(const std::string& bytes, size_t offset, size_t units) {
  std::u16string text;
  for (size_t i = 0; i <= units; ++i) {
    auto unit = static_cast<char16_t>(static_cast<uint8_t>(bytes[offset + 2 * i]) |
                                      static_cast<uint8_t>(bytes[offset + 2 * i + 1]) << 8);
    if (unit == u'\0') {
      return text;
    }
    text.push_back(unit);
  }
  return std::nullopt;
}

}  // namespace

std::string application_name(const std::u16string& entry) {
  std::u16string base = entry.substr(entry.find_last_of(u"\\/") + 1);
  if (size_t dot = base.rfind(u'.'); dot != std::u16string::npos) {
    base.resize(dot);
  }
  std::string name;
  for (char16_t c : base) {
    if (c >= u'A' && c <= u'Z') {
      name.push_back(static_cast<char>(c - u'A' + 'a'));
    } else if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'_') {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('_');
    }
  }
  if (name.size() > application_name_units - 1) {
    name.resize(application_name_units - 1);
  }
  if (name.empty()) {
    return "app";
  }
  // A folder named like a device (con, nul, com1) cannot be created on Windows.
  if (entry_name_problem(ascii_to_utf16(name))) {
    name.push_back('_');
  }
  return name;
}

LaunchSettings launch_settings_for_block(const std::filesystem::path& block_file, LaunchMode mode) {
  return mode == LaunchMode::cache
             ? settings_of_block(read_regular_file(block_file, "the block"), mode)
             : LaunchSettings{};
}

LaunchSettings settings_of_block(const std::string& block, LaunchMode mode) {
  if (mode != LaunchMode::cache) {
    return LaunchSettings{};
  }
  std::u16string entry;
  try {
    entry = first_entry_name(block);
  } catch (const PackError& error) {
    throw PackError(std::string("cache mode needs the payload's first entry: ") + error.what());
  }
  Sha256 hash;
  hash.update(block.data(), block.size());
  return cache_settings(sha256_hex(hash.finish()), entry);
}

LaunchSettings cache_settings(const std::string& digest, const std::u16string& entry) {
  LaunchSettings settings;
  settings.mode = LaunchMode::cache;
  settings.entry = entry;
  settings.application = application_name(entry);
  settings.digest = digest;
  return settings;
}

void check_launch_record(const std::optional<LaunchSettings>& record, const std::string& block) {
  if (record && record->mode == LaunchMode::cache) {
    check_launch_record(record, settings_of_block(block, LaunchMode::cache));
  }
}

void check_launch_record(const std::optional<LaunchSettings>& record,
                         const LaunchSettings& actual) {
  if (!record || record->mode != LaunchMode::cache) {
    return;
  }
  if (record->digest != actual.digest || record->application != actual.application ||
      record->entry != actual.entry) {
    throw PackError("the launch record does not match the payload: it names " +
                    record->application + ", payload sha256 " + record->digest +
                    ", but the payload is " + actual.application + ", payload sha256 " +
                    actual.digest);
  }
}

std::u16string check_unpack_to(const std::string& text) {
  auto refuse = [&](const std::string& why) -> PackError {
    return PackError("--unpack-to '" + text + "' " + why);
  };
  std::u16string place;
  try {
    place = utf8_to_utf16(text);
  } catch (const PackError&) {
    throw refuse("is not UTF-8");
  }
  for (char16_t& unit : place) {
    unit = unit == u'/' ? u'\\' : unit;
  }
  // A trailing backslash is dropped, but not a drive root's.
  while (place.size() > 1 && place.back() == u'\\' && place[place.size() - 2] != u':') {
    place.pop_back();
  }
  if (place.empty()) {
    throw refuse("is empty");
  }
  if (place.size() > unpack_to_units) {
    throw refuse("is longer than " + std::to_string(unpack_to_units) + " UTF-16 units");
  }
  // Tokens: each {NAME} a folder that is the same in every process of this user and machine.
  static const char* const places[] = {"TEMP", "HOME", "CACHE_DIR", "PROGRAM_DIR", "PROGRAM_BASE"};
  static const char* const changing[] = {"PID", "RANDOM", "TIME_US", "TIME"};
  std::u16string literal;  // the template with each token replaced by a plain component "x"
  bool starts_with_place = false;
  for (size_t i = 0; i < place.size(); ++i) {
    if (place[i] == u'}') {
      throw refuse("has a '}' without its '{'");
    }
    if (place[i] != u'{') {
      literal.push_back(place[i]);
      continue;
    }
    size_t end = place.find(u'}', i);
    if (end == std::u16string::npos) {
      throw refuse("has a '{' without its '}'");
    }
    std::string name = utf16_to_utf8(place.substr(i + 1, end - i - 1));
    bool known = false;
    for (const char* token : places) {
      known = known || name == token;
    }
    for (const char* token : changing) {
      if (name == token) {
        throw refuse("uses {" + name + "}, whose value changes from process to process");
      }
    }
    if (name == "PROGRAM") {
      throw refuse("uses {PROGRAM}, the launcher file itself; {PROGRAM_DIR} is its folder");
    }
    if (!known) {
      throw refuse("uses the unknown token {" + name +
                   "}; it takes {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR} or {PROGRAM_BASE}");
    }
    // Each token is an absolute path: only the first can stand in the place's path.
    if (i != 0) {
      throw refuse("uses {" + name + "} after its start; a token can only begin it");
    }
    starts_with_place = true;
    literal += u"x";
    i = end;
  }
  // The rest must be an absolute folder: after a place token, or from a drive or a share.
  size_t first = 0;
  if (starts_with_place) {
    first = 1;  // the token's stand-in
  } else if (literal.size() >= 3 && literal[1] == u':' && literal[2] == u'\\' &&
             ((literal[0] >= u'A' && literal[0] <= u'Z') ||
              (literal[0] >= u'a' && literal[0] <= u'z'))) {
    first = 3;
  } else if (literal.starts_with(u"\\\\") && !literal.starts_with(u"\\\\?\\") &&
             !literal.starts_with(u"\\\\.\\")) {
    size_t server_end = literal.find(u'\\', 2);
    size_t share_end =
        server_end == std::u16string::npos ? server_end : literal.find(u'\\', server_end + 1);
    if (server_end == std::u16string::npos || server_end == 2 || share_end == server_end + 1) {
      throw refuse("names no share: a share is \\\\server\\share");
    }
    first = 2;
  } else {
    throw refuse(
        "is not an absolute folder: it starts with {TEMP}, {HOME}, {CACHE_DIR}, "
        "{PROGRAM_DIR}, {PROGRAM_BASE}, a drive (D:\\...) or a share (\\\\server\\share)");
  }
  if (starts_with_place && first < literal.size()) {
    if (literal[first] == u'\\') {
      ++first;
    } else if (place.starts_with(u"{PROGRAM_BASE}")) {
      // {PROGRAM_BASE}.files: a folder beside the executable, named after it ("x" stands for the
      // executable's name).
      size_t cut = literal.find(u'\\', first);
      if (auto problem = entry_name_problem(literal.substr(0, cut))) {
        throw refuse(*problem);
      }
      first = cut == std::u16string::npos ? literal.size() : cut + 1;
    } else {
      throw refuse("needs a backslash after its first token");
    }
  }
  if (first < literal.size()) {
    std::u16string rest = literal.substr(first);
    if (rest == u"." || rest == u".." || rest.starts_with(u".\\") || rest.starts_with(u"..\\") ||
        rest.find(u"\\.\\") != std::u16string::npos ||
        rest.find(u"\\..\\") != std::u16string::npos || rest.ends_with(u"\\.") ||
        rest.ends_with(u"\\..")) {
      throw refuse("has a '.' or '..' component");
    }
    if (auto problem = rest.empty() ? std::nullopt : entry_name_problem(rest)) {
      throw refuse(*problem);
    }
  }
  return place;
}

std::string encode_launch_record(const LaunchSettings& settings) {
  std::string bytes(reinterpret_cast<const char*>(launch_record_magic), sizeof launch_record_magic);
  put_u32(bytes, static_cast<uint32_t>(settings.mode));
  put_u32(bytes, 0);
  put_text(bytes, ascii_to_utf16(settings.digest), payload_digest_units);
  put_text(bytes, ascii_to_utf16(settings.application), application_name_units);
  put_text(bytes, settings.entry, payload_max_name_units);
  put_text(bytes, settings.unpack_to, unpack_to_units);
  return bytes;
}

std::optional<LaunchSettings> decode_launch_record(const std::string& bytes) {
  if (bytes.size() < launch_record_size ||
      memcmp(bytes.data(), launch_record_magic, sizeof launch_record_magic) != 0) {
    return std::nullopt;
  }
  LaunchSettings settings;
  uint32_t mode = 0;
  memcpy(&mode, bytes.data() + 8, 4);
  settings.mode = static_cast<LaunchMode>(mode);
  auto digest = get_text(bytes, launch_record_digest_offset, payload_digest_units);
  auto application = get_text(bytes, launch_record_application_offset, application_name_units);
  auto entry = get_text(bytes, launch_record_entry_offset, payload_max_name_units);
  auto unpack_to = get_text(bytes, launch_record_unpack_to_offset, unpack_to_units);
  if (!digest || !application || !entry || !unpack_to) {
    return std::nullopt;
  }
  settings.unpack_to = *unpack_to;
  settings.digest = utf16_to_utf8(*digest);
  settings.application = utf16_to_utf8(*application);
  settings.entry = *entry;
  return settings;
}

std::string describe_launch_mode(const std::optional<LaunchSettings>& settings) {
  std::string place = settings && !settings->unpack_to.empty()
                          ? "; unpacks under " + utf16_to_utf8(settings->unpack_to)
                          : "";
  if (!settings || settings->mode == LaunchMode::temporary) {
    return "mode: temporary" + (place.empty() ? "" : " (" + place.substr(2) + ")");
  }
  if (settings->mode == LaunchMode::cache) {
    return "mode: cache (" + settings->application + ", payload sha256 " + settings->digest +
           place + ")";
  }
  return "mode: unknown (" + std::to_string(static_cast<uint32_t>(settings->mode)) + ")";
}
