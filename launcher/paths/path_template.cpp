#include "paths/path_template.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "diagnostics/diagnostics.h"
#include "paths/environment.h"
#include "paths/executable_path.h"
#include "platform/system.h"
#include "state/process_state.h"
#include "text/bounded_text.h"

namespace {

constexpr size_t token_name_capacity = 1024;

enum class Token {
  temp,
  program,
  program_base,
  program_dir,
  pid,
  home,
  cache_dir,
  random,
  time_us,
  time,
  unlisted
};

struct TokenName {
  const wchar_t* name;
  Token token;
};

// Tested in this order.
constexpr TokenName token_table[] = {
    {L"TEMP", Token::temp},
    {L"PROGRAM", Token::program},
    {L"PROGRAM_BASE", Token::program_base},
    {L"PROGRAM_DIR", Token::program_dir},
    {L"PID", Token::pid},
    {L"HOME", Token::home},
    {L"CACHE_DIR", Token::cache_dir},
    {L"RANDOM", Token::random},
    {L"TIME_US", Token::time_us},
    {L"TIME", Token::time},
};

constexpr wchar_t random_alphabet[] =
    L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Token find_token(const wchar_t* name) {
  for (const TokenName& entry : token_table) {
    if (_wcsicmp(name, entry.name) == 0) {
      return entry.token;
    }
  }
  return Token::unlisted;
}

// The output being built: `end` points at its terminator, `remaining` counts the units from there
// to the end of the buffer.
struct Output {
  wchar_t* end;
  uint64_t remaining;
};

// Writes `value` after the output's end; `after_token` then moves the end past it.
void append_value(Output& out, const wchar_t* value) {
  BoundedText text = {out.end, out.remaining, 0};
  append_or_end(text, value);
}

// A drive's path (C:\ or C:/) or a network one (\\server); C:x and \x depend on the current
// folder.
bool is_absolute_path(const wchar_t* path) {
  auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  return (iswalpha(path[0]) && path[1] == L':' && separator(path[2])) ||
         (separator(path[0]) && separator(path[1]));
}

// The system sets LOCALAPPDATA to the user's local application data folder at logon. Taken from
// there when it holds an absolute path, because the folder look-up loads shell32 (with user32,
// gdi32 and more), which costs a cache-mode start more than everything else it does.
bool append_local_app_data_variable(Output& out) {
  wchar_t* value = env_get(env_local_app_data);
  if (value == nullptr) {
    return false;
  }
  bool absolute = is_absolute_path(value);
  if (absolute) {
    append_value(out, value);
  }
  free(value);
  return absolute;
}

// Whether the variable the system takes the temporary folder from (TMP, else TEMP) holds a
// relative path. The system would resolve it against the current folder, which is the user's
// working place and not a temporary folder, whether or not that folder exists.
bool temporary_variable_is_relative() {
  wchar_t* value = env_get(env_tmp);
  if (value == nullptr) {
    value = env_get(env_temp);
  }
  bool relative = value != nullptr && !is_absolute_path(value);
  free(value);
  return relative;
}

// Appends the cached value of `variable`, or computes it, publishes it and then appends it. False
// when the value cannot be computed.
template <typename Compute>
bool append_cached(Output& out, const char* variable, Compute compute) {
  wchar_t* cached = env_get(variable);
  if (cached != nullptr) {
    append_value(out, cached);
    free(cached);
    return true;
  }
  wchar_t value[64];
  if (!compute(value)) {
    return false;
  }
  env_set(variable, value);
  append_value(out, value);
  return true;
}

int64_t system_time() {
  FILETIME time;
  time.dwLowDateTime = 0;
  time.dwHighDateTime = 0;
  sys.GetSystemTimeAsFileTime(&time);
  return static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) |
                              time.dwLowDateTime);
}

void format_ascii(wchar_t (&out)[64], const char* format, auto value) {
  char narrow[64];
  snprintf(narrow, sizeof narrow, format, value);
  out[0] = L'\0';
  widen_ascii(out, 64, narrow);
}

// 64 bits from the system's cryptographic generator; false when it gives none.
bool random_name(wchar_t (&out)[64]) {
  uint8_t bytes[8];
  if (sys.BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
    return false;
  }
  wchar_t name[12];
  random_name_from_bytes(bytes, name);
  wmemcpy(out, name, 12);
  return true;
}

// Expands "{PROGRAM}" at the end of the output; false when the nested expansion fails.
bool expand_program(Output& out) {
  return expand_path_template(out.end, L"{PROGRAM}", out.remaining);
}

