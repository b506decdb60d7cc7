#!/usr/bin/env python3
"""sprig export, run: the SQL by sqlite3, the Python by this interpreter, the
C compiled by the build's compiler, and the JSON read back and walked. Over
the rows of the bundled CSVs and of generated data (missing values, strings
with quotes and long UTF-8 texts, pair tests of columns of different scales,
numbers with more digits than the scale keeps, exponents, values beyond the
window, numbers written with a decimal comma and thousands marks), every row
must get the class sprig itself gives it.

usage: export_check.py SPRIG CXX SOURCE_DIR WORK_DIR
Extra data: SPRIG_EXPORT_DATA names a directory whose */train.csv are learned
and whose */test.csv are classified.
"""
import csv
import datetime
import decimal
import importlib.util
import json
import os
import random
import re
import shutil
import subprocess
import sys

SPRIG, CXX, SOURCE, WORK = sys.argv[1:5]
MISSING = ("", "?", "NA", "NaN")
TOK_MAX = 100
failures = []
checked = []
c_checked = []  # the export checked as C99 too, once


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, **kw)
    if r.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(args), r.stderr.decode(errors="replace")))
    return r.stdout


def read_csv(path):
    with open(path, newline="", encoding="utf-8", errors="surrogateescape") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def write_csv(path, header, rows):
    with open(path, "w", newline="", encoding="utf-8", errors="surrogateescape") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header)
        w.writerows(rows)


# ---------------------------------------------------------------------------
# The import's rule, written again here with Python's exact decimals, for the
# walk of the JSON document.

NUMBER = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]{1,4})?\Z")
EXACT = decimal.Context(prec=5000, Emax=10**6, Emin=-10**6)


def stored_number(text, scale):
    if text is None or text.strip(" \t") in MISSING:
        return -32768
    t = text.strip(" \t")
    if not NUMBER.match(t):
        raise ValueError(text)
    d = EXACT.scaleb(EXACT.abs(decimal.Decimal(t)), scale)
    if EXACT.compare(d, decimal.Decimal("32766.5")) >= 0:
        v = 32767
    else:
        v = int(d.quantize(decimal.Decimal(1), rounding=decimal.ROUND_HALF_UP, context=EXACT))
    return -v if t.startswith("-") else v


def unmarked(text, decimal_mark, thousands):
    """A number's text written with the import's marks as the text of the
    same number without them, or None where the import takes it for no
    number: the mantissa's digits before the decimal mark in whole groups of
    three after the first of one to three, digits alone after it."""
    t = text.strip(" \t")
    sign = t[:1] if t[:1] in ("+", "-") else ""
    t = t[len(sign):]
    cut = min([i for i in (t.find("e"), t.find("E")) if i >= 0], default=len(t))
    mantissa, exponent = t[:cut], t[cut:]
    whole, point, frac = mantissa.partition(decimal_mark)
    if frac and not (frac.isdigit() and frac.isascii()):
        return None
    if thousands and thousands in whole:
        groups = whole.split(thousands)
        if not 1 <= len(groups[0]) <= 3 or any(len(g) != 3 for g in groups[1:]):
            return None
        whole = "".join(groups)
    if whole and not (whole.isdigit() and whole.isascii()):
        return None
    return sign + whole + ("." if point else "") + frac + exponent


def stored_text(text):
    if text is None or text.strip(" \t") in MISSING:
        return "?"
    raw = text.encode("utf-8", "surrogateescape")
    if len(raw) <= TOK_MAX:
        return text
    n = TOK_MAX
    while n > 0 and raw[n] & 0xC0 == 0x80:
        n -= 1
    return raw[:n].decode("utf-8", "surrogateescape")


