#!/usr/bin/env bash
# The packaged client as a command, with no display at all: --help and --version answer and
# succeed, an unknown option is refused with a usage error (exit code 2), and the man page
# lists the options.
#
# usage: command_check.sh <unpacked root> <version>
set -euo pipefail
root="$1" version="$2"
client="$root/usr/bin/kestovane-client"
man="$root/usr/share/man/man1/kestovane-client.1.gz"
status=0
errfile="$(mktemp)"
trap 'rm -f "$errfile"' EXIT
bare() { env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "$client" "$@"; }
expect() {  # expect <what> <wanted exit code> <stream> <grep pattern> -- <args...>
  local what="$1" code="$2" stream="$3" pattern="$4" out err rc=0
  shift 5
  out="$(bare "$@" 2>"$errfile")" || rc=$?
  err="$(cat "$errfile")"
  local text="$out"
  [ "$stream" = err ] && text="$err"
  if [ "$rc" != "$code" ] || ! grep -q -E -- "$pattern" <<<"$text"; then
    echo "command_check: $what: exit $rc (wanted $code); stdout: $out; stderr: $err" >&2
    status=1
  fi
}
expect "--help" 0 out '^Usage: kestovane-client \[OPTION\]' -- --help
expect "--version" 0 out "^kestovane-client $version\$" -- --version
expect "an unknown option" 2 err "^kestovane-client: unknown option '--bogus'\$" -- --bogus
expect "an argument" 2 err "^kestovane-client: unexpected argument 'file'\$" -- file
# In the page's source the dashes are roff's \- (a real hyphen-minus when shown).
for option in '\-\-help' '\-\-version'; do
  if ! zcat "$man" | grep -q -F -- "$option"; then
    echo "command_check: the man page does not list $option" >&2
    status=1
  fi
done
((status == 0)) && echo "ok: --help, --version and a usage error answer without a display"
exit "$status"
