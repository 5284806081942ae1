#include "image/manifest.h"

#include <cstring>
#include <map>
#include <vector>

#include "host/pack_error.h"
#include "host/utf16.h"
#include "utf8.h"

namespace {

constexpr char assembly_namespace[] = "urn:schemas-microsoft-com:asm.v1";

bool is_space(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// XML 1.0's Char: what a document may hold, literally or through a character reference.
bool is_xml_char(uint64_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Names of ASCII only: every element and attribute an application manifest's schemas define is,
// and the two editions of XML's rules for other characters differ, as XML parsers do (expat keeps
// the older ones): a name that one of them would refuse is never written into an executable.
bool is_name_start(char32_t c) { return is_ascii_letter(c) || c == '_' || c == ':'; }

bool is_name_char(char32_t c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

std::string to_utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    append_utf8(out, c);
  }
  return out;
}

// A small reader of XML's structure: enough to tell a manifest that the system can parse from one
// it cannot, without entities beyond the predefined ones or a document type. It reads code points,
// so that names and characters are judged as XML defines them.
class XmlCheck {
 public:
  XmlCheck(const std::u32string& text, const std::string& shown) : text_(text), shown_(shown) {}

  void run() {
    for (; pos_ < text_.size(); ++pos_) {
      if (!is_xml_char(text_[pos_])) {
        fail("a character that XML does not allow");
      }
    }
    pos_ = 0;
    if (starts("<?xml") && text_.size() > 5 && (is_space(text_[5]) || text_[5] == '?')) {
      declaration();
    }
    misc();
    if (starts("</")) {
      fail("an end tag before the root element");
    }
    if (!at('<') || starts("<!")) {
      fail("no root element");
    }
    element();
    misc();
    if (pos_ != text_.size()) {
      fail("content after the root element");
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    size_t line = 1;
    for (size_t i = 0; i < pos_ && i < text_.size(); ++i) {
      line += text_[i] == '\n';
    }
    throw PackError("the manifest '" + shown_ + "' is not well-formed XML: " + what + " (line " +
                    std::to_string(line) + ")");
  }

  bool at(char32_t c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool starts(const char* prefix) const {
    size_t n = strlen(prefix);
    if (text_.size() - pos_ < n) {
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      if (text_[pos_ + i] != static_cast<unsigned char>(prefix[i])) {
        return false;
      }
    }
    return true;
  }
  bool spaces() {
    size_t start = pos_;
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      ++pos_;
    }
    return pos_ != start;
  }
  void skip_past(const char* end, const char* what) {
    while (pos_ < text_.size() && !starts(end)) {
      ++pos_;
    }
    if (pos_ == text_.size()) {
      fail(what);
    }
    pos_ += strlen(end);
  }

  // version, then optionally encoding and standalone, in that order; only UTF-8 is what the bytes
  // are, so any other encoding named here would make the system read them differently.
  void declaration() {
    pos_ = 5;
    bool spaced = spaces();
    std::string version = spaced ? pseudo_attribute("version") : "";
    if (version.size() < 3 || version.compare(0, 2, "1.") != 0 ||
        version.find_first_not_of("0123456789", 2) != std::string::npos) {
      fail("a malformed XML declaration");
    }
    spaced = spaces();
    if (spaced && starts("encoding")) {
      std::string encoding = pseudo_attribute("encoding");
      std::string folded;
      for (char c : encoding) {
        folded.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      }
      if (folded != "UTF-8") {
        fail("the XML declaration names the encoding '" + encoding + "', but the file is UTF-8");
      }
      spaced = spaces();
    }
    if (spaced && starts("standalone")) {
      std::string standalone = pseudo_attribute("standalone");
      if (standalone != "yes" && standalone != "no") {
        fail("a malformed XML declaration");
      }
      spaces();
    }
    if (!starts("?>")) {
      fail("a malformed XML declaration");
    }
    pos_ += 2;
  }

  // `name` = "value" inside the XML declaration; the value is plain ASCII there.
  std::string pseudo_attribute(const char* name) {
    if (!starts(name)) {
      fail("a malformed XML declaration");
    }
    pos_ += strlen(name);
    spaces();
    if (!at('=')) {
      fail("a malformed XML declaration");
    }
    ++pos_;
    spaces();
    if (!at('"') && !at('\'')) {
      fail("a malformed XML declaration");
    }
    char32_t quote = text_[pos_++];
    std::string value;
    for (; pos_ < text_.size() && text_[pos_] != quote; ++pos_) {
      char32_t c = text_[pos_];
      if (!(is_ascii_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '-')) {
        fail("a malformed XML declaration");
      }
      value.push_back(static_cast<char>(c));
    }
    if (!at(quote)) {
      fail("a malformed XML declaration");
    }
    ++pos_;
    return value;
  }

  // "<!--" up to "-->", with no "--" inside.
  void comment() {
    pos_ += 4;
    while (pos_ < text_.size() && !starts("--")) {
      ++pos_;
    }
    if (pos_ == text_.size()) {
      fail("an unterminated comment");
    }
    if (!starts("-->")) {
      fail("'--' inside a comment");
    }
    pos_ += 3;
  }

  // "<?" target ... "?>"; the declaration's target "xml" in any case is reserved for the first
  // bytes of the file.
  void processing_instruction() {
    pos_ += 2;
    std::u32string target = name();
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
        (target[2] | 0x20) == 'l') {
      fail("an XML declaration that is not at the start");
    }
    if (!spaces() && !starts("?>")) {
      fail("a malformed processing instruction");
    }
    skip_past("?>", "an unterminated processing instruction");
  }

  // Whitespace, comments and processing instructions, before or after the root.
  void misc() {
    for (;;) {
      spaces();
      if (starts("<!--")) {
        comment();
      } else if (starts("<!DOCTYPE")) {
        fail("a document type declaration, which manifests may not have");
      } else if (starts("<?")) {
        processing_instruction();
      } else {
        return;
      }
    }
  }

  std::u32string name() {
    size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] >= 0x80) {
      fail("a name with a character other than ASCII letters, digits and _ : - .");
    }
    if (pos_ < text_.size() && is_name_start(text_[pos_])) {
      ++pos_;
      while (pos_ < text_.size() && is_name_char(text_[pos_])) {
        ++pos_;
      }
    }
    if (pos_ == start) {
      fail(pos_ < text_.size() && is_name_char(text_[pos_])
               ? "a name that starts with '" + to_utf8({text_[pos_]}) + "'"
               : "a missing name");
    }
    if (pos_ < text_.size() && text_[pos_] >= 0x80) {
      fail("a name with a character other than ASCII letters, digits and _ : - .");
    }
    return text_.substr(start, pos_ - start);
  }