def walk_json(doc, row):
    """The class the JSON document gives a row (a dict of CSV texts)."""
    cols = {c["name"]: c for c in doc["columns"]}

    def stored(name):
        c = cols[name]
        if c.get("date") and row[name].strip(" \t") not in MISSING:
            days = (datetime.date.fromisoformat(row[name].strip(" \t")) - datetime.date(1970, 1, 1)).days
            return stored_number(str(days), c["scale"])
        if c["type"] == "number":
            text = row[name]
            if "decimal" in doc or "thousands" in doc:
                if text.strip(" \t") not in MISSING:
                    text = unmarked(text, doc.get("decimal", "."), doc.get("thousands"))
                if text is None:
                    raise ValueError(row[name])
            return stored_number(text, c["scale"])
        return stored_text(row[name])

    node = doc["tree"]
    while node is not None and "class" not in node:
        left = stored(node["column"])
        right = stored(node["column2"]) if "column2" in node else node.get("stored", node.get("value"))
        op = node["op"]
        if op == "in":
            holds = True
        elif op == "=":
            holds = left == right
        elif op == "<=":
            holds = left <= right
        else:
            holds = left < right
        node = node["yes" if holds else "no"]
    return None if node is None else node["class"]


# ---------------------------------------------------------------------------
# The reference: sprig predict.

def reference_classes(project, tree, header, rows):
    new_csv = os.path.join(WORK, "reference.csv")
    write_csv(new_csv, header, rows)
    out = os.path.join(WORK, "predicted.csv")
    run([SPRIG, "predict", project, tree, new_csv, "-o", out])
    h, got = read_csv(out)
    i = h.index("predicted")
    return [r[i] for r in got]


# ---------------------------------------------------------------------------
# The exports, run.

def sql_classes(expr_file, csv_path, n, setup=None):
    """The classes of the SQL over the rows of `csv_path` imported as TEXT,
    or over the table t that the statements `setup` make."""
    expr = open(expr_file, encoding="utf-8", errors="surrogateescape").read()
    script = (setup or ".import --csv %s t\n" % csv_path) + \
        ".mode json\nSELECT rowid AS r, %s AS c FROM t ORDER BY rowid;\n" % expr
    out = subprocess.run(["sqlite3", ":memory:"], input=script.encode("utf-8", "surrogateescape"),
                         capture_output=True)
    if out.returncode != 0 or out.stderr:
        sys.exit("sqlite3 failed on %s: %s" % (expr_file, out.stderr.decode(errors="replace")))
    text = out.stdout.decode("utf-8", "surrogateescape").strip()
    got = json.loads(text) if text else []
    if len(got) != n:
        sys.exit("sqlite3 gave %d rows of %d" % (len(got), n))
    return [g["c"] for g in got]


def python_classes(py_file, header, rows):
    spec = importlib.util.spec_from_file_location("exported_%d" % random.randrange(10**9), py_file)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    out = []
    for r in rows:
        out.append(mod.predict(dict(zip(header, r))))
    return out


DRIVER = r"""
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
const char *sprig_predict(const char *const *row);
/* Standard input: one row a line, each field in hex or "-" for a null
   pointer, one blank after each. Standard output: each class in hex, or
   "-" for a null pointer, one a line. */
int main(void) {
  static char line[1 << 20];
  static char *fields[NCOLS];
  while (fgets(line, sizeof line, stdin)) {
    char *p = line;
    const char *c;
    int i;
    for (i = 0; i < NCOLS; i++) {
      char *end = strchr(p, ' '), *q;
      *end = 0;
      if (strcmp(p, "-") == 0) {
        fields[i] = 0;
      } else {
        fields[i] = q = (char *)malloc(strlen(p) / 2 + 1);
        for (; p[0] && p[1]; p += 2) {
          char hex[3] = {p[0], p[1], 0};
          *q++ = (char)strtol(hex, 0, 16);
        }
        *q = 0;
      }
      p = end + 1;
    }
    c = sprig_predict((const char *const *)fields);
    if (!c) fputs("-", stdout);
    for (; c && *c; c++) printf("%02x", (unsigned char)*c);
    putchar('\n');
    for (i = 0; i < NCOLS; i++) free(fields[i]);
  }
  return 0;
}
"""


