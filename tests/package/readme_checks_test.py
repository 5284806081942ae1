#!/usr/bin/env python3
"""readme_checks_test.py SNIPPETS README TALVEN_PACK: the README's checks hold it to the code.

The README as it is passes; each case of the table makes one change to a copy of it that leaves a
shown block unchecked or stale, and the checker must refuse the copy with the case's message.
"""
import pathlib
import re
import subprocess
import sys
import tempfile

snippets, readme, talven_pack = sys.argv[1], pathlib.Path(sys.argv[2]), sys.argv[3]
text = readme.read_text(encoding="utf-8")

CASES = [
    # (what, pattern, replacement, the message expected)
    ("an option left out of the synopsis", r" \[--strict\]", "",
     "the synopsis differs from talven-pack --help's usage"),
    ("a bullet of the options left out", r"\n- `--strict`:", "\n- strict:",
     "the options section has no bullet for --strict"),
    ("a block without a marker", r"<!-- run -->\n```sh\ncmake --install", "```sh\ncmake --install",
     "a block with no marker"),
    ("a command shown as an indented block", r"\n## Limits\n", "\n## Limits\n\n    talven-pack --list a.exe\n\n",
     "an indented code block"),
    ("a shown file that differs from the repository's", r'(<!-- same as: launcher/resources/launcher.manifest -->\n```xml\n[^`]*?)level="asInvoker"',
     r'\1level="requireAdministrator"', "the block differs from launcher/resources/launcher.manifest"),
    ("a signature that differs from the package's", r"\[SPLASH image\] \[STRICT\] \[OUTPUT file\]\)\n```",
     "[SPLASH image] [OUTPUT file])\n```", "the block is not in cmake/TalvenConfig.cmake"),
    ("a reason-less block said not to run", r"<!-- not run: [^>]*-->", "<!-- not run: -->",
     "a block with no marker"),
]


def check(copy_text, work):
    copy = pathlib.Path(work) / "README.md"
    copy.write_text(copy_text, encoding="utf-8")
    for name in ("launcher", "cmake", "examples"):  # the files that same-as blocks name, relative to the README
        link = pathlib.Path(work) / name
        if not link.exists():
            link.symlink_to(readme.resolve().parent / name)
    return subprocess.run([sys.executable, snippets, str(copy), str(pathlib.Path(work) / "out"),
                           "--synopsis", talven_pack, "--check-only"],
                          capture_output=True, text=True)


failures = []
with tempfile.TemporaryDirectory() as work:
    result = check(text, work)
    if result.returncode != 0:
        failures.append(f"the README itself is refused: {result.stderr.strip()}")
    for what, pattern, replacement, message in CASES:
        changed, count = re.subn(pattern, replacement, text, count=1)
        if count != 1:
            failures.append(f"{what}: the README no longer has /{pattern}/ to change")
            continue
        result = check(changed, work)
        if result.returncode == 0 or message not in result.stderr:
            failures.append(f"{what}: expected '{message}', got status {result.returncode}: "
                            f"{result.stderr.strip()}")
for failure in failures:
    print(f"readme checks: {failure}", file=sys.stderr)
sys.exit(1 if failures else 0)
