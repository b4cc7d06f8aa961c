#!/usr/bin/env bash
# Lists every corpus song of the given formats and renders a few of each through two builds, and reports
# any difference: proof that a loader rewrite changed nothing a listener or the converter sees.
# Usage: tools/compare-loaders.sh OLD_BUILD_DIR NEW_BUILD_DIR [format...]
set -euo pipefail
old=$1 new=$2; shift 2
formats=("${@:-669 far mod s3m xm}")
corpus="$(dirname "$0")/../../shared/corpus"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
status=0
for f in ${formats[@]}; do
  files=()
  while IFS= read -r -d '' p; do files+=("$p"); done < <(find "$corpus/real/$f" "$corpus/broken/$f" -type f -print0 2>/dev/null | sort -z)
  [ ${#files[@]} -eq 0 ] && continue
  "$old/tools/tarnwick_dump_songs" "${files[@]}" > "$work/old-$f.txt"
  "$new/tools/tarnwick_dump_songs" "${files[@]}" > "$work/new-$f.txt"
  if ! cmp -s "$work/old-$f.txt" "$work/new-$f.txt"; then
    echo "$f: listings differ"; diff "$work/old-$f.txt" "$work/new-$f.txt" | head -20; status=1
  else
    echo "$f: ${#files[@]} listings identical"
  fi
  n=0
  for p in "${files[@]}"; do
    case "$p" in */broken/*) continue ;; esac
    [ $n -ge 4 ] && break; n=$((n + 1))
    a=$("$old/src/cli/tarnwick" render --seconds 20 -o - "$p" 2>/dev/null | sha256sum)
    b=$("$new/src/cli/tarnwick" render --seconds 20 -o - "$p" 2>/dev/null | sha256sum)
    [ "$a" = "$b" ] || { echo "$f: render differs: $p"; status=1; }
  done
  echo "$f: $n renders compared"
done
exit $status
