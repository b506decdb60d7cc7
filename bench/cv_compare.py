#!/usr/bin/python3
"""Cross-validated accuracy of sprig next to scikit-learn on the same folds.

usage: cv_compare.py --sprig SPRIG [-k K] [--seed N] DATA ...

DATA is a project directory (a schema, a class schema `classes` and one
table per class: all/N-CLASS.tab, N-CLASS.tab, train/ with test/, or train/
with test.tab and test.labels, the rows of both pooled per class), or a CSV
file, which `sprig import` makes into such a directory first.

For each data set it runs `sprig cv` with the default learner and with every
option set of a small grid, and fits scikit-learn's
DecisionTreeClassifier(criterion="entropy", max_depth=3) on exactly the same
folds: the fold of each row is dealt as `sprig cv` deals it (splitmix64,
the rows of each class shuffled, class by class, then dealt round the folds),
and the fold sizes are checked against sprig's own.  Number columns become
floats (a missing number the sentinel -32768, as it compares in sprig),
string columns one-hot codes (a missing string sets none).

Prints a Markdown table of pooled accuracies (correct / rows over all folds).
The best option set is picked on the same folds it is reported on, so its
figure is optimistic; the default and the peer's are not tuned.
"""

import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

SENTINEL = -32768
MASK = (1 << 64) - 1

# The option sets tried beside the default, simplest first (ties keep the
# first).
GRID = []
for depth in (2, 3, 4, 5):
    for min_leaf in (0, 2, 5):
        for tests in ('all', 'threshold,number-equal,string-equal', 'threshold,string-equal'):
            opts = ['--depth', str(depth)]
            if min_leaf:
                opts += ['--min-leaf', str(min_leaf)]
            if tests != 'all':
                opts += ['--tests', tests]
            GRID.append(opts)


def splitmix64(state):
    state = (state + 0x9E3779B97F4A7C15) & MASK
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return state, z ^ (z >> 31)


def assign_folds(sizes, k, seed):
    """fold_of[c][r], as sprig cv deals the rows."""
    state, dealt, fold_of = seed & MASK, 0, []
    for n in sizes:
        order = list(range(n))
        for r in range(n - 1, 0, -1):
            state, x = splitmix64(state)
            j = (x * (r + 1)) >> 64
            order[r], order[j] = order[j], order[r]
        fo = [0] * n
        for r in order:
            fo[r] = dealt % k
            dealt += 1
        fold_of.append(fo)
    return fold_of


TOKEN = re.compile(r'"(?:\\.|[^"\\])*"|[^\s"]+')


def tokens_of(path):
    out = []
    with open(path, encoding='latin-1') as f:
        for line in f:
            for t in TOKEN.findall(line):
                if t.startswith('#'):
                    break
                out.append(t[1:-1].encode('latin-1').decode('unicode_escape')
                           if t.startswith('"') else t)
    return out


def read_schema(path):
    t = tokens_of(path)
    n = int(t[0])
    return [(t[1 + 3 * i], t[2 + 3 * i]) for i in range(n)]


def read_classes(path):
    text = ' '.join(l.split('#', 1)[0] for l in open(path, encoding='latin-1'))
    inside = text[text.index('{') + 1:text.index('}')]
    return [w.strip('"') for w in re.split(r'[\s,]+', inside) if w]


def read_rows(path, n):
    t = tokens_of(path)
    return [t[i:i + n] for i in range(0, len(t) - n + 1, n)]


def class_tables(d, names, tmp):
    """One table file per class for data directory d."""
    def numbered(sub):
        found = []
        for i in range(len(names)):
            m = sorted(glob.glob(os.path.join(d, sub, '%d-*.tab' % i)))
            if not m:
                return None
            found.append(m[0])
        return found
    for sub in ('all', ''):
        found = numbered(sub)
        if found:
            return found
    train = numbered('train')
    if not train:
        sys.exit('cv_compare: no per-class tables in %s' % d)
    test = numbered('test')
    extra = [''] * len(names)
    if test:
        extra = [open(p).read() for p in test]
    elif os.path.exists(os.path.join(d, 'test.tab')):
        rows = open(os.path.join(d, 'test.tab')).read().splitlines()
        labels = open(os.path.join(d, 'test.labels')).read().split()
        for row, lab in zip(rows, labels):
            extra[names.index(lab)] += row + '\n'
    out = []
    for i, p in enumerate(train):
        q = os.path.join(tmp, '%d.tab' % i)
        text = open(p).read()
        if text and not text.endswith('\n'):
            text += '\n'
        open(q, 'w').write(text + extra[i])
        out.append(q)
    return out


