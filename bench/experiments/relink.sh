#!/usr/bin/env bash
# relink.sh KIT BLOCK OUT [OBJECTS-OR-LINK-FLAGS...]: links a launcher around an existing payload
# block exactly as talven-pack does (same kit, same flags), plus whatever comes after OUT. Objects
# given there come before the kit's library, so they replace its members that define the same
# symbols. For trying link options and launcher changes without packing at level 19 again.
set -euo pipefail
kit=$1 block=$2 out=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
compiler=$(sed -n 's/^compiler=//p' "$kit/toolchain.txt")
ln -s "$(realpath "$block")" "$work/payload.bin"
cat >"$work/payload.s" <<'ASM'
  .section .talven,"dr"
  .p2align 4
  .globl talven_payload_size
talven_payload_size:
  .quad talven_payload_end - talven_payload_data
  .p2align 4
  .globl talven_payload_data
talven_payload_data:
  .incbin "payload.bin"
talven_payload_end:
ASM
(cd "$work" && "$compiler" -c -x assembler payload.s -o payload.o)
mapfile -t flags <"$kit/link-flags.txt"
"$compiler" -o "$out" "$kit/entry.o" "$work/payload.o" "$kit/resources.o" "$@" \
  "$kit/libtalven_launcher.a" "$kit/libzstd_decoder.a" -lshell32 -lkernel32 "${flags[@]}" -mwindows
