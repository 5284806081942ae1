/*
 * Decides whether an application manifest can be used, by scanning its text once from front to
 * back and throwing a PackError at the first problem; nothing is built or returned. check_manifest
 * settles the encoding first, so the scan can work on single bytes. XmlCheck then moves one shared
 * position, pos_, through the prolog, the root element and what follows it: its reading methods
 * take their piece of syntax from pos_ and leave pos_ just behind it. The root's name and
 * namespace are checked as soon as its start tag is read, before its content.
 */
#include "image/manifest.h"

#include <cctype>
#include <cstring>
#include <map>
#include <vector>

#include "host/pack_error.h"
#include "host/utf16.h"

namespace {

constexpr char assembly_namespace[] = "urn:schemas-microsoft-com:asm.v1";

// The four characters XML counts as white space; isspace would also take vertical tabs and form
// feeds, and depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Bytes from 0x80 up belong to multi-byte UTF-8 characters and all count as parts of a name. The
// cast matters where char is signed: there such a byte is negative and would fail the comparison.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

// A small reader of XML's structure: enough to tell a manifest that the system can parse from one
// it cannot, without entities beyond the predefined ones or a document type.
class XmlCheck {
 public:
  // Keeps references to both strings, so they must outlive the object; check_manifest runs it
  // within the same expression.
  XmlCheck(const std::string& text, const std::string& shown) : text_(text), shown_(shown) {}

