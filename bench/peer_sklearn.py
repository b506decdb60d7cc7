#!/usr/bin/python3
"""The peer of the benchmark: scikit-learn's entropy tree of depth 3.

usage: peer_sklearn.py [--repeat N] [--encode onehot|ordinal]
                       [--missing sentinel|nan] [--schema FILE] [--predict] CSV

CSV is the all.csv that gen_data writes (header line, the class last, missing
values as empty fields); the column types come from the schema file beside it
(or --schema).  Number columns become floats, a missing number the sentinel
-32768 (as it compares in sprig) or NaN with --missing nan (needs
scikit-learn 1.3 or later).  String columns are one-hot encoded (a missing
string sets no column), or ordinal codes with --encode ordinal (missing -1).

The data is loaded into arrays once; then the tree is fitted N times.  Prints:
  load_s SECONDS
  fit_s SECONDS SECONDS ...
  fit_median_s SECONDS
  rows N features F depth D leaves L train_accuracy A

With --predict, the peer of sprig predict: the tree is fitted once
(untimed), then N times the CSV is loaded into arrays again and predicted.
Prints:
  predict_s SECONDS SECONDS ...
  predict_median_s SECONDS
  rows N predicted P
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

SENTINEL = -32768


def read_schema(path):
    """The (name, type) pairs of a schema file."""
    tokens = []
    with open(path) as f:
        for line in f:
            tokens.extend(line.split('#', 1)[0].split())
    count = int(tokens[0])
    return [(tokens[1 + 3 * i], tokens[2 + 3 * i]) for i in range(count)]


def load(csv_path, types, missing_value):
    """Number columns as float32 arrays, string columns as int32 code arrays
    with their vocabularies, and the labels as int codes."""
    import io
    nos_cols = len(types)
    with open(csv_path) as f:
        header = f.readline().rstrip('\n').split(',')
        body = f.read()
    if len(header) != nos_cols + 1:
        sys.exit('peer_sklearn: %s has %d columns, schema says %d + class'
                 % (csv_path, len(header), nos_cols))
    # numpy's text reader refuses empty fields: fill them with the sentinel
    # text first (twice, for neighbouring empty fields).
    miss_text = '%d' % SENTINEL
    body = ('\n' + body).replace('\n,', '\n%s,' % miss_text)
    while ',,' in body:
        body = body.replace(',,', ',%s,' % miss_text)
    body = body[1:]
    num_cols = [j for j in range(nos_cols) if types[j] == 'number']
    str_cols = [j for j in range(nos_cols) if types[j] != 'number'] + [nos_cols]
    nums = {}
    if num_cols:
        a = np.loadtxt(io.StringIO(body), delimiter=',', usecols=num_cols,
                       dtype=np.float32, ndmin=2)
        for k, j in enumerate(num_cols):
            col = np.ascontiguousarray(a[:, k])
            if missing_value != SENTINEL:
                col[col == SENTINEL] = missing_value
            nums[j] = col
        del a
    a = np.loadtxt(io.StringIO(body), delimiter=',', usecols=str_cols,
                   dtype=str, ndmin=2)
    del body
    strs, vocab = {}, {}
    for k, j in enumerate(str_cols):
        words, codes = np.unique(a[:, k], return_inverse=True)
        codes = codes.astype(np.int32)
        if j < nos_cols:
            missing = np.nonzero(words == miss_text)[0]
            if len(missing):
                m = missing[0]
                codes[codes == m] = -1
                codes[codes > m] -= 1
                words = np.delete(words, m)
        strs[j] = codes
        vocab[j] = list(words)
    labels = strs.pop(nos_cols)
    vocab.pop(nos_cols)
    return nums, strs, vocab, labels


def make_matrix(nums, strs, vocab, encode):
    n = len(next(iter(nums.values()))) if nums else len(next(iter(strs.values())))
    blocks = [nums[j] for j in sorted(nums)]
    width = len(blocks)
    for j in sorted(strs):
        width += len(vocab[j]) if encode == 'onehot' else 1
    X = np.empty((n, width), dtype=np.float32)
    col = 0
    for j in sorted(nums):
        X[:, col] = nums[j]
        col += 1
    for j in sorted(strs):
        codes = strs[j]
        if encode == 'onehot':
            for k in range(len(vocab[j])):
                X[:, col] = codes == k
                col += 1
        else:
            X[:, col] = codes
            col += 1
    return X


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--encode', choices=['onehot', 'ordinal'], default='onehot')
    ap.add_argument('--missing', choices=['sentinel', 'nan'], default='sentinel')
    ap.add_argument('--schema')
    ap.add_argument('--predict', action='store_true')
    ap.add_argument('csv')
    args = ap.parse_args()

    from sklearn.tree import DecisionTreeClassifier

    schema_path = args.schema or os.path.join(os.path.dirname(args.csv), 'schema')
    types = [t for _, t in read_schema(schema_path)]
    missing_value = SENTINEL if args.missing == 'sentinel' else float('nan')

    if args.predict:
        nums, strs, vocab, y = load(args.csv, types, missing_value)
        clf = DecisionTreeClassifier(criterion='entropy', max_depth=3, random_state=0)
        clf.fit(make_matrix(nums, strs, vocab, args.encode), y)
        del nums, strs
        times = []
        predicted = None
        for _ in range(max(1, args.repeat)):
            t = time.perf_counter()
            nums, strs, vocab, _ = load(args.csv, types, missing_value)
            predicted = clf.predict(make_matrix(nums, strs, vocab, args.encode))
            times.append(time.perf_counter() - t)
            del nums, strs
        print('predict_s ' + ' '.join('%.3f' % s for s in times))
        print('predict_median_s %.3f' % statistics.median(times))
        print('rows %d predicted %d' % (len(y), len(predicted)))
        return

    t0 = time.perf_counter()
    nums, strs, vocab, y = load(args.csv, types, missing_value)
    X = make_matrix(nums, strs, vocab, args.encode)
    del nums, strs
    load_s = time.perf_counter() - t0
    print('load_s %.3f' % load_s, flush=True)

    fits = []
    clf = None
    for _ in range(max(1, args.repeat)):
        t = time.perf_counter()
        clf = DecisionTreeClassifier(criterion='entropy', max_depth=3, random_state=0)
        clf.fit(X, y)
        fits.append(time.perf_counter() - t)
    print('fit_s ' + ' '.join('%.3f' % s for s in fits))
    print('fit_median_s %.3f' % statistics.median(fits))
    accuracy = float((clf.predict(X) == y).mean())
    print('rows %d features %d depth %d leaves %d train_accuracy %.4f'
          % (X.shape[0], X.shape[1], clf.get_depth(), clf.get_n_leaves(), accuracy))


if __name__ == '__main__':
    main()
