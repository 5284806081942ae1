#!/usr/bin/python3
"""check_image.py EXE...: reads packed launchers with pefile, an independent PE reader, and fails
unless each parses without warnings, its checksum is the one the image-help algorithm gives, its
payload section is read-only initialised data inside the image and file-aligned, and its resource
directory, size of initialised data and size of image agree with its sections.

pefile calls any section larger than 256 MiB, or placed beyond that address, suspicious: those two
warnings are expected of an image that large, and only of one.

check_image.py --version-info EXE: prints the version resource as pefile reads it, one item a
line: "fixed" and the signature and four versions of VS_FIXEDFILEINFO (file major.minor.build.
revision, then product's), "table" and each string table's language and code page, "translation"
and its value, and "string KEY<TAB>VALUE" for each string (UTF-8); nothing when there is none."""
import array
import re
import sys

import pefile

READ_ONLY_DATA = 0x40000040  # initialised data, readable; not writable, not executable


LARGE = 256 << 20
LARGE_IMAGE_WARNINGS = ("VirtualSize is extremely large > 256MiB", "VirtualAddress is beyond 0x10000000")


def image_help_checksum(data, checksum_offset):
    """The file's 16-bit words added with end-around carry, the checksum field as zero, plus its
    length (the algorithm of CheckSumMappedFile)."""
    words = array.array("H", data + (b"\0" if len(data) % 2 else b""))
    words[checksum_offset // 2] = 0
    words[checksum_offset // 2 + 1] = 0
    total = sum(words)
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def check(path):
    pe = pefile.PE(path)
    opt = pe.OPTIONAL_HEADER
    problems = [w for w in pe.get_warnings()
                if not (opt.SizeOfImage > LARGE and any(x in w for x in LARGE_IMAGE_WARNINGS))]
    checksum_offset = opt.get_field_absolute_offset("CheckSum")
    expected = image_help_checksum(pe.__data__[:], checksum_offset)
    if opt.CheckSum != expected:
        problems.append(f"checksum {opt.CheckSum:#x}, expected {expected:#x}")
    sections = {s.Name.rstrip(b"\0").decode(): s for s in pe.sections}
    for name in (".talven", ".rsrc"):
        s = sections.get(name)
        if s is None:
            problems.append(f"no {name} section")
            continue
        if s.Characteristics != READ_ONLY_DATA:
            problems.append(f"{name} has characteristics {s.Characteristics:#x}")
        if s.PointerToRawData % opt.FileAlignment or s.VirtualAddress % opt.SectionAlignment:
            problems.append(f"{name} is not aligned")
        if s.VirtualAddress + s.Misc_VirtualSize > opt.SizeOfImage:
            problems.append(f"{name} reaches past the image")
        if s.SizeOfRawData < s.Misc_VirtualSize:
            problems.append(f"{name} has less data in the file than in memory")
    overlay = pe.get_overlay_data_start_offset()
    if overlay is not None:
        problems.append(f"{len(pe.__data__) - overlay} bytes after the sections")
    resources = opt.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]]
    rsrc = sections.get(".rsrc")
    if rsrc and (resources.VirtualAddress, resources.Size) != (rsrc.VirtualAddress, rsrc.Misc_VirtualSize):
        problems.append("the resource directory does not name the .rsrc section")
    initialised = sum(s.SizeOfRawData for s in pe.sections if s.Characteristics & 0x40)
    if opt.SizeOfInitializedData != initialised:
        problems.append(f"SizeOfInitializedData {opt.SizeOfInitializedData}, sections {initialised}")
    end = max(s.VirtualAddress + s.Misc_VirtualSize for s in pe.sections)
    aligned = (end + opt.SectionAlignment - 1) // opt.SectionAlignment * opt.SectionAlignment
    if opt.SizeOfImage != aligned:
        problems.append(f"SizeOfImage {opt.SizeOfImage:#x}, sections end at {aligned:#x}")
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        problems.append("the resources do not parse")
    return problems


def surrogates_joined(text):
    """pefile writes each half of a UTF-16 surrogate pair as its own \\uXXXX escape: one character
    again."""
    pair = re.compile(r"\\u(d[89ab][0-9a-f]{2})\\u(d[c-f][0-9a-f]{2})")
    return pair.sub(lambda m: chr(0x10000 + ((int(m[1], 16) - 0xD800) << 10) + int(m[2], 16) - 0xDC00),
                    text)


def print_version_info(path):
    pe = pefile.PE(path)
    if not hasattr(pe, "VS_FIXEDFILEINFO"):
        return
    fixed = pe.VS_FIXEDFILEINFO[0]
    halves = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    print("fixed", hex(fixed.Signature), *halves(fixed.FileVersionMS, fixed.FileVersionLS),
          *halves(fixed.ProductVersionMS, fixed.ProductVersionLS))
    for info in pe.FileInfo:
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                print("table", table.LangID.decode())
                for key, value in table.entries.items():
                    print(f"string {key.decode()}\t{surrogates_joined(value.decode())}")
            for var in getattr(entry, "Var", []):
                for value in var.entry.values():
                    print("translation", value)


if sys.argv[1:2] == ["--version-info"]:
    for path in sys.argv[2:]:
        print_version_info(path)
    sys.exit(0)

failed = False
for path in sys.argv[1:]:
    for problem in check(path):
        print(f"{path}: {problem}")
        failed = True
sys.exit(1 if failed else 0)
