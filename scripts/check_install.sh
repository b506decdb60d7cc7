#!/bin/sh
# Installs a build into a fresh temporary prefix and checks that the install
# manifest lists exactly the files put down there (the command links
# included), that the layout is the documented one, and that the executables
# put down carry none of the tests' fault injection.
#
#   sh scripts/check_install.sh BUILD
set -e
build=$1
prefix=$(mktemp -d)
manifest="$build/install_manifest.txt"
# The manifest of a real install is kept: it is what uninstalling reads.
saved=""
if [ -f "$manifest" ]; then
  saved=$(mktemp)
  cp "$manifest" "$saved"
fi
restore() {
  rm -rf "$prefix"
  if [ -n "$saved" ]; then mv "$saved" "$manifest"; else rm -f "$manifest"; fi
}
trap restore EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
sort "$manifest" > "$prefix.listed"
find "$prefix" ! -type d | sort > "$prefix.present"
status=0
if ! cmp -s "$prefix.listed" "$prefix.present"; then
  echo "install manifest and installed files differ (< listed, > present):" >&2
  diff "$prefix.listed" "$prefix.present" >&2 || true
  status=1
fi
rm -f "$prefix.listed" "$prefix.present"
for f in bin/sprig libexec/sprig/main share/man/man1/sprig.1 share/doc/sprig/LICENSE; do
  if [ ! -f "$prefix/$f" ]; then
    echo "not installed: $f" >&2
    status=1
  fi
done
for cmd in learn class split asandor test; do
  if [ "$(readlink "$prefix/libexec/sprig/$cmd")" != main ]; then
    echo "libexec/sprig/$cmd is not a link to main" >&2
    status=1
  fi
done
# The faults the tests inject are compiled into their own copies only.
for f in bin/sprig libexec/sprig/main; do
  for hook in SPRIG_TEST_IMPORT SPRIG_MPI_KILL_RANK remove-fails no-exchange; do
    if [ -f "$prefix/$f" ] && grep -aq -- "$hook" "$prefix/$f"; then
      echo "$f carries the test hook $hook" >&2
      status=1
    fi
  done
done
exit $status