  void run() {
    if (text_.compare(0, 5, "<?xml") == 0) {
      skip_past("?>", "an unterminated XML declaration");
    }
    misc();
    if (!at('<')) {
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

  // False at the end of the text, so callers treat a truncated manifest like a wrong character and
  // need no separate end check.
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  // Needs pos_ <= text_.size(), as compare throws beyond that. At the very end it compares an
  // empty string and gives false.
  bool starts(const char* prefix) const { return text_.compare(pos_, strlen(prefix), prefix) == 0; }
  void spaces() {
    while (pos_ < text_.size() && is_space(text_[pos_])) {
      ++pos_;
    }
  }
  // Leaves pos_ unmoved when `end` is missing, so the error names the line where the construct
  // opens, not the last line of the file.
  void skip_past(const char* end, const char* what) {
    size_t found = text_.find(end, pos_);
    if (found == std::string::npos) {
      fail(what);
    }
    pos_ = found + strlen(end);
  }

  // Whitespace, comments and processing instructions, before or after the root.
  void misc() {
    for (;;) {
      spaces();
      if (starts("<!--")) {
        skip_past("-->", "an unterminated comment");
      } else if (starts("<!")) {
        fail("a document type declaration, which manifests may not have");
      } else if (starts("<?")) {
        skip_past("?>", "an unterminated processing instruction");
      } else {
        return;
      }
    }
  }

  std::string name() {
    size_t start = pos_;
    while (pos_ < text_.size() && is_name_char(text_[pos_])) {
      ++pos_;
    }
    if (pos_ == start) {
      fail("a missing name");
    }
    return text_.substr(start, pos_ - start);
  }

  // Text up to `end`: '<' is not allowed, and '&' only as a known reference.
  void text_until(char end) {
    while (pos_ < text_.size() && text_[pos_] != end) {
      if (text_[pos_] == '<' && end != '<') {
        fail("a '<' inside a value");
      }
      if (text_[pos_] == '&') {
        reference();
      } else {
        ++pos_;
      }
    }
  }

  void reference() {
    // Without a semicolon `ref` stays empty, which no test below accepts, so the line that
    // computes semicolon + 1 is reached only with a real position.
    size_t semicolon = text_.find(';', pos_);
    std::string ref =
        semicolon == std::string::npos ? "" : text_.substr(pos_ + 1, semicolon - pos_ - 1);
    bool known = ref == "amp" || ref == "lt" || ref == "gt" || ref == "quot" || ref == "apos";
    if (!known && ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x';
      // At least one digit must follow the "#" or "#x": "&#x41;" gives the ref "#x41", 4
      // characters against 2, and its digits start at index 2; "&#x;" gives only 2 and is refused.
      known = ref.size() > (hex ? 2u : 1u);
      for (size_t i = hex ? 2 : 1; i < ref.size(); ++i) {
        known = known && (isdigit(static_cast<unsigned char>(ref[i])) ||
                          (hex && isxdigit(static_cast<unsigned char>(ref[i]))));
      }
    }
    if (!known) {
      fail("an unknown entity reference");
    }
    pos_ = semicolon + 1;
  }

  // The root element and everything in it, with an explicit stack so that deep nesting cannot
  // exhaust ours.
  void element() {
    std::vector<std::string> open;
    bool root = true;
    // Each pass takes one piece: a tag, a comment, a CDATA section, an instruction or a run of
    // text. The loop ends when the last open element closes, so whatever follows the root is left
    // for misc() and run(). The longer "<!--" and "<![CDATA[" must be tested before "<!".
    do {
      if (starts("</")) {
        pos_ += 2;
        if (name() != open.back()) {
          fail("the end tag of '" + open.back() + "' is missing");
        }
        spaces();
        if (!at('>')) {
          fail("an unterminated end tag");
        }
        ++pos_;
        open.pop_back();
      } else if (starts("<!--")) {
        skip_past("-->", "an unterminated comment");
      } else if (starts("<![CDATA[")) {
        skip_past("]]>", "an unterminated CDATA section");
      } else if (starts("<?")) {
        skip_past("?>", "an unterminated processing instruction");
      } else if (starts("<!")) {
        fail("a declaration inside an element");
      } else if (at('<')) {
        ++pos_;
        std::string tag = name();
        std::map<std::string, std::string> attributes;
        for (;;) {
          // Noted before spaces() consumes the evidence: a="1"b="2" is refused, while a tag may
          // close right after its name or a value.
          bool spaced = pos_ < text_.size() && is_space(text_[pos_]);
          spaces();
          if (at('>') || starts("/>")) {
            break;
          }
          if (!spaced) {
            fail("attributes without space between them");
          }
          std::string attribute = name();
          spaces();
          if (!at('=')) {
            fail("an attribute without a value");
          }
          ++pos_;
          spaces();
          if (!at('"') && !at('\'')) {
            fail("an attribute value without quotes");
          }
          char quote = text_[pos_++];
          size_t start = pos_;
          text_until(quote);
          if (!at(quote)) {
            fail("an unterminated attribute value");
          }
          // emplace does not overwrite, so a false `second` means the name was already there.
          // Values are stored as written, with references not replaced.
          if (!attributes.emplace(attribute, text_.substr(start, pos_ - start)).second) {
            fail("the attribute '" + attribute + "' twice");
          }
          ++pos_;
        }
        if (root) {
          check_root(tag, attributes);
          root = false;
        }
        // A self-closed element is never pushed, so a root such as <assembly .../> leaves `open`
        // empty and ends the loop.
        if (starts("/>")) {
          pos_ += 2;
        } else {
          ++pos_;
          open.push_back(tag);
        }
      } else {
        text_until('<');
        if (pos_ >= text_.size()) {
          fail("the end tag of '" + open.back() + "' is missing");
        }
      }
    } while (!open.empty());
  }

  // Resolves only the root's own prefix: "a:assembly" looks for the attribute "xmlns:a", plain
  // "assembly" for "xmlns". It throws directly instead of through fail(), since the XML may be
  // well-formed and still not be a manifest.
  void check_root(const std::string& tag, const std::map<std::string, std::string>& attributes) {
    size_t colon = tag.find(':');
    std::string prefix = colon == std::string::npos ? "" : tag.substr(0, colon);
    std::string local = colon == std::string::npos ? tag : tag.substr(colon + 1);
    auto ns = attributes.find(prefix.empty() ? "xmlns" : "xmlns:" + prefix);
    if (local != "assembly" || ns == attributes.end() || ns->second != assembly_namespace) {
      throw PackError("the manifest '" + shown_ + "' has the root element '" + tag +
                      "'; a manifest's root is 'assembly' in the namespace " + assembly_namespace);
    }
  }

  const std::string& text_;
  const std::string& shown_;
  size_t pos_ = 0;
};

}  // namespace

void check_manifest(const std::string& bytes, const std::string& shown) {
  std::string text = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0 ? bytes.substr(3) : bytes;
  try {
    // Called only for its exception; the converted text is dropped.
    utf8_to_utf16(text);
  } catch (const PackError&) {
    throw PackError("the manifest '" + shown + "' is not UTF-8");
  }
  // A zero byte is valid UTF-8 but not allowed in XML. ASCII text saved as UTF-16 without a
  // byte-order mark has one in every character, and is caught here.
  if (text.find('\0') != std::string::npos) {
    throw PackError("the manifest '" + shown + "' is not UTF-8");
  }
  XmlCheck(text, shown).run();
}
