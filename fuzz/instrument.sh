#!/usr/bin/env bash
# Compiler and linker launcher of the fuzz targets: runs the build's compile or link command
# with clang++ in place of the project's compiler, adding the sanitizers and libFuzzer, so that
# the targets and the libraries under test are instrumented whatever compiler builds the rest.
#   instrument.sh compile|link CLANGXX [LAUNCHER...] -- COMPILER ARGS...
set -euo pipefail
mode=$1 clang=$2
shift 2
launcher=()
while [ "$1" != "--" ]; do
  launcher+=("$1")
  shift
done
shift 2  # "--" and the project's compiler
common=(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
case "$mode" in
  compile) exec "${launcher[@]}" "$clang" "$@" "${common[@]}" \
                -fsanitize=fuzzer-no-link,address,undefined ;;
  link) exec "${launcher[@]}" "$clang" "$@" "${common[@]}" -fsanitize=fuzzer,address,undefined ;;
esac
echo "instrument.sh: unknown mode $mode" >&2
exit 2
