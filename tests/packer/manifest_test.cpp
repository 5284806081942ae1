// The manifest checker on its own: bytes that the system's loader reads as a manifest are
// accepted, and every other kind is refused with one line that names the first fault.
#include "image/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "host/pack_error.h"

namespace {

struct ManifestCase {
  const char* label;
  std::string bytes;
  // Empty: accepted. Otherwise the refusal after "the manifest 'm.xml' ".
  std::string refusal;
};

const std::string open_root = "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\">";
const std::string root = open_root + "</assembly>";

std::string wrapped(const std::string& content) { return open_root + content + "</assembly>"; }

std::string not_well_formed(const std::string& what, int line = 1) {
  return "is not well-formed XML: " + what + " (line " + std::to_string(line) + ")";
}

const ManifestCase manifest_cases[] = {
    {"Plain", root, ""},
    {"DeclarationEncodingStandalone",
     "<?xml version=\"1.0\" encoding=\"utf-8\" standalone='yes' ?>\n" + root, ""},
    {"ByteOrderMarkAndDeclaration", "\xEF\xBB\xBF<?xml version='1.0'?>" + root, ""},
    {"PrefixedRoot", "<a:assembly xmlns:a=\"urn:schemas-microsoft-com:asm.v1\"><a:x/></a:assembly>",
     ""},
    {"ReferencesAndCdata",
     wrapped("<x y='&amp;&#x41;&#65;&#x10FFFF;&#9;'>&lt;&gt;&quot;&apos;<![CDATA[<]]>]]</x>"), ""},
    {"CommentsAndInstructionsAround",
     "<!-- a - b --><?pi data?>" + wrapped("<!--c--><?x?>") + "<!-- d -->\n<?y z?>", ""},
    {"StylesheetInstructionFirst", "<?xml-stylesheet href='a'?>" + root, ""},
    {"NonAsciiText", wrapped("<l-1 x='\xF0\x9F\x98\x80'>\xC3\xA9\xE2\x82\xAC</l-1>"), ""},
    // Names other than ASCII ones, which the editions of XML (and so the parsers) judge apart.
    {"NonAsciiElementName", wrapped("<\xC3\xA9l/>"),
     not_well_formed("a name with a character other than ASCII letters, digits and _ : - .")},
    {"NonAsciiAttributeName", wrapped("<l \xE2\x82\xAC='1'/>"),
     not_well_formed("a name with a character other than ASCII letters, digits and _ : - .")},
    {"ByteOrderMarkInName", wrapped("<l\xEF\xBB\xBF/>"),
     not_well_formed("a name with a character other than ASCII letters, digits and _ : - .")},
    {"BracketsInAttribute", wrapped("<x y=']]>'/>"), ""},

    {"EndTagFirst", "</assembly>", not_well_formed("an end tag before the root element")},
    {"EndTagFirstAfterComment", "<!--x-->\n</a>" + root,
     not_well_formed("an end tag before the root element", 2)},
    {"ReferenceToNul", wrapped("&#0;"),
     not_well_formed("a character reference to a character that XML does not allow")},
    {"ReferenceToControl", wrapped("<x y='&#x1F;'/>"),
     not_well_formed("a character reference to a character that XML does not allow")},
    {"ReferenceToSurrogate", wrapped("&#xD800;"),
     not_well_formed("a character reference to a character that XML does not allow")},
    {"ReferenceBeyondUnicode", wrapped("&#x110000;"),
     not_well_formed("a character reference to a character that XML does not allow")},
    {"ReferenceToFFFE", wrapped("&#xFFFE;"),
     not_well_formed("a character reference to a character that XML does not allow")},
    {"ReferenceOfTwentyDigits", wrapped("&#18446744073709551681;"),
     not_well_formed("a character reference to a character that XML does not allow")},
    {"HexReferenceOfTwentyDigits", wrapped("&#x10000000000000000041;"),
     not_well_formed("a character reference to a character that XML does not allow")},
    {"ReferenceWithCapitalX", wrapped("&#X41;"),
     not_well_formed("a malformed character reference")},
    {"ReferenceWithoutDigits", wrapped("&#;"), not_well_formed("a malformed character reference")},
    {"UnknownEntity", wrapped("&ent;"), not_well_formed("an unknown entity reference")},
    {"UnterminatedReference", wrapped("a & b"),
     not_well_formed("an unterminated entity reference")},
    {"LiteralControlCharacter", wrapped("a\x01"),
     not_well_formed("a character that XML does not allow")},
    {"LiteralNul", wrapped(std::string(1, '\0')),
     not_well_formed("a character that XML does not allow")},
    {"LiteralFFFF", wrapped("\xEF\xBF\xBF"),
     not_well_formed("a character that XML does not allow")},
    {"ElementNamedWithDigit", wrapped("<1a/>"), not_well_formed("a name that starts with '1'")},
    {"AttributeNamedWithDot", wrapped("<a .b='c'/>"),
     not_well_formed("a name that starts with '.'")},
    {"CdataEndInText", wrapped("a]]>b"), not_well_formed("']]>' outside a CDATA section")},
    {"SecondDeclarationAfterRoot", "<?xml version='1.0'?>" + root + "<?xml version='1.0'?>",
     not_well_formed("an XML declaration that is not at the start")},
    {"DeclarationInsideRoot", wrapped("<?XML version='1.0'?>"),
     not_well_formed("an XML declaration that is not at the start")},
    {"InstructionBeforeDeclaration", "<?pi?><?xml version='1.0'?>" + root,
     not_well_formed("an XML declaration that is not at the start")},
    {"DeclarationAfterSpace", " <?xml version='1.0'?>" + root,
     not_well_formed("an XML declaration that is not at the start")},
    {"Utf16Declared", "<?xml version='1.0' encoding='UTF-16'?>" + root,
     not_well_formed("the XML declaration names the encoding 'UTF-16', but the file is UTF-8")},
    {"DoubleHyphenInComment", "<!-- a -- b -->" + root, not_well_formed("'--' inside a comment")},
    {"CommentEndingInHyphen", wrapped("<!-- a --->"), not_well_formed("'--' inside a comment")},
    {"DeclarationWithoutVersion", "<?xml encoding='UTF-8'?>" + root,
     not_well_formed("a malformed XML declaration")},
    {"DeclarationEmpty", "<?xml?>" + root, not_well_formed("a malformed XML declaration")},
    {"DeclarationWrongVersion", "<?xml version='2.0'?>" + root,
     not_well_formed("a malformed XML declaration")},
    {"DeclarationUnknownAttribute", "<?xml version='1.0' foo='x'?>" + root,
     not_well_formed("a malformed XML declaration")},
    {"DeclarationOutOfOrder", "<?xml version='1.0' standalone='no' encoding='UTF-8'?>" + root,
     not_well_formed("a malformed XML declaration")},
    {"DeclarationBadStandalone", "<?xml version='1.0' standalone='maybe'?>" + root,
     not_well_formed("a malformed XML declaration")},
    {"DeclarationUnquoted", "<?xml version=1.0?>" + root,
     not_well_formed("a malformed XML declaration")},
    {"DeclarationUnterminated", "<?xml version='1.0'" + root,
     not_well_formed("a malformed XML declaration")},
    {"InstructionWithoutSpace", "<?pi-x'?>" + root,
     not_well_formed("a malformed processing instruction")},
    {"NothingButText", "hello", not_well_formed("no root element")},
    {"CdataBeforeRoot", "<![CDATA[x]]>" + root, not_well_formed("no root element")},
    {"UnclosedChild", open_root + "\n<a>\n</assembly>",
     not_well_formed("the end tag of 'a' is missing", 3)},
    {"UnterminatedStartTag", open_root + "<a", not_well_formed("an unterminated start tag")},
    {"ContentAfterRoot", root + "<x/>", not_well_formed("content after the root element")},
    {"DocumentType", "<!DOCTYPE a>" + root,
     not_well_formed("a document type declaration, which manifests may not have")},
    {"NotUtf8", "<assembly xmlns=\"\xFF\"/>", "is not UTF-8"},
    {"EncodedSurrogate", wrapped("\xED\xA0\x80"), "is not UTF-8"},
    {"WrongRoot", "<application xmlns=\"urn:schemas-microsoft-com:asm.v3\"/>",
     "has the root element 'application'; a manifest's root is 'assembly' in the namespace "
     "urn:schemas-microsoft-com:asm.v1"},
};

void PrintTo(const ManifestCase& c, std::ostream* out) { *out << c.label; }

class ManifestCheck : public testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestCheck, AcceptsOrNamesTheFirstFault) {
  const ManifestCase& c = GetParam();
  std::string refused;
  try {
    check_manifest(c.bytes, "m.xml");
  } catch (const PackError& error) {
    refused = error.what();
  }
  EXPECT_EQ(refused, c.refusal.empty() ? "" : "the manifest 'm.xml' " + c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Table, ManifestCheck, testing::ValuesIn(manifest_cases),
                         [](const testing::TestParamInfo<ManifestCase>& info) {
                           return std::string(info.param.label);
                         });

}  // namespace
