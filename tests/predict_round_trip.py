#!/usr/bin/env python3
"""A CSV split in two: the first part imported and learned, the second
classified both by `sprig predict` and by `sprig import --like` + `sprig
class`, which must give the same classes; `predict --eval` must print the
figures of `sprig eval` over the --like tables, and the predictions CSV, read
back with Python's csv module, must hold the input's columns unchanged.

    predict_round_trip.py SPRIG WORKDIR CSV ...

Each CSV named (with a header line, the class last) is split into its even
and odd rows; made-up data with quotes, line breaks, blanks, missing values,
CRLF line ends and ';' as separator are checked as well.
"""
import csv
import io
import json
import os
import random
import shutil
import subprocess
import sys

SPRIG = sys.argv[1]
WORK = sys.argv[2]
shutil.rmtree(WORK, ignore_errors=True)
os.makedirs(WORK)
failures = []


def run(args, cwd):
    p = subprocess.run([SPRIG] + args, cwd=cwd, capture_output=True)
    if p.returncode != 0:
        raise RuntimeError("sprig %s: status %d\n%s" % (" ".join(args), p.returncode,
                                                         p.stderr.decode(errors="replace")))
    return p.stdout.decode(), p.stderr.decode()


def write_csv(path, header, rows, sep, line_end="\n"):
    with open(path, "w", newline="") as f:
        w = csv.writer(f, delimiter=sep, lineterminator=line_end)
        w.writerow(header)
        w.writerows(rows)


def read_csv(path, sep):
    with open(path, newline="") as f:
        return list(csv.reader(f, delimiter=sep))


def check(name, header, rows, sep=",", line_end="\n"):
    d = os.path.join(WORK, name)
    os.makedirs(d, exist_ok=True)
    first, second = rows[0::2], rows[1::2]
    write_csv(os.path.join(d, "a.csv"), header, first, sep, line_end)
    # The new rows with their columns in another order and a column more.
    order = list(range(len(header)))
    random.Random(7).shuffle(order)
    new_header = [header[i] for i in order] + ["remark"]
    new_rows = [[r[i] for i in order] + ['said "%d",\nthen left' % k]
                for k, r in enumerate(second)]
    write_csv(os.path.join(d, "b.csv"), new_header, new_rows, sep, line_end)
    cls = header[-1]
    keep = [i for i, h in enumerate(new_header) if h != cls]
    write_csv(os.path.join(d, "nb.csv"), [new_header[i] for i in keep],
              [[r[i] for i in keep] for r in new_rows], sep, line_end)

    run(["import", "a.csv", "--out", "a", "--class", cls], d)
    enc = json.load(open(os.path.join(d, "a", "import.json")))
    files = ["a/" + c["file"] for c in enc["classes"]]
    run(["learn", "1", "a/schema", "a/classes", "a/tree"] + files, d)
    _, err = run(["predict", "a", "a/tree", "b.csv", "--eval", "-o", "p.csv"], d)
    summary = "".join(l for l in io.StringIO(err)
                      if not l.startswith("note:") and not l.startswith("warning:"))

    run(["import", "--like", "a", "b.csv", "--out", "l"], d)
    out, _ = run(["eval", "a/schema", "a/classes", "a/tree"] +
                 ["l/" + c["file"] for c in enc["classes"]], d)
    if out != summary:
        failures.append("%s: predict --eval says\n%s\nsprig eval over the --like tables\n%s" %
                        (name, summary, out))

    run(["import", "--like", "a", "nb.csv", "--out", "n"], d)
    report, _ = run(["class", "a/schema", "a/classes", "a/tree", "n/all.tab"], d)
    lines = report.splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("=")) + 1
    original = {c["name"]: c["original"] for c in enc["classes"]}
    by_class = [original[l.split()[-1]] for l in lines[start:] if l.strip()]

    got = read_csv(os.path.join(d, "p.csv"), sep)
    if got[0] != new_header + ["predicted", "certainty"]:
        failures.append("%s: the header is %r" % (name, got[0]))
    if [r[:-2] for r in got[1:]] != new_rows:
        failures.append("%s: the input's columns changed" % name)
    predicted = [r[-2] for r in got[1:]]
    if predicted != by_class:
        failures.append("%s: predict and import --like + class differ:\n%r\n%r" %
                        (name, predicted, by_class))
    for r in got[1:]:
        c = float(r[-1])
        if not 0 <= c <= 1:
            failures.append("%s: certainty %s" % (name, r[-1]))
            break


def made_up(n, seed):
    g = random.Random(seed)
    colours = ["red", "dark blue", "green, light", 'so-called "grey"', "  padded  ", ""]
    rows = []
    for _ in range(n):
        x = round(g.uniform(-50, 50), g.choice([0, 1, 2]))
        y = g.randint(0, 9)
        colour = g.choice(colours)
        note = g.choice(["a b", "plain", "?", "NA", "x;y"])
        kind = "high one" if x + 4 * y > 15 else "low"
        if g.random() < 0.1:
            kind = "middle"
        rows.append([str(x) if g.random() > 0.05 else "", str(y), colour, note, kind])
    return ["x value", "y", "colour", "note", "kind"], rows


for k, path in enumerate(sys.argv[3:]):
    with open(path, newline="") as f:
        table = list(csv.reader(f))
    check("%d-%s" % (k, os.path.splitext(os.path.basename(path))[0]), table[0], table[1:])
header, rows = made_up(300, 1)
check("made_up", header, rows)
check("made_up_semicolon_crlf", header, rows, sep=";", line_end="\r\n")

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
