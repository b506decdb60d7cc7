#!/bin/sh
# Runs export_check.py when python3 and sqlite3 are there; else says what is
# missing and ends with the status CTest counts as skipped.
for tool in python3 sqlite3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (make deps installs sqlite3)"
    exit 77
  fi
done
rm -rf "$4" && mkdir -p "$4" || exit 1
exec python3 "$(dirname "$0")/export_check.py" "$@"