def sprig_cv(sprig, schema, classes, tabs, k, seed, opts):
    cmd = [sprig, 'cv', '-k', str(k), '--seed', str(seed), '--json'] + opts + \
          [schema, classes] + tabs
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit('cv_compare: %s failed: %s' % (' '.join(cmd), r.stderr.strip()))
    return json.loads(r.stdout)


def peer_accuracy(schema, tabs, k, seed, want_fold_rows):
    import numpy as np
    from sklearn.tree import DecisionTreeClassifier
    atts = read_schema(schema)
    n = len(atts)
    rows, y = [], []
    for c, p in enumerate(tabs):
        for r in read_rows(p, n):
            rows.append(r)
            y.append(c)
    fold_of = assign_folds([y.count(c) for c in range(len(tabs))], k, seed)
    folds = [f for c in range(len(tabs)) for f in fold_of[c]]
    cols = []
    for j, (_, typ) in enumerate(atts):
        vals = [r[j] for r in rows]
        if typ == 'number':
            cols.append(np.array([SENTINEL if v == '?' else float(v) for v in vals]))
        else:
            for w in sorted(set(v for v in vals if v != '?')):
                cols.append(np.array([1.0 if v == w else 0.0 for v in vals]))
    X = np.column_stack(cols) if cols else np.zeros((len(rows), 1))
    y = np.array(y)
    folds = np.array(folds)
    sizes = [int((folds == f).sum()) for f in range(k)]
    if sizes != want_fold_rows:
        sys.exit('cv_compare: fold sizes %s differ from sprig cv %s' % (sizes, want_fold_rows))
    right = 0
    for f in range(k):
        test = folds == f
        clf = DecisionTreeClassifier(criterion='entropy', max_depth=3, random_state=0)
        clf.fit(X[~test], y[~test])
        right += int((clf.predict(X[test]) == y[test]).sum())
    return right / len(y)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--sprig', required=True)
    ap.add_argument('-k', type=int, default=10)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('data', nargs='+')
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix='cv_compare')
    print('| data set | rows | classes | sprig cv, default | sprig cv, best option set | '
          'best options | scikit-learn, entropy, depth 3 |')
    print('|---|---:|---:|---:|---:|---|---:|')
    for n, d in enumerate(a.data):
        name = os.path.basename(os.path.normpath(d))
        if os.path.isfile(d):
            name = os.path.splitext(name)[0]
            out = os.path.join(tmp, 'import%d' % n)
            r = subprocess.run([a.sprig, 'import', d, '--out', out], capture_output=True,
                               text=True)
            if r.returncode != 0:
                sys.exit('cv_compare: sprig import %s failed: %s' % (d, r.stderr.strip()))
            d = out
        schema, classes = os.path.join(d, 'schema'), os.path.join(d, 'classes')
        names = read_classes(classes)
        sub = os.path.join(tmp, 'tabs%d' % n)
        os.makedirs(sub)
        tabs = class_tables(d, names, sub)
        base = sprig_cv(a.sprig, schema, classes, tabs, a.k, a.seed, [])
        best, best_opts = base['accuracy'], []
        for opts in GRID:
            acc = sprig_cv(a.sprig, schema, classes, tabs, a.k, a.seed, opts)['accuracy']
            if acc > best:
                best, best_opts = acc, opts
        peer = peer_accuracy(schema, tabs, a.k, a.seed, [f['rows'] for f in base['folds']])
        print('| %s | %d | %d | %.3f | %.3f | %s | %.3f |'
              % (name, base['rows'], len(names), base['accuracy'], best,
                 ' '.join(best_opts) or '(default)', peer), flush=True)


if __name__ == '__main__':
    main()
