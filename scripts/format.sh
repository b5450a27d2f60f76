#!/usr/bin/env bash
# Formats every C++ source of the tree with clang-format (.clang-format).
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; lists the files that are not
#                               formatted and exits with 1 when there are any
# Build folders (build*/) and Git's own are skipped.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
--check) check=1 ;;
"") ;;
*)
  echo "usage: scripts/format.sh [--check]" >&2
  exit 2
  ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "scripts/format.sh: $clang_format is not installed (scripts/install-deps.sh --test)" >&2
  exit 2
fi

mapfile -d '' files < <(find . \( -path './build*' -o -path './.git' -o -path './.cache' \) -prune \
  -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' -o -name '*.h.in' \) \
  -print0 | sort -z)

if ((check == 0)); then
  printf '%s\0' "${files[@]}" | xargs -0 -r "$clang_format" -i --style=file
  exit 0
fi

# One run over all files; each finding names its file as "path:line:col: error: ...".
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -r "$clang_format" --style=file --dry-run --Werror 2>&1 >/dev/null |
  sed -n 's|^\./\([^:]*\):[0-9]*:[0-9]*: error:.*|\1|p' | sort -u)
if ((${#unformatted[@]} > 0)); then
  echo "Not formatted (run scripts/format.sh):"
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
echo "All ${#files[@]} C++ files are formatted."
