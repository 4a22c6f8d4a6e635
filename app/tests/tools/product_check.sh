#!/usr/bin/env bash
# Proves that the packaged client carries nothing of the tests: no code of the test-support
# library (the rigs that start Xvfb, compositors, keyring daemons, sound servers and the
# bluetoothd and portal stand-ins), and no path of the checkout or build tree it was made in.
#
# usage: product_check.sh <packaged binary> <unstripped binary> <test-support archive> <checkout>
set -euo pipefail
packaged="$1" full="$2" archive="$3" checkout="$4"
[ -f "$archive" ] || { echo "product_check: $archive is not built" >&2; exit 1; }
status=0
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# Strong definitions only: inline functions and template instances (weak) the rigs share with
# the product are no sign of a rig.
strong() { nm --defined-only --extern-only "$1" 2>/dev/null | awk 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3 }' | sort -u; }
strong "$archive" >"$tmp/rigs"
strong "$full" >"$tmp/client"
[ -s "$tmp/rigs" ] || { echo "product_check: no symbols in $archive" >&2; exit 1; }
[ -s "$tmp/client" ] || { echo "product_check: $full has no symbol table" >&2; exit 1; }
comm -12 "$tmp/rigs" "$tmp/client" >"$tmp/both"
if [ -s "$tmp/both" ]; then
  echo "product_check: the client holds code of the test-support library:" >&2
  c++filt <"$tmp/both" | head -20 >&2
  status=1
fi

strings -a "$packaged" >"$tmp/strings"
if grep -F -- "$checkout" "$tmp/strings" >"$tmp/paths"; then
  echo "product_check: the client holds paths of the checkout ($checkout):" >&2
  head -20 "$tmp/paths" >&2
  status=1
fi
# What the rigs start or name; the product starts none of it.
if grep -E -- '_standin\.py|tests/tools/|-displayfd|kestovane_(recording|target|close)_window' \
    "$tmp/strings" >"$tmp/rig_strings"; then
  echo "product_check: the client names the tests' programs:" >&2
  head -20 "$tmp/rig_strings" >&2
  status=1
fi
((status == 0)) && echo "ok: no test-support code ($(wc -l <"$tmp/rigs") symbols checked) and no build path"
exit "$status"
