#!/usr/bin/env bash
# Formats the tree's C and C++ sources with clang-format and the tree's .clang-format.
#   tools/format.sh            formats every file in place
#   tools/format.sh --check    changes nothing; lists the files that formatting would change
#                              and exits with 1 if there are any
#   tools/format.sh [--check] FILE...   the same for the files named (each must be tracked)
# The files: those git tracks under firmware/, sim/, tests/ and tools/ ending in .c, .cpp or .h;
# assembly (.S) is left alone, clang-format does not know it. Nothing in the tree is generated or
# third-party; a file that is would be listed in `excluded` below.
# Other clang-format versions than 14 lay some constructs out differently, so --check would
# disagree between machines: the script refuses them (CLANG_FORMAT names another binary).
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
case "${1:-}" in -*) echo "usage: tools/format.sh [--check] [FILE...]" >&2; exit 2 ;; esac

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "format: $clang_format is missing: run make setup (or apt-get install clang-format)" >&2
  exit 2
fi
version=$("$clang_format" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
if [ "$version" != 14 ]; then
  echo "format: $clang_format is version ${version:-unknown}; the tree is formatted with version 14" >&2
  exit 2
fi

excluded=()
is_excluded() {
  local e
  for e in "${excluded[@]}"; do [ "$1" = "$e" ] && return 0; done
  return 1
}

files=()
if [ $# -gt 0 ]; then
  for f in "$@"; do
    if ! git ls-files --error-unmatch -- "$f" >/dev/null 2>&1; then
      echo "format: '$f' is not a file git tracks" >&2
      exit 2
    fi
    files+=("$f")
  done
else
  while IFS= read -r -d '' f; do
    is_excluded "$f" || files+=("$f")
  done < <(git ls-files -z -- 'firmware/*.c' 'firmware/*.cpp' 'firmware/*.h' 'sim/*.c' 'sim/*.cpp' 'sim/*.h' \
             'tests/*.c' 'tests/*.cpp' 'tests/*.h' 'tools/*.c' 'tools/*.cpp' 'tools/*.h')
fi
[ ${#files[@]} -eq 0 ] && exit 0

if [ $check -eq 0 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$clang_format" -i --style=file
  exit 0
fi

status=0
for f in "${files[@]}"; do
  if ! "$clang_format" --style=file "$f" | cmp -s - "$f"; then
    echo "$f"
    status=1
  fi
done
exit $status
