#!/usr/bin/env python3
"""sprig export, run: the SQL by sqlite3, the Python by this interpreter, the
C compiled by the build's compiler, and the JSON read back and walked. Over
the rows of the bundled CSVs and of generated data (missing values, strings
with quotes and long UTF-8 texts, pair tests of columns of different scales,
numbers with more digits than the scale keeps, exponents, values beyond the
window), every row must get the class sprig itself gives it.

usage: export_check.py SPRIG CXX SOURCE_DIR WORK_DIR
Extra data: SPRIG_EXPORT_DATA names a directory whose */train.csv are learned
and whose */test.csv are classified.
"""
import csv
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
# The import's rule, written again here with Python's exact decimals: the
# reference for the JSON walk and, before `sprig predict`, for the engine.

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
        if c["type"] == "number":
            return stored_number(row[name], c["scale"])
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
# The reference: sprig predict when it is there; else the rows encoded by the
# rule above into a table file and classified by `sprig class`.

def has_predict():
    return subprocess.run([SPRIG, "help", "predict"], capture_output=True).returncode == 0


def table_text(s):
    out = '"'
    for b in s.encode("utf-8", "surrogateescape"):
        c = chr(b)
        if c in '"\\':
            out += "\\" + c
        elif 32 <= b < 127:
            out += c
        else:
            out += "\\%03o" % b
    return out + '"'


def reference_classes(project, tree, header, rows):
    enc = json.load(open(os.path.join(project, "import.json")))
    new_csv = os.path.join(WORK, "reference.csv")
    write_csv(new_csv, header, rows)
    if has_predict():
        out = os.path.join(WORK, "predicted.csv")
        run([SPRIG, "predict", project, tree, new_csv, "-o", out])
        h, got = read_csv(out)
        i = h.index("predicted")
        return [r[i] for r in got]
    index = {name: i for i, name in enumerate(header)}
    lines = []
    for r in rows:
        fields = []
        for c in enc["columns"]:
            v = r[index[c["original"]]]
            if c["type"] == "number":
                n = stored_number(v, c["scale"])
                fields.append("?" if n == -32768 else str(n))
            else:
                t = stored_text(v)
                fields.append("?" if t == "?" else table_text(t))
        lines.append("  ".join(fields) + "\n")
    tab = os.path.join(WORK, "reference.tab")
    open(tab, "w", encoding="utf-8", errors="surrogateescape").writelines(lines)
    report = run([SPRIG, "class", os.path.join(project, "schema"), os.path.join(project, "classes"),
                  tree, tab]).decode("utf-8", "surrogateescape").splitlines()[2:]
    original = {c["name"]: c["original"] for c in enc["classes"]}
    return [original[line.split()[-1]] for line in report]


# ---------------------------------------------------------------------------
# The exports, run.

def sql_classes(expr_file, csv_path, n):
    db = os.path.join(WORK, "rows.db")
    if os.path.exists(db):
        os.remove(db)
    expr = open(expr_file, encoding="utf-8", errors="surrogateescape").read()
    script = ".import --csv %s t\n.mode json\nSELECT rowid AS r, %s AS c FROM t ORDER BY rowid;\n" % (
        csv_path, expr)
    out = subprocess.run(["sqlite3", db], input=script.encode("utf-8", "surrogateescape"),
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


def c_literal(s):
    return '"' + "".join("\\%03o" % b for b in s.encode("utf-8", "surrogateescape")) + '"'


def c_classes(c_file, enc, header, rows):
    index = {name: i for i, name in enumerate(header)}
    cols = [index[c["original"]] for c in enc["columns"]]
    driver = os.path.join(WORK, "driver.c")
    with open(driver, "w") as f:
        f.write("#include <stdio.h>\n")
        f.write("const char *sprig_predict(const char *const *row);\n")
        f.write("static const char *const rows[][%d] = {\n" % len(cols))
        for r in rows:
            # An empty field as a null pointer, the other missing ones as text.
            f.write("  {%s},\n" % ", ".join("0" if r[i] == "" else c_literal(r[i]) for i in cols))
        f.write("};\n")
        f.write("int main(void) {\n"
                "  size_t i, n = sizeof rows / sizeof rows[0];\n"
                "  for (i = 0; i < n; i++) {\n"
                "    const char *c = sprig_predict(rows[i]);\n"
                "    if (!c) fputs(\"-\", stdout);\n"
                "    for (; c && *c; c++) printf(\"%02x\", (unsigned char)*c);\n"
                "    putchar('\\n');\n"
                "  }\n"
                "  return 0;\n"
                "}\n")
    exe = os.path.join(WORK, "driver")
    # The export alone must compile without a warning; the driver with it.
    r = subprocess.run([CXX, "-x", "c++", "-Wall", "-Wextra", "-Werror", "-fsyntax-only", c_file],
                       capture_output=True)
    if r.returncode != 0:
        sys.exit("%s -Wall -Wextra: %s" % (CXX, r.stderr.decode(errors="replace")))
    cc = shutil.which("cc")
    if cc:
        r = subprocess.run([cc, "-x", "c", "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror",
                            "-fsyntax-only", c_file], capture_output=True)
        if r.returncode != 0:
            sys.exit("cc -std=c99 -Wall -Wextra: %s" % r.stderr.decode(errors="replace"))
    run([CXX, "-x", "c++", "-O1", "-o", exe, c_file, driver])
    out = run([exe]).decode().splitlines()
    return [None if line == "-" else bytes.fromhex(line).decode("utf-8", "surrogateescape")
            for line in out]


def check(label, project, tree, header, rows):
    """Every export of `tree` gives each row the reference class."""
    want = reference_classes(project, tree, header, rows)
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
    names = ['plain', 'with "quotes"', "it's", 'a,b', "caf\u00e9", "\u00fcber \u00e9t\u00e9",
             "x" * 99 + "\u00e9z", "y" * 98 + "\u20ac" + "tail", "y" * 98 + "\u20ac" + "other",
             "z" * 120, "z" * 100 + "different end", '""', "?x", "NA?"]
    header = ["width (mm)", "Height", "score", "count", "tiny", "name", "other name", "kind"]
    rows = []
    for _ in range(n):
        w = rng.uniform(0, 500)
        h = rng.uniform(0, 50)
        s = rng.uniform(-3000, 3000)
        c = rng.randrange(0, 10**7)
        t = rng.uniform(0.00001, 0.003)
        a, b = rng.choice(names), rng.choice(names[:6])
        if w > h * 10:
            k = "wide" if a != b else 'same "name"'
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
        for i in range(len(fields)):
            if rng.random() < 0.08:
                fields[i] = rng.choice(MISSING)
        rows.append(fields + [k])
    return header, rows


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
        todo = [doc["tree"]]
        while todo:
            node = todo.pop()
            if node and "class" not in node:
                if node["kind"] == "number pair":
                    pair_scales.add(scales[node["column"]] != scales[node["column2"]])
                todo += [node["yes"], node["no"]]
    if True not in pair_scales:
        failures.append("no tree compares two number columns of different scales")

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
    print("every export gave every row sprig's class (%s)" %
          ("sprig predict" if has_predict() else "encoded rows and sprig class"))


main()
