#!/bin/sh
# Accuracy of `sprig cv` (default learner and the best of a small grid of
# learner options) next to scikit-learn's entropy tree of depth 3 on the same
# folds. Run on demand, not by `make check`:
#
#   sh bench/cv_compare.sh BUILD [-k K] [--seed N] [DATA ...]
#
# DATA: project directories or CSV files (see cv_compare.py); without any,
# the real data sets under examples/ (iris, weather_numeric). Installs
# Debian's python3-sklearn when it is missing. Prints a Markdown table.
set -e
if [ $# -lt 1 ]; then
  echo "usage: sh bench/cv_compare.sh BUILD [-k K] [--seed N] [DATA ...]" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -x "$build/sprig" ]; then
  echo "cv_compare: $build/sprig not found; build first" >&2
  exit 1
fi
# Debian's scikit-learn belongs to Debian's Python.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
if ! "$py" -c 'import sklearn' 2>/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    echo "cv_compare: installing python3-sklearn" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends python3-sklearn >/dev/null ||
      { apt-get update >/dev/null && apt-get install -y --no-install-recommends python3-sklearn >/dev/null; }
  else
    echo "cv_compare: scikit-learn is missing; run: sudo apt-get install python3-sklearn" >&2
    exit 1
  fi
fi
opts=""
while [ $# -gt 0 ]; do
  case "$1" in
    -k|--seed) opts="$opts $1 $2"; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  set -- "$here/../examples/iris" "$here/../examples/weather_numeric"
fi
# shellcheck disable=SC2086
exec "$py" "$here/cv_compare.py" --sprig "$build/sprig" $opts "$@"
