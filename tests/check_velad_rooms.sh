#!/usr/bin/env bash
# Checks that velad's rooms stand on the core alone: every folder of velad/
# is a room; a face's files include headers of the core (core/) and of their
# own room only, the core's of the core only, and no file reaches a room by a
# relative path. velad/faces.cpp and main.cpp, at the top, join them all.
#   check_velad_rooms.sh VELAD_DIR
set -euo pipefail
velad=$1
failures=0
fail() { echo "$*" >&2; failures=$((failures + 1)); }

rooms=()
for dir in "$velad"/*/; do
  [ -d "$dir" ] && rooms+=("$(basename "$dir")")
done
is_room() { [[ " ${rooms[*]} " == *" $1 "* ]]; }
is_room core || fail "no core/ in $velad"
[ "${#rooms[@]}" -ge 2 ] || fail "no face's folder in $velad"

for room in "${rooms[@]}"; do
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    target=${rest#*\"}
    target=${target%%\"*}
    where="${file#"$velad"/}:$line"
    case $target in
      ../* | */../*)
        fail "$where: includes $target by a relative path"
        continue
        ;;
      */*) to=${target%%/*} ;;
      *) continue ;;  # beside the file: its own room
    esac
    is_room "$to" || continue
    # For the core, both are core/: it includes no face.
    if [ "$to" != "$room" ] && [ "$to" != core ]; then
      fail "$where: the $room room includes the $to room's $target"
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$velad/$room" || true)
done

if [ "$failures" -ne 0 ]; then
  echo "$failures include(s) cross velad's rooms" >&2
  exit 1
fi
echo "velad's rooms: ${rooms[*]}; every include stays in its room or the core"