def c_classes(c_file, enc, header, rows):
    index = {name: i for i, name in enumerate(header)}
    cols = [index[c["original"]] for c in enc["columns"]]
    driver = os.path.join(WORK, "driver.c")
    with open(driver, "w") as f:
        f.write("#define NCOLS %d\n" % len(cols) + DRIVER)
    exe = os.path.join(WORK, "driver")
    # The export alone must compile without a warning; the driver with it.
    r = subprocess.run([CXX, "-x", "c++", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", c_file],
                       capture_output=True)
    if r.returncode != 0:
        sys.exit("%s -Wall -Wextra: %s" % (CXX, r.stderr.decode(errors="replace")))
    cc = shutil.which("cc")
    if cc and not c_checked:
        c_checked.append(c_file)
        r = subprocess.run([cc, "-x", "c", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror",
                            "-fsyntax-only", c_file], capture_output=True)
        if r.returncode != 0:
            sys.exit("cc -std=c99 -Wall -Wextra: %s" % r.stderr.decode(errors="replace"))
    run([CXX, "-x", "c++", "-O0", "-o", exe, c_file, driver])
    # An empty field as a null pointer, the other missing ones as text.
    text = "".join("".join("- " if r[i] == "" else r[i].encode("utf-8", "surrogateescape").hex() + " "
                           for i in cols) + "\n" for r in rows)
    out = run([exe], input=text.encode()).decode().splitlines()
    return [None if line == "-" else bytes.fromhex(line).decode("utf-8", "surrogateescape")
            for line in out]


def check(label, project, tree, header, rows, want=None):
    """Every export of `tree` gives each row the reference class: sprig
    predict's, or `want`."""
    if want is None:
        want = reference_classes(project, tree, header, rows)
    checked.append("%s (%d rows)" % (label, len(rows)))
    if len(want) != len(rows):
        sys.exit("%s: the reference gave %d classes for %d rows" % (label, len(want), len(rows)))
    enc = json.load(open(os.path.join(project, "import.json")))
    csv_path = os.path.join(WORK, "rows.csv")
    write_csv(csv_path, header, rows)
    out = {}
    for form in ("json", "sql", "python", "c"):
        path = os.path.join(WORK, "tree." + {"python": "py"}.get(form, form))
        run([SPRIG, "export", "--" + form, project, tree, "-o", path])
        out[form] = path
    doc = json.load(open(out["json"], encoding="utf-8"))
    got = {
        "json": [walk_json(doc, dict(zip(header, r))) for r in rows],
        "sql": sql_classes(out["sql"], csv_path, len(rows)),
        "python": python_classes(out["python"], header, rows),
        "c": c_classes(out["c"], enc, header, rows),
    }
    for form, classes in got.items():
        for i, (w, g) in enumerate(zip(want, classes)):
            if w != g:
                failures.append("%s, --%s, row %d %r: %r, sprig gives %r" % (label, form, i + 1, rows[i], g, w))
                break
    return doc


def check_no_number(project, tree, header, row, bad=("1.2.3",)):
    """Rows whose number columns hold no number (each text of `bad` in all of
    them): predict refuses each, the Python raises ValueError, the C gives a
    null pointer, the SQL NULL."""
    enc = json.load(open(os.path.join(project, "import.json")))
    rows = []
    for text in bad:
        r = list(row)
        for c in enc["columns"]:
            if c["type"] == "number":
                r[header.index(c["original"])] = text
        rows.append(r)
    csv_path = os.path.join(WORK, "bad.csv")
    for text, r in zip(bad, rows):
        write_csv(csv_path, header, [r])
        if subprocess.run([SPRIG, "predict", project, tree, csv_path], capture_output=True).returncode != 1:
            failures.append("sprig predict took %r for a number" % text)
    write_csv(csv_path, header, rows)
    paths = {}
    for form, ext in (("sql", "sql"), ("python", "py"), ("c", "c")):
        paths[form] = os.path.join(WORK, "bad." + ext)
        run([SPRIG, "export", "--" + form, project, tree, "-o", paths[form]])
    for text, g in zip(bad, sql_classes(paths["sql"], csv_path, len(rows))):
        if g is not None:
            failures.append("--sql took %r for a number" % text)
    for text, r in zip(bad, rows):
        try:
            python_classes(paths["python"], header, [r])
            failures.append("--python took %r for a number" % text)
        except ValueError:
            pass
    for text, g in zip(bad, c_classes(paths["c"], enc, header, rows)):
        if g is not None:
            failures.append("--c took %r for a number" % text)


def check_dates():
    """Date columns (days from 1970-01-01, one of scale -1) in the forms
    against Python's own calendar, on a project made by hand."""
    project = os.path.join(WORK, "dates")
    os.makedirs(project, exist_ok=True)
    files = {
        "schema": "2\nday number 6\nlate number 6\n",
        "classes": "c string 3 { a, b }\n",
        "import.json": json.dumps({
            "columns": [{"name": "day", "original": "Day", "type": "number", "scale": 0, "width": 6, "date": True},
                        {"name": "late", "original": "late day", "type": "number", "scale": -1, "width": 6,
                         "date": True}],
            "classes": [{"name": "a", "original": "A"}, {"name": "b", "original": "B"}],
            "class": {"name": "c", "original": "C"}}),
        "tree": "IF day < 18628\n IF late <= 5000\n  CLASSIFIED a\n  CLASSIFIED b\n"
                " IF day < late\n  CLASSIFIED b\n  CLASSIFIED a\n",
    }
    for name, text in files.items():
        open(os.path.join(project, name), "w").write(text)
    rng = random.Random(3)
    start = datetime.date(1900, 1, 1).toordinal()
    dates = [datetime.date.fromordinal(start + rng.randrange(0, 120000)).isoformat() for _ in range(400)]
    dates += ["2020-12-31", "2021-01-01", "2024-02-29", "2000-02-29", "0001-01-01", " 2106-11-27 ",
              "2106-11-28", "2106-12-01", "9999-12-31", "", "NA", "?"]
    header = ["Day", "late day", "C"]
    edges = dates[400:]
    rows = [[rng.choice(dates), rng.choice(dates), "A"] for _ in range(600)]
    rows += [[d, e, "A"] for d in edges for e in edges]
    doc = json.loads(run([SPRIG, "export", "--json", project, os.path.join(project, "tree")]))
    want = [walk_json(doc, dict(zip(header, r))) for r in rows]
    check("dates", project, os.path.join(project, "tree"), header, rows, want)
    for bad in ("2021-02-29", "1900-02-29", "2021-13-01", "2021-1-01", "20210101"):
        enc = json.load(open(os.path.join(project, "import.json")))
        paths = {}
        for form, ext in (("sql", "sql"), ("python", "py"), ("c", "c")):
            paths[form] = os.path.join(WORK, "bad." + ext)
            run([SPRIG, "export", "--" + form, project, os.path.join(project, "tree"), "-o", paths[form]])
        csv_path = os.path.join(WORK, "bad.csv")
        write_csv(csv_path, header, [[bad, "2020-01-01", "A"]])
        try:
            python_classes(paths["python"], header, [[bad, "2020-01-01", "A"]])
            failures.append("--python took %s for a date" % bad)
        except ValueError:
            pass
        if sql_classes(paths["sql"], csv_path, 1) != [None]:
            failures.append("--sql took %s for a date" % bad)
        if c_classes(paths["c"], enc, header, [[bad, "2020-01-01", "A"]]) != [None]:
            failures.append("--c took %s for a date" % bad)


def learn(project, tree, options=()):
    tabs = sorted(f for f in os.listdir(project) if f.endswith(".tab"))
    run([SPRIG, "learn", *options, "1", os.path.join(project, "schema"),
         os.path.join(project, "classes"), tree, *[os.path.join(project, t) for t in tabs]])


def import_csv(csv_path, project):
    if os.path.exists(project):
        shutil.rmtree(project)
    run([SPRIG, "import", csv_path, "--out", project])


# ---------------------------------------------------------------------------
# Generated data.

def generated(rng, n, extreme):
    # Long texts whose cut at the token limit falls inside characters of two,
    # three and four bytes.
    cut = ["x" * 99 + "\u00e9z", "v" * 99 + "\u00f3x", "y" * 98 + "\u20ac" + "tail",
           "y" * 98 + "\u20ac" + "other", "w" * 97 + "\U0001f600end", "z" * 120,
           "z" * 100 + "different end"]
    names = ['plain', 'with "quotes"', "it's", 'a,b', "caf\u00e9", "\u00fcber \u00e9t\u00e9",
             '""', "?x", "NA?"] + cut
    header = ["width (mm)", "Height", "score", "count", "tiny", "name", "other name", "kind"]
    rows = []
    for _ in range(n):
        w = rng.uniform(0, 500)
        h = rng.uniform(0, 50)
        s = rng.uniform(-3000, 3000)
        c = rng.randrange(0, 10**7)
        t = rng.uniform(0.00001, 0.003)
        a, b = rng.choice(names), rng.choice(names[:6] + cut[:3])
        if w > h * 10:
            k = "wide" if a != b else 'same "name"'
        elif a in cut[1:5]:
            k = "tall" if a in cut[1:3] else "wide"
        else:
            k = "tall, thin" if s > 0 or c > 5 * 10**6 else "tall"
        if rng.random() < 0.1:
            k = rng.choice(["wide", "tall", "tall, thin", 'same "name"'])
        fields = ["%.1f" % w, "%.2f" % h, "%.4f" % s, str(c), "%.6f" % t, a, b]
        if extreme:
            # More digits than the scales keep, halves, exponents, signs,
            # blanks, values beyond the window.
            pick = rng.random()
            if pick < 0.15:
                fields[0] = "%.2f" % (round(w, 1) + 0.05)
            elif pick < 0.25:
                fields[0] = "%.1f" % (h * 10) + "4999999999999999999999"
            elif pick < 0.35:
                fields[1] = "%.3fe1" % (h / 10)
            elif pick < 0.4:
                fields[0] = rng.choice(["99999", "-1e9", "+123.45", " 12.5 ", "1e-9999", "5e+3"])
            elif pick < 0.5:
                fields[2] = "%.12f" % s
            elif pick < 0.55:
                fields[3] = str(c) + ".5"
            elif pick < 0.65:
                # Both sides of a pair test beyond the window, by either path.
                fields[0] = rng.choice(["1e9", "99999", "3276.65", "3276.7", "-99999"])
                fields[1] = rng.choice(["400", "327.67", "327.665", "1e9", "-400"])
        for i in range(len(fields)):
            if rng.random() < 0.08:
                fields[i] = rng.choice(MISSING)
        rows.append(fields + [k])
    return header, rows


# ---------------------------------------------------------------------------
# Numbers written with a decimal comma and thousands marks.

PLAIN = re.compile(r"([+-]?)([0-9]*)(\.?)([0-9]*)([eE][+-]?[0-9]+)?\Z")

# The marks of each import, the texts the import takes for no number, and
# numbers of odd shape it takes (made into the marks' form).
MARKS = [
    (",", None, ["1.5", "1.234", "1,2,3", "1,5.3", "1,5e3,0"]),
    (",", ".", ["1.23", "1234.567", ".123", "1.234.5", "1,5.3", "1..234", "1.234,5.6", "1,2,3"]),
    (".", ",", ["1,23", "12,34.5", ",123", "1.5,3", "1,2345", "1,,234", "1.2.3"]),
    (",", " ", ["1 23", "1  234", "1 2345,5", "1,5 3", "1.5", "1\t234"]),
]
ODD = ["1234567.891", "-0.05", "12.3456789", "99999", "-99999", "1000000", "+1234.5", " 1234.5 ",
       ".5", "1.", "-.05", "1.5e3", "4.95", "-4.95", "327.665", "0.0000", "-0", "12345678901234567890.5"]


def marked(text, decimal_mark, thousands, rng):
    """The plain number `text` as the marks write it: its digits before the
    point mostly grouped by threes, the point made the decimal mark; other
    texts as they are."""
    t = text.strip(" \t")
    m = PLAIN.match(t)
    if not m or not (m.group(2) or m.group(4)):
        return text
    sign, whole, point, frac, exponent = m.group(1), m.group(2), m.group(3), m.group(4), m.group(5) or ""
    if thousands and len(whole) > 3 and rng.random() < 0.8:
        head = len(whole) % 3 or 3
        whole = thousands.join([whole[:head]] + [whole[i:i + 3] for i in range(head, len(whole), 3)])
    lead, trail = text[:len(text) - len(text.lstrip(" \t"))], text[len(text.rstrip(" \t")):]
    return lead + sign + whole + (decimal_mark if point else "") + frac + exponent + trail


def plain_value(text):
    """A plain number text as Python and SQLite hold the same number: an int,
    a float where its repr (and SQLite's 15 digits) give back its digits, None
    for a missing value; else None and False."""
    t = text.strip(" \t")
    if t in MISSING:
        return None, True
    if re.fullmatch(r"[+-]?[0-9]{1,18}", t):
        return int(t), True
    if not PLAIN.match(t):
        return None, False
    d = decimal.Decimal(t)
    f = float(t)
    if f != f or f in (float("inf"), float("-inf")) or decimal.Decimal(repr(f)) != d or \
            len(d.as_tuple().digits) > 15:
        return None, False
    return f, True


def check_plain_numbers(label, project, tree, header, plain_rows, marked_rows, want):
    """The Python given ints and floats and the SQL given INTEGER and REAL
    values read them as plain numbers, beside texts with the marks."""
    enc = json.load(open(os.path.join(project, "import.json")))
    nums = [header.index(c["original"]) for c in enc["columns"] if c["type"] == "number" and not c.get("date")]
    rows = []
    for p, m in zip(plain_rows, marked_rows):
        r = list(m)
        for i in nums:
            v, exact = plain_value(p[i])
            if exact:
                r[i] = v
        rows.append(r)

    def literal(v):
        if v is None:
            return "NULL"
        if isinstance(v, (int, float)):
            return repr(v)
        return "'" + v.replace("'", "''") + "'"

    setup = "CREATE TABLE t(%s);\n" % ", ".join('"%s"' % h.replace('"', '""') for h in header)
    setup += "".join("INSERT INTO t VALUES (%s);\n" % ", ".join(literal(v) for v in r) for r in rows)
    paths = {}
    for form, ext in (("sql", "sql"), ("python", "py")):
        paths[form] = os.path.join(WORK, "plain." + ext)
        run([SPRIG, "export", "--" + form, project, tree, "-o", paths[form]])
    got = {"sql": sql_classes(paths["sql"], None, len(rows), setup),
           "python": python_classes(paths["python"], header, rows)}
    numbers = sum(1 for r in rows for i in nums if isinstance(r[i], (int, float)))
    checked.append("%s with %d plain numbers" % (label, numbers))
    for form, classes in got.items():
        for i, (w, g) in enumerate(zip(want, classes)):
            if w != g:
                failures.append("%s, --%s over plain numbers, row %d %r: %r, sprig gives %r" % (
                    label, form, i + 1, rows[i], g, w))
                break


def check_marks(header, train, new):
    """Imports of the generated data written with each kind of marks: every
    form reads the texts as the import did, and plain numbers as numbers."""
    rng = random.Random(11)
    nums = range(5)  # the generated data's number columns
    template = new[0]
    odd = [[o if i == 0 else f for i, f in enumerate(template)] for o in ODD]
    odd += [[f if i != 2 else o for i, f in enumerate(template)] for o in ODD]
    for decimal_mark, thousands, bad in MARKS:
        def write(rows):
            return [[marked(f, decimal_mark, thousands, rng) if i in nums else f for i, f in enumerate(r)]
                    for r in rows]
        label = "--decimal %s%s" % (decimal_mark, " --thousands %r" % thousands if thousands else "")
        path = os.path.join(WORK, "marks.csv")
        write_csv(path, header, write(train))
        project = os.path.join(WORK, "marks")
        if os.path.exists(project):
            shutil.rmtree(project)
        options = ["--decimal", decimal_mark] + (["--thousands", thousands] if thousands else [])
        run([SPRIG, "import", path, "--out", project] + options)
        tree = os.path.join(project, "tree")
        learn(project, tree, ("--depth", "6", "--tests", "threshold,number-pair,string-equal"))
        plain = train + new + odd
        rows = write(plain)
        want = reference_classes(project, tree, header, rows)
        doc = check(label, project, tree, header, rows, want)
        if doc.get("decimal", ".") != decimal_mark or doc.get("thousands") != thousands:
            failures.append("%s: the JSON names the marks %r, %r" % (label, doc.get("decimal"), doc.get("thousands")))
        check_plain_numbers(label, project, tree, header, plain, rows, want)
        check_no_number(project, tree, header, template, bad)


def main():
    os.makedirs(WORK, exist_ok=True)
    rng = random.Random(7)
    header, train = generated(rng, 500, False)
    _, new = generated(rng, 500, True)
    gen_csv = os.path.join(WORK, "generated.csv")
    write_csv(gen_csv, header, train)
    project = os.path.join(WORK, "generated")
    import_csv(gen_csv, project)
    scales = {c["original"]: c["scale"] for c in json.load(open(os.path.join(project, "import.json")))["columns"]}
    pair_scales = set()
    for i, options in enumerate([("--depth", "6"),
                                 ("--depth", "5", "--tests", "number-pair,string-pair,string-equal"),
                                 ("--depth", "6", "--tests", "threshold,string-equal,number-equal")]):
        tree = os.path.join(project, "tree%d" % i)
        learn(project, tree, options)
        doc = check("generated tree %d" % i, project, tree, header, train + new)
        if i == 0:
            check_no_number(project, tree, header, train[0])
        todo = [doc["tree"]]
        while todo:
            node = todo.pop()
            if node and "class" not in node:
                if node["kind"] == "number pair":
                    pair_scales.add(scales[node["column"]] != scales[node["column2"]])
                todo += [node["yes"], node["no"]]
    if True not in pair_scales:
        failures.append("no tree compares two number columns of different scales")

    check_dates()
    check_marks(header, train, new)

    # The bundled CSVs: two thirds learned, every row classified.
    sets = []
    for name in ("iris.csv", "wine.csv"):
        h, rows = read_csv(os.path.join(SOURCE, "examples", "csv", name))
        sets.append((name, h, rows[: len(rows) * 2 // 3], rows))
    extra = os.environ.get("SPRIG_EXPORT_DATA")
    if extra:
        for d in sorted(os.listdir(extra)):
            tr, te = os.path.join(extra, d, "train.csv"), os.path.join(extra, d, "test.csv")
            if os.path.exists(tr) and os.path.exists(te):
                h, rows = read_csv(tr)
                _, test = read_csv(te)
                sets.append((d, h, rows, test))
    for name, h, learn_rows, rows in sets:
        part = os.path.join(WORK, "part.csv")
        write_csv(part, h, learn_rows)
        project = os.path.join(WORK, "data")
        import_csv(part, project)
        tree = os.path.join(project, "tree")
        learn(project, tree, ("--depth", "4"))
        check(name, project, tree, h, rows)

    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("every export gave every row sprig's class: " + ", ".join(checked))


main()