// Writes the token's value at the end of the output; false for the tokens whose failure makes
// the expansion return false.
bool write_token(Output& out, Token token) {
  switch (token) {
    case Token::temp: {
      if (temporary_variable_is_relative()) {
        return false;
      }
      DWORD length = sys.GetTempPathW(static_cast<DWORD>(out.remaining), out.end);
      // A call that failed or did not fit leaves nothing behind, whatever it wrote, and fails the
      // expansion: the text before the token alone would name a drive's root or the current
      // folder instead.
      if (length == 0 || length >= out.remaining) {
        out.end[0] = L'\0';
        return false;
      }
      return true;
    }
    case Token::program:
      // The executable's own path, however its name was typed: a name typed without ".exe", with
      // forward slashes or found on PATH would otherwise put the place relative to the current
      // folder, or nowhere.
      append_value(out, get_executable_path(false));
      return true;
    case Token::program_base: {
      if (!expand_program(out)) {
        return false;
      }
      size_t length = wcslen(out.end);
      if (length >= 4 && _wcsicmp(out.end + length - 4, L".exe") == 0) {
        out.end[length - 4] = L'\0';
      }
      return true;
    }
    case Token::program_dir: {
      if (!expand_program(out)) {
        return false;
      }
      wchar_t* last = wcsrchr(out.end, L'\\');
      if (last != nullptr) {
        *last = L'\0';
      }
      return true;
    }
    case Token::pid: {
      wchar_t* parent = env_get(env_parent);
      if (parent != nullptr) {
        for (const wchar_t* p = parent; *p != L'\0'; ++p) {
          if (!iswdigit(*p)) {
            abnormal_end();
          }
        }
        append_value(out, parent);
        free(parent);
      } else {
        char text[128];
        snprintf(text, sizeof text, "%ld", static_cast<long>(sys.GetCurrentProcessId()));
        widen_ascii(out.end, out.remaining, text);
      }
      return true;
    }
    case Token::home:
    case Token::cache_dir: {
      if (token == Token::cache_dir && append_local_app_data_variable(out)) {
        return true;
      }
      wchar_t folder[MAX_PATH];
      int csidl = token == Token::home ? CSIDL_PROFILE : CSIDL_LOCAL_APPDATA;
      if (sys.SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK) {
        return false;
      }
      append_value(out, folder);
      return true;
    }
    case Token::random:
      return append_cached(out, env_random, [](wchar_t(&value)[64]) { return random_name(value); });
    case Token::time_us:
      return append_cached(out, env_time_us, [](wchar_t(&value)[64]) {
        int64_t microseconds = (system_time() / 10) % 1000000;
        format_ascii(value, "%06ld", static_cast<long>(microseconds));
        return true;
      });
    case Token::time:
      return append_cached(out, env_start, [](wchar_t(&value)[64]) {
        format_ascii(value, "%lld", static_cast<long long>(system_time()));
        return true;
      });
    case Token::unlisted:
      break;
  }
  return false;
}

// Brings `end` and `remaining` up to date after a token, and drops trailing backslashes after the
// folder tokens.
void after_token(Output& out, wchar_t* start, Token token) {
  size_t added = wcslen(out.end);
  out.end += added;
  out.remaining -= added;
  if (token == Token::temp || token == Token::home || token == Token::cache_dir) {
    while (out.end > start && out.end[-1] == L'\\') {
      --out.end;
      *out.end = L'\0';
      ++out.remaining;
    }
  }
}

}  // namespace

void random_name_from_bytes(const uint8_t (&bytes)[8], wchar_t (&out)[12]) {
  // Base64 without fill: 64 bits give ten whole 6-bit groups and four bits, padded with zeros.
  uint64_t bits = 0;
  for (uint8_t byte : bytes) {
    bits = (bits << 8) | byte;
  }
  for (int i = 0; i < 10; ++i) {
    out[i] = random_alphabet[(bits >> (58 - 6 * i)) & 0x3F];
  }
  out[10] = random_alphabet[(bits & 0xF) << 2];
  out[11] = L'\0';
}

bool is_random_name(const wchar_t* text) {
  size_t length = 0;
  for (; text[length] != L'\0'; ++length) {
    if (length == 11 || wcschr(random_alphabet, text[length]) == nullptr) {
      return false;
    }
  }
  return length == 11;
}

bool expand_path_template(wchar_t* out, const wchar_t* path_template, uint64_t capacity) {
  out[0] = L'\0';
  Output output = {out, capacity};
  wchar_t token_name[token_name_capacity];
  size_t token_length = 0;
  bool token_open = false;
  // A name too long for the buffer can match no token; it stays unlisted.
  bool token_overlong = false;
  for (const wchar_t* p = path_template; *p != L'\0'; ++p) {
    if (*p == L'{') {
      token_open = true;
      token_length = 0;
      token_overlong = false;
    } else if (*p == L'}' && token_open) {
      token_open = false;
      token_name[token_length] = L'\0';
      Token token = token_overlong ? Token::unlisted : find_token(token_name);
      if (!write_token(output, token)) {
        return false;
      }
      after_token(output, out, token);
    } else if (token_open) {
      if (token_length + 1 < token_name_capacity) {
        token_name[token_length++] = *p;
      } else {
        token_overlong = true;
      }
    } else {
      // Literal text, a "}" with no token open included.
      BoundedText text = {output.end, output.remaining, 0};
      if (!append_if_fits(text, p, 1)) {
        return false;
      }
      ++output.end;
      --output.remaining;
    }
  }
  return true;
}

void make_absolute_path() {
  wchar_t absolute[wide_path_capacity];
  DWORD length = sys.GetFullPathNameW(extraction_directory, wide_path_capacity, absolute, nullptr);
  if (length == 0 || length >= wide_path_capacity) {
    abnormal_end();
  }
  wmemcpy(extraction_directory, absolute, length + 1);
}
