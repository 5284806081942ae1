// Conversions between the host's UTF-8 names and the payload's UTF-16 ones.
#pragma once

#include <string>

// UTF-8 to UTF-16; throws PackError on bytes that are not UTF-8 (overlong forms, surrogates and
// values beyond U+10FFFF included).
std::u16string utf8_to_utf16(const std::string& text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string utf16_to_utf8(const std::u16string& text);
