#include "payload/launch_settings.h"

#include <cstring>

#include "host/printable.h"
#include "host/utf16.h"
#include "image/entry_image.h"
#include "payload/entry_names.h"
#include "payload/payload_writer.h"
#include "unpack_place_rule.h"

namespace {

// Widens each char to one unit, which converts ASCII only; the callers pass hexadecimal digests
// and application names, which are ASCII by construction.
std::u16string ascii_to_utf16(const std::string& text) { return {text.begin(), text.end()}; }

void put_u32(std::string& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

// A text field of `units` code units plus its terminator, zero-filled.
void put_text(std::string& bytes, const std::u16string& text, size_t units) {
  // A text of exactly `units` units still fits, because the terminator has a unit of its own. A
  // longer one is refused rather than cut, so a shortened name never reaches the record.
  if (text.size() > units) {
    throw PackError("a launch record field is longer than its " + std::to_string(units) + " units");
  }
  // Writes 2 * (units + 1) bytes whatever the text's length, which keeps the next field at its
  // fixed offset: "ab" in a field of 4 units takes 10 bytes, 4 of text and 6 zeros.
  for (size_t i = 0; i <= units; ++i) {
    char16_t unit = i < text.size() ? text[i] : u'\0';
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
}

// The text of a field up to its first zero unit; nullopt when the field has none.
std::optional<std::u16string> get_text(const std::string& bytes, size_t offset, size_t units) {
  // Reads up to 2 * (units + 1) bytes from `offset` without a bounds check, so the caller must
  // first know that the whole field is present.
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
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so the whole entry is
  // taken. "bin\My App.Core.dll" becomes "My App.Core.dll", then "My App.Core", and finally
  // "my_app_core".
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
  // Cut one unit short of the field, so that the '_' added below for a device name still fits when
  // the record is encoded.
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

LaunchSettings cache_settings(const std::string& digest, const std::u16string& entry) {
  LaunchSettings settings;
  settings.mode = LaunchMode::cache;
  settings.entry = entry;
  settings.application = application_name(entry);
  settings.digest = digest;
  return settings;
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
  UnpackPlaceVerdict verdict = unpack_place_rule_problem(place.data(), place.size());
  std::string name = utf16_to_utf8(place.substr(verdict.token_start, verdict.token_length));
  switch (verdict.problem) {
    case UnpackPlaceProblem::none:
      return place;
    case UnpackPlaceProblem::empty:
      throw refuse("is empty");
    case UnpackPlaceProblem::close_without_open:
      throw refuse("has a '}' without its '{'");
    case UnpackPlaceProblem::open_without_close:
      throw refuse("has a '{' without its '}'");
    case UnpackPlaceProblem::changing_token:
      throw refuse("uses {" + name + "}, whose value changes from process to process");
    case UnpackPlaceProblem::program_token:
      throw refuse("uses {PROGRAM}, the launcher file itself; {PROGRAM_DIR} is its folder");
    case UnpackPlaceProblem::unknown_token:
      throw refuse("uses the unknown token {" + name +
                   "}; it takes {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR} or {PROGRAM_BASE}");
    case UnpackPlaceProblem::token_after_start:
      throw refuse("uses {" + name + "} after its start; a token can only begin it");
    case UnpackPlaceProblem::not_absolute:
      throw refuse(
          "is not an absolute folder: it starts with {TEMP}, {HOME}, {CACHE_DIR}, "
          "{PROGRAM_DIR}, {PROGRAM_BASE}, a drive (D:\\...) or a share (\\\\server\\share)");
    case UnpackPlaceProblem::no_share:
      throw refuse("names no share: a share is \\\\server\\share");
    case UnpackPlaceProblem::no_backslash_after_token:
      throw refuse("needs a backslash after its first token");
    case UnpackPlaceProblem::dot_component:
      throw refuse("has a '.' or '..' component");
    case UnpackPlaceProblem::bad_component:
      throw refuse(entry_name_problem_text(verdict.component));
  }
  throw refuse("is not a place the launcher can unpack under");
}

std::string encode_launch_record(const LaunchSettings& settings) {
  std::string bytes(reinterpret_cast<const char*>(launch_record_magic), sizeof launch_record_magic);
  put_u32(bytes, static_cast<uint32_t>(settings.mode));
  put_u32(bytes, static_cast<uint32_t>(settings.entry_kind));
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
  uint32_t kind = 0;
  memcpy(&kind, bytes.data() + 12, 4);
  settings.entry_kind = static_cast<EntryType>(kind);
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

void check_entry_kind(const std::optional<LaunchSettings>& record, EntryType actual) {
  EntryType recorded = record ? record->entry_kind : EntryType::library;
  if (recorded != EntryType::library && recorded != EntryType::program) {
    throw PackError("the launch record names an unknown entry kind (" +
                    std::to_string(static_cast<uint32_t>(recorded)) + ")");
  }
  if (recorded != actual) {
    throw PackError(std::string("the launch record runs the entry as a ") +
                    entry_type_name(recorded) + ", but the payload's first entry is a " +
                    entry_type_name(actual));
  }
}

std::string describe_entry(const std::optional<LaunchSettings>& record,
                           const std::string& first_entry) {
  EntryType kind = record ? record->entry_kind : EntryType::library;
  return std::string("entry: ") + entry_type_name(kind) + " " + printable(first_entry);
}

std::string describe_launch_mode(const std::optional<LaunchSettings>& settings) {
  // Starts with "; " to follow the digest in cache mode; temporary mode drops those two characters
  // and gives "mode: temporary (unpacks under {TEMP}\x)".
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
