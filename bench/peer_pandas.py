#!/usr/bin/python3
"""The peer of the import rows: pandas.read_csv of the same CSV.

usage: peer_pandas.py [--repeat N] CSV

Reads CSV into a data frame N times in one process (after the imports) and
prints:
  read_s SECONDS SECONDS ...
  read_median_s SECONDS
  rows N columns C
"""

import argparse
import statistics
import time

import pandas


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--repeat', type=int, default=5)
    ap.add_argument('csv')
    a = ap.parse_args()
    times = []
    frame = None
    for _ in range(a.repeat):
        t0 = time.perf_counter()
        frame = pandas.read_csv(a.csv)
        times.append(time.perf_counter() - t0)
    print('read_s ' + ' '.join('%.3f' % t for t in times))
    print('read_median_s %.3f' % statistics.median(times))
    print('rows %d columns %d' % frame.shape)


if __name__ == '__main__':
    main()