  // An attribute's value up to its closing quote: no '<', and '&' only as a known reference.
  void attribute_value(char32_t quote) {
    while (pos_ < text_.size() && text_[pos_] != quote) {
      if (text_[pos_] == '<') {
        fail("a '<' inside a value");
      }
      if (text_[pos_] == '&') {
        reference();
      } else {
        ++pos_;
      }
    }
    if (!at(quote)) {
      fail("an unterminated attribute value");
    }
  }

  // Character data up to the next '<': '&' only as a known reference, and no "]]>".
  void character_data() {
    while (pos_ < text_.size() && text_[pos_] != '<') {
      if (text_[pos_] == '&') {
        reference();
      } else if (starts("]]>")) {
        fail("']]>' outside a CDATA section");
      } else {
        ++pos_;
      }
    }
  }

  void reference() {
    size_t start = ++pos_;
    while (pos_ < text_.size() && text_[pos_] != ';' && text_[pos_] != '<' && text_[pos_] != '&' &&
           !is_space(text_[pos_])) {
      ++pos_;
    }
    if (!at(';')) {
      pos_ = start - 1;
      fail("an unterminated entity reference");
    }
    std::u32string ref = text_.substr(start, pos_ - start);
    ++pos_;
    if (ref == U"amp" || ref == U"lt" || ref == U"gt" || ref == U"quot" || ref == U"apos") {
      return;
    }
    if (ref.empty() || ref[0] != '#') {
      pos_ = start - 1;
      fail("an unknown entity reference");
    }
    bool hex = ref.size() > 1 && ref[1] == 'x';
    size_t first = hex ? 2 : 1;
    uint64_t value = 0;
    bool valid = ref.size() > first;
    for (size_t i = first; valid && i < ref.size(); ++i) {
      char32_t c = ref[i];
      uint32_t digit = 0;
      if (is_digit(c)) {
        digit = c - '0';
      } else if (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
        digit = (c | 0x20) - 'a' + 10;
      } else {
        valid = false;
        break;
      }
      // Stays above every Char once it has gone past one, without overflowing.
      value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + digit;
    }
    if (!valid || !is_xml_char(value)) {
      pos_ = start - 1;
      fail(valid ? "a character reference to a character that XML does not allow"
                 : "a malformed character reference");
    }
  }

