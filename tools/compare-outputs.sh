#!/usr/bin/env bash
# Runs two builds of the command over every corpus file and reports any difference in what a user gets:
# info --json, renders at 44100 Hz and 48000 Hz (converted), and exports to XM and MOD.
# Usage: tools/compare-outputs.sh OLD_BUILD_DIR NEW_BUILD_DIR [SECONDS]
#   SECONDS (optional) caps each render; without it every render is one whole pass.
set -euo pipefail
old=$(realpath "$1") new=$(realpath "$2") seconds=${3:-}
corpus="$(cd "$(dirname "$0")/../../shared/corpus" && pwd)"
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

# One line per file and output: kind, file, exit status and the output's sha256 (or the error text).
outputs() {
  local bin=$1 file=$2 tmp status hash
  tmp=$(mktemp -d -p "$work")
  local cap=()
  [ -n "$seconds" ] && cap=(--seconds "$seconds")
  hash=$("$bin" info --json "$file" 2>/dev/null | sha256sum | cut -c1-16); echo "info $file $hash"
  for rate in 44100 48000; do
    status=0; hash=$("$bin" render -q "${cap[@]}" --rate $rate -o - "$file" 2>"$tmp/err" | sha256sum | cut -c1-16) || status=$?
    echo "render$rate $file $hash $(sed "s|$tmp|TMP|g" "$tmp/err" | tr '\n' ' ')"
  done
  for to in xm mod; do
    status=0; "$bin" convert -o "$tmp/out.$to" "$file" >/dev/null 2>"$tmp/err" || status=$?
    if [ -f "$tmp/out.$to" ]; then hash=$(sha256sum < "$tmp/out.$to" | cut -c1-16); else hash=none; fi
    echo "export-$to $file $status $hash $(sed "s|$tmp|TMP|g" "$tmp/err" | tr '\n' ' ')"
  done
  rm -rf "$tmp"
}
export -f outputs; export work seconds

find "$corpus/real" "$corpus/broken" -type f ! -name '*.md' -print0 | sort -z > "$work/files"
for side in old new; do
  bin="$([ $side = old ] && echo "$old" || echo "$new")/src/cli/tarnwick"
  xargs -0 -P "$(nproc)" -n 1 bash -c 'outputs "$0" "$1"' "$bin" < "$work/files" | sort > "$work/$side.txt"
done
count=$(wc -l < "$work/old.txt")
if cmp -s "$work/old.txt" "$work/new.txt"; then
  echo "identical: $count outputs over $(tr -cd '\0' < "$work/files" | wc -c) files"
else
  diff "$work/old.txt" "$work/new.txt" | head -40
  echo "DIFFERENT: $(diff "$work/old.txt" "$work/new.txt" | grep -c '^>') of $count outputs"
  exit 1
fi
