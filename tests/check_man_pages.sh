#!/usr/bin/env bash
# Checks the generated man pages as they will be installed:
#   - every page renders with man -l without a single warning (a link page,
#     ".so man3/PAGE", resolves from the top of its man tree, as man does);
#   - the programs' pages and the library's overview are there;
#   - every ser_* call declared in the public headers has a page of its own.
#   check_man_pages.sh INCLUDE_DIR MAN_TREE...
set -euo pipefail
include_dir=$1
shift
failures=0
fail() { echo "$*" >&2; failures=$((failures + 1)); }

declare -A pages=()
for tree in "$@"; do
  [ -d "$tree" ] || { fail "no man tree at $tree"; continue; }
  for page in "$tree"/man[1-9]/*; do
    [ -e "$page" ] || continue
    name=${page##*/}
    pages[$name]=1
    rel=${page#"$tree"/}
    warnings=$(cd "$tree" && MANWIDTH=80 man --warnings -l "$rel" 2>&1 >/dev/null) || fail "$rel: man failed"
    [ -z "$warnings" ] || fail "$rel renders with warnings:"$'\n'"$warnings"
    text=$(cd "$tree" && MANWIDTH=80 man -l "$rel" 2>/dev/null | wc -l)
    [ "$text" -gt 5 ] || fail "$rel renders to almost nothing ($text lines)"
  done
done

for name in velatest.1 velasim.1 velactl.1 velad.1 libser_vela.3; do
  [ -n "${pages[$name]:-}" ] || fail "missing page: $name"
done

calls=$(cat "$include_dir"/*.h | sed -n 's/^SER_API[^(]*[ *]\(ser_[a-z0-9_]*\)(.*/\1/p' | sort -u)
[ -n "$calls" ] || fail "no ser_* calls found in $include_dir"
for call in $calls; do
  [ -n "${pages[$call.3]:-}" ] || fail "the call $call has no man page"
done

[ "$failures" -eq 0 ] || { echo "$failures man page problems" >&2; exit 1; }
echo "man pages: ${#pages[@]} pages render cleanly, $(wc -w <<<"$calls") calls each have one"