  // The root element and everything in it, with an explicit stack so that deep nesting cannot
  // exhaust ours. Starts at the root's '<'.
  void element() {
    std::vector<std::u32string> open;
    bool root = true;
    do {
      if (starts("</")) {
        pos_ += 2;
        std::u32string tag = name();
        if (tag != open.back()) {
          fail("the end tag of '" + to_utf8(open.back()) + "' is missing");
        }
        spaces();
        if (!at('>')) {
          fail("an unterminated end tag");
        }
        ++pos_;
        open.pop_back();
      } else if (starts("<!--")) {
        comment();
      } else if (starts("<![CDATA[")) {
        skip_past("]]>", "an unterminated CDATA section");
      } else if (starts("<?")) {
        processing_instruction();
      } else if (starts("<!")) {
        fail("a declaration inside an element");
      } else if (at('<')) {
        ++pos_;
        std::u32string tag = name();
        std::map<std::u32string, std::u32string> attributes;
        for (;;) {
          bool spaced = spaces();
          if (at('>') || starts("/>")) {
            break;
          }
          if (!spaced) {
            fail(pos_ == text_.size() ? "an unterminated start tag"
                                      : "attributes without space between them");
          }
          std::u32string attribute = name();
          spaces();
          if (!at('=')) {
            fail("an attribute without a value");
          }
          ++pos_;
          spaces();
          if (!at('"') && !at('\'')) {
            fail("an attribute value without quotes");
          }
          char32_t quote = text_[pos_++];
          size_t start = pos_;
          attribute_value(quote);
          if (!attributes.emplace(attribute, text_.substr(start, pos_ - start)).second) {
            fail("the attribute '" + to_utf8(attribute) + "' twice");
          }
          ++pos_;
        }
        if (root) {
          check_root(tag, attributes);
          root = false;
        }
        if (starts("/>")) {
          pos_ += 2;
        } else {
          ++pos_;
          open.push_back(tag);
        }
      } else {
        character_data();
        if (pos_ >= text_.size()) {
          fail("the end tag of '" + to_utf8(open.back()) + "' is missing");
        }
      }
    } while (!open.empty());
  }

  void check_root(const std::u32string& tag,
                  const std::map<std::u32string, std::u32string>& attributes) {
    size_t colon = tag.find(':');
    std::u32string prefix = colon == std::u32string::npos ? U"" : tag.substr(0, colon);
    std::u32string local = colon == std::u32string::npos ? tag : tag.substr(colon + 1);
    auto ns = attributes.find(prefix.empty() ? U"xmlns" : U"xmlns:" + prefix);
    if (local != U"assembly" || ns == attributes.end() ||
        to_utf8(ns->second) != assembly_namespace) {
      throw PackError("the manifest '" + shown_ + "' has the root element '" + to_utf8(tag) +
                      "'; a manifest's root is 'assembly' in the namespace " + assembly_namespace);
    }
  }

  const std::u32string& text_;
  const std::string& shown_;
  size_t pos_ = 0;
};

}  // namespace

void check_manifest(const std::string& bytes, const std::string& shown) {
  std::string text = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bytes.substr(3) : bytes;
  std::u16string units;
  try {
    units = utf8_to_utf16(text);
  } catch (const PackError&) {
    throw PackError("the manifest '" + shown + "' is not UTF-8");
  }
  std::u32string code_points;
  for (size_t i = 0; i < units.size();) {
    code_points.push_back(next_utf16_code_point(units.data(), units.size(), i));
  }
  XmlCheck(code_points, shown).run();
}
