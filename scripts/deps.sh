#!/bin/sh
# Installs the Debian packages the build and the tests need beyond a fresh
# machine's compiler, CMake and GoogleTest:
#
#   nlohmann-json3-dev   JSON for import.json and `--json` outputs
#   graphviz             `dot`, which renders `sprig dot` pictures and checks DOT in the tests
#   libopenmpi-dev       Open MPI, for `sprig` across processes and machines
#   openmpi-bin          `mpirun`, which the MPI tests start
#   sqlite3              the command-line SQLite, which runs `sprig export --sql` in the tests
#
# Packages already there are left alone. Without the right to install
# (not root, no sudo), the exact command to run is printed instead.
set -e
want="nlohmann-json3-dev graphviz libopenmpi-dev openmpi-bin sqlite3"
missing=""
for p in $want; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if ! command -v apt-get >/dev/null 2>&1; then
  echo "deps: install these packages first:$missing" >&2
  exit 1
fi
if [ "$(id -u)" = 0 ]; then
  run=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  run="sudo"
else
  echo "deps: missing packages; run:" >&2
  echo "  sudo apt-get install -y$missing" >&2
  exit 1
fi
echo "deps: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$run apt-get install -y --no-install-recommends $missing >/dev/null ||
  { $run apt-get update >/dev/null && $run apt-get install -y --no-install-recommends $missing >/dev/null; }
