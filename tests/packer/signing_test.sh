#!/usr/bin/env bash
# signing_test.sh TALVEN_PACK RUN_CODE_DLL: signs a packed launcher with osslsigncode and a
# certificate made here with openssl, verifies the signature, runs the signed launcher under wine,
# reads it with --list, --verify and --extract, and shows that one changed payload byte breaks the
# signature. Exits 77 (skipped) when osslsigncode or openssl is missing.
set -euo pipefail
: "${BUILD_DIR:?}"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine-env.sh"
pack=$1 dll=$2

for tool in osslsigncode openssl; do
  if ! command -v $tool >/dev/null; then
    echo "signing test skipped: $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done

mkdir -p "$BUILD_DIR/test-scratch"
work=$(mktemp -d "$BUILD_DIR/test-scratch/signing.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "signing test: $*" >&2; exit 1; }

mkdir -p app/data
cp "$dll" app/app.dll
printf 'signed and sealed\n' >app/data/notes.txt
"$pack" app -o app.exe --level 3

openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=Talven signing test" -addext "extendedKeyUsage=codeSigning" 2>openssl.log ||
  fail "openssl could not make a certificate: $(cat openssl.log)"
osslsigncode sign -certs cert.pem -key key.pem -h sha256 -n "Talven signing test" \
  -in app.exe -out signed.exe >sign.log 2>&1 || fail "signing failed: $(cat sign.log)"
cmp -s app.exe signed.exe && fail "signing left the launcher as it was"
osslsigncode verify -CAfile cert.pem -in signed.exe >verify.log 2>&1 ||
  fail "the signature does not verify: $(tail -n 5 verify.log)"
grep -q "Signature verification: ok" verify.log || fail "no successful verification in: $(cat verify.log)"

# The signed launcher runs its application: run_code returns argc, 3 with two arguments.
mkdir -p run/tmp
set +e
(cd run && WITH_TEMP_DIR=$(winepath -w "$work/run/tmp" 2>/dev/null) \
   wine "$BUILD_DIR/win/tools/with-temp.exe" "$(winepath -w "$work/signed.exe" 2>/dev/null)" one two)
code=$?
set -e
[ "$code" = 3 ] || fail "the signed launcher exited with $code, not 3"
[ -z "$(ls -A run/tmp)" ] || fail "the signed launcher left $(ls run/tmp) in its temporary folder"

# The certificate table follows the sections; the payload is still found and whole.
"$pack" --list signed.exe >list.txt || fail "--list refused the signed launcher"
grep -q ' app.dll$' list.txt && grep -q ' data\\notes.txt$' list.txt || fail "--list gave: $(cat list.txt)"
"$pack" --verify signed.exe >verified.txt || fail "--verify refused the signed launcher"
grep -q "content checksum verified" verified.txt || fail "--verify gave: $(cat verified.txt)"
"$pack" --extract signed.exe extracted || fail "--extract refused the signed launcher"
diff -r app extracted >/dev/null || fail "--extract of the signed launcher differs from the folder"

# One byte in the middle of the payload block, which lies in the .talven section after its
# 16-byte header (a magic and the block's length): the signature covers it.
read -r offset length < <(x86_64-w64-mingw32-objdump -h signed.exe | awk '$2 == ".talven" { print $6, $3 }')
[ -n "${offset:-}" ] || fail "no .talven section in the signed launcher"
at=$((16#$offset + 16 + (16#$length - 16) / 2))
cp signed.exe tampered.exe
byte=$(od -An -tu1 -j "$at" -N1 tampered.exe | tr -d ' ')
printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of=tampered.exe bs=1 seek="$at" conv=notrunc status=none
cmp -s signed.exe tampered.exe && fail "the byte was not changed"
if osslsigncode verify -CAfile cert.pem -in tampered.exe >tampered.log 2>&1; then
  fail "the signature still verifies after a payload byte changed"
fi
grep -q "Signature verification: failed" tampered.log || fail "unexpected verification output: $(cat tampered.log)"
echo "signing test passed"
