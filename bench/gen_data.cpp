// Benchmark data generator: writes a deterministic labelled data set of
// ROWS rows into DIR.
//
//   gen_data [--few] [--learn-only] [--seed N] ROWS DIR
//
// Files written into DIR (which must exist):
//   schema       8 attributes: 4 number, 4 string
//   classes      class schema of the three classes low, mid, high
//   tab0 tab1 tab2
//                one table file per class (the inputs of learn)
//   all.tab      every row in generation order (the input of class and split)
//   all.csv      the same rows as CSV with a header, the class last and
//                missing values as empty fields (the input of the peer)
//   rule.tree    the hidden rule that labels the rows, as a tree file
//
// With --learn-only, all.tab and all.csv are not written: only what learn
// reads (and rule.tree), for row counts whose every copy would not fit.
//
// The number attributes have about 30,000 (amount), 1,000 (age), 10,000
// (score) and 20,000 (delta) distinct values, all inside -32766..32766, and a
// few missing values.  With --few, amount has 30 distinct values instead,
// drawn from the same random stream so that every other cell and every label
// is the same as without it.  The string attributes have 3, 12, 50 and 7
// distinct words.  Labels follow rule.tree with 8% label noise.
//
// With --wide ATTS the data set is the wide case instead: ATTS number
// attributes w0, w1, ... of values 0 to 999, two classes yes and no (tab0,
// tab1; the class follows w0 < w1 with 8% noise), and only schema, classes,
// tab0 and tab1 are written.
//
// The random stream is splitmix64 with integer arithmetic only, so the files
// are the same on every machine and with every standard library.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct rng {
    uint64_t state;
};

uint64_t next_u64(rng *r)
{
    uint64_t z = (r->state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Uniform in 0..n-1 (n small against 2^64, so the bias is negligible and,
// above all, the same everywhere).
uint32_t below(rng *r, uint32_t n)
{
    return (uint32_t)(next_u64(r) % n);
}

// True with probability per_mille / 1000.
bool chance(rng *r, uint32_t per_mille)
{
    return below(r, 1000) < per_mille;
}

// An output file written through its own large buffer.
struct out_file {
    FILE *fp;
    std::string path;
    char *buf;
    size_t len;
    size_t cap;
};

const size_t OUT_CAP = 1 << 20;

bool open_out(out_file *o, const std::string &path)
{
    o->path = path;
    o->fp = fopen(path.c_str(), "w");
    if (!o->fp) {
        fprintf(stderr, "gen_data: cannot open %s for writing: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    o->cap = OUT_CAP;
    o->buf = (char *)malloc(o->cap);
    o->len = 0;
    return true;
}

void flush_out(out_file *o)
{
    if (o->len && fwrite(o->buf, 1, o->len, o->fp) != o->len) {
        fprintf(stderr, "gen_data: write error on %s\n", o->path.c_str());
        exit(1);
    }
    o->len = 0;
}

bool close_out(out_file *o)
{
    flush_out(o);
    free(o->buf);
    o->buf = nullptr;
    if (fclose(o->fp) != 0) {
        fprintf(stderr, "gen_data: write error on %s\n", o->path.c_str());
        return false;
    }
    return true;
}

// Room for at least n more bytes.
inline void reserve_out(out_file *o, size_t n)
{
    if (o->len + n > o->cap)
        flush_out(o);
}

// A piece longer than the buffer (the schema of a wide data set) is
// written straight to the file after what the buffer holds.
inline void put_bytes(out_file *o, const char *s, size_t n)
{
    if (n > o->cap) {
        flush_out(o);
        if (fwrite(s, 1, n, o->fp) != n) {
            fprintf(stderr, "gen_data: write error on %s\n", o->path.c_str());
            exit(1);
        }
        return;
    }
    reserve_out(o, n);
    memcpy(o->buf + o->len, s, n);
    o->len += n;
}

inline void put_str(out_file *o, const char *s)
{
    put_bytes(o, s, strlen(s));
}

inline void put_char(out_file *o, char c)
{
    reserve_out(o, 1);
    o->buf[o->len++] = c;
}

// Decimal text of v into buf (no terminator); returns its length.
int format_int(char *buf, int32_t v)
{
    char tmp[12];
    int n = 0;
    uint32_t u = v < 0 ? 0u - (uint32_t)v : (uint32_t)v;
    do {
        tmp[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    int len = 0;
    if (v < 0)
        buf[len++] = '-';
    while (n)
        buf[len++] = tmp[--n];
    return len;
}

// A field as the table-file writer lays it out: right-aligned in width,
// then two blanks.
void put_field(out_file *o, const char *s, int n, int width)
{
    reserve_out(o, (size_t)(n + width + 2));
    for (int i = n; i < width; i++)
        o->buf[o->len++] = ' ';
    memcpy(o->buf + o->len, s, (size_t)n);
    o->len += (size_t)n;
    o->buf[o->len++] = ' ';
    o->buf[o->len++] = ' ';
}

const int NUM_WIDTH = 6;
const int STR_WIDTH = 8;
const int32_t MISSING = -32768;

const char *const colours[] = {"red", "green", "blue"};
const char *const regions[] = {"north", "south", "east",   "west",   "centre", "coast",
                               "hills", "lakes", "plains", "forest", "valley", "islands"};
const char *const channels[] = {"web", "phone", "shop", "mail", "agent", "app", "fax"};
const char *const product_heads[] = {"ka", "lo", "mi", "nu", "pe", "ri", "so", "ta", "vu", "ze"};
const char *const product_tails[] = {"bar", "con", "dex", "fin", "mor"};
const int NOS_PRODUCTS = 50;

const char *const class_names[] = {"low", "mid", "high"};
const int NOS_CLASSES = 3;

// Thresholds of the hidden rule (see rule_tree below).
const int32_t AMOUNT_CUT = 3000;
const int32_t DELTA_CUT = 6000;
const int32_t AGE_CUT = 400;

const char *rule_tree =
    "IF amount < 3000\n"
    "    IF colour = \"blue\"\n"
    "        IF delta <= 6000\n"
    "            CLASSIFIED low\n"
    "            CLASSIFIED mid\n"
    "        IF age < 400\n"
    "            CLASSIFIED mid\n"
    "            CLASSIFIED high\n"
    "    IF product = \"kabar\"\n"
    "        CLASSIFIED mid\n"
    "        IF delta <= 6000\n"
    "            CLASSIFIED low\n"
    "            CLASSIFIED mid\n";

// One generated row.  Number cells hold MISSING when missing; string cells
// hold -1 when missing, otherwise an index into their word list.
struct row {
    int32_t amount, age, score, delta;
    int colour, region, product, channel;
    int label;
};

void make_row(rng *r, bool few, row *out)
{
    // Every draw happens whatever its outcome, so that the stream stays
    // aligned between the two variants and between missing and present cells.
    uint32_t a = below(r, 30000);
    bool a_miss = chance(r, 10);
    if (few)
        out->amount = -15000 + (int32_t)(a / 1000) * 1000 + 500;
    else
        out->amount = -15000 + (int32_t)a;
    // With AMOUNT_CUT on a multiple of 1000 both variants fall on the same
    // side of it for every draw.
    if (a_miss)
        out->amount = MISSING;

    uint32_t g1 = below(r, 1000), g2 = below(r, 1000);
    out->age = (int32_t)((g1 + g2) / 2);
    if (chance(r, 20))
        out->age = MISSING;

    uint32_t s = below(r, 2500) + below(r, 2500) + below(r, 2500) + below(r, 2500);
    out->score = (int32_t)s;
    if (chance(r, 5))
        out->score = MISSING;

    out->delta = -10000 + (int32_t)below(r, 20000);
    if (chance(r, 30))
        out->delta = MISSING;

    uint32_t c = below(r, 10);
    out->colour = c < 4 ? 0 : c < 7 ? 1 : 2;
    if (chance(r, 5))
        out->colour = -1;

    out->region = (int)below(r, 12);
    if (chance(r, 5))
        out->region = -1;

    // Skewed towards the first products.
    uint64_t u = below(r, 1000);
    out->product = (int)(u * u * NOS_PRODUCTS / 1000000);
    if (chance(r, 5))
        out->product = -1;

    uint32_t h1 = below(r, 7), h2 = below(r, 7);
    out->channel = (int)(h1 < h2 ? h1 : h2);
    if (chance(r, 5))
        out->channel = -1;

    // The hidden rule, exactly as rule_tree reads: a missing number compares
    // as -32768, a missing string equals no word.
    int label;
    if (out->amount < AMOUNT_CUT) {
        if (out->colour == 2)
            label = out->delta <= DELTA_CUT ? 0 : 1;
        else
            label = out->age < AGE_CUT ? 1 : 2;
    } else {
        if (out->product == 0)
            label = 1;
        else
            label = out->delta <= DELTA_CUT ? 0 : 1;
    }
    bool noisy = chance(r, 80);
    uint32_t other = below(r, NOS_CLASSES);
    out->label = noisy ? (int)other : label;
}

void product_name(int i, char *buf)
{
    snprintf(buf, 16, "%s%s", product_heads[i / 5], product_tails[i % 5]);
}

void put_num_field(out_file *o, int32_t v)
{
    char buf[12];
    if (v == MISSING)
        put_field(o, "?", 1, NUM_WIDTH);
    else
        put_field(o, buf, format_int(buf, v), NUM_WIDTH);
}

void put_str_field(out_file *o, const char *s)
{
    put_field(o, s, (int)strlen(s), STR_WIDTH);
}

void put_table_row(out_file *o, const row *w, const char *const *products)
{
    put_num_field(o, w->amount);
    put_num_field(o, w->age);
    put_num_field(o, w->score);
    put_num_field(o, w->delta);
    put_str_field(o, w->colour < 0 ? "?" : colours[w->colour]);
    put_str_field(o, w->region < 0 ? "?" : regions[w->region]);
    put_str_field(o, w->product < 0 ? "?" : products[w->product]);
    put_str_field(o, w->channel < 0 ? "?" : channels[w->channel]);
    put_char(o, '\n');
}

void put_csv_num(out_file *o, int32_t v)
{
    char buf[12];
    if (v != MISSING)
        put_bytes(o, buf, (size_t)format_int(buf, v));
    put_char(o, ',');
}

void put_csv_str(out_file *o, int idx, const char *const *words)
{
    if (idx >= 0)
        put_str(o, words[idx]);
    put_char(o, ',');
}

void put_csv_row(out_file *o, const row *w, const char *const *products)
{
    put_csv_num(o, w->amount);
    put_csv_num(o, w->age);
    put_csv_num(o, w->score);
    put_csv_num(o, w->delta);
    put_csv_str(o, w->colour, colours);
    put_csv_str(o, w->region, regions);
    put_csv_str(o, w->product, products);
    put_csv_str(o, w->channel, channels);
    put_str(o, class_names[w->label]);
    put_char(o, '\n');
}

bool write_small_file(const std::string &path, const char *text)
{
    out_file o;
    if (!open_out(&o, path))
        return false;
    put_str(&o, text);
    return close_out(&o);
}

// Row count with an optional k or M suffix: 100k, 1M, 4M, 2500.
bool parse_rows(const char *s, long *rows)
{
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno || end == s || v < 0)
        return false;
    if (*end == 'k' || *end == 'K') {
        v *= 1000;
        end++;
    } else if (*end == 'M' || *end == 'm') {
        v *= 1000000;
        end++;
    }
    if (*end || v > 1000000000L)
        return false;
    *rows = v;
    return true;
}

[[noreturn]] void usage_exit()
{
    fprintf(stderr, "usage: gen_data [--few] [--learn-only] [--wide ATTS] [--seed N] ROWS DIR\n"
                    "  ROWS: row count, optionally with suffix k or M (100k, 1M, 4M)\n"
                    "  --few: the column amount gets 30 distinct values instead of 30,000\n"
                    "  --learn-only: only the schema, the classes and the class tables\n"
                    "  --wide ATTS: ATTS number attributes and two classes instead\n");
    exit(1);
}

// The wide case: many number attributes, so that the pair candidates
// (three per two attributes) outnumber everything else.
int write_wide(rng *r, long atts, long rows, const std::string &dir)
{
    std::string schema = std::to_string(atts) + "\n";
    for (long a = 0; a < atts; a++)
        schema += "w" + std::to_string(a) + " number 4\n";
    if (!write_small_file(dir + "/schema", schema.c_str()) ||
        !write_small_file(dir + "/classes", "class string 3 { yes, no }\n"))
        return 1;
    out_file tabs[2];
    for (int c = 0; c < 2; c++)
        if (!open_out(&tabs[c], dir + "/tab" + std::to_string(c)))
            return 1;
    std::vector<int32_t> v((size_t)atts);
    long per_class[2] = {0, 0};
    for (long n = 0; n < rows; n++) {
        for (long a = 0; a < atts; a++)
            v[(size_t)a] = (int32_t)below(r, 1000);
        int c = atts > 1 && v[0] < v[1] ? 0 : 1;
        if (chance(r, 80))
            c = 1 - c;
        per_class[c]++;
        for (long a = 0; a < atts; a++) {
            char buf[12];
            put_field(&tabs[c], buf, format_int(buf, v[(size_t)a]), 4);
        }
        put_str(&tabs[c], "\n");
    }
    bool ok = close_out(&tabs[0]);
    ok = close_out(&tabs[1]) && ok;
    if (!ok)
        return 1;
    printf("%ld rows of %ld number attributes (yes %ld, no %ld)\n", rows, atts, per_class[0], per_class[1]);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool few = false, learn_only = false;
    long wide = 0;
    uint64_t seed = 20240501;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i++) {
        if (!strcmp(argv[i], "--few"))
            few = true;
        else if (!strcmp(argv[i], "--learn-only"))
            learn_only = true;
        else if (!strcmp(argv[i], "--wide") && i + 1 < argc) {
            if (!parse_rows(argv[++i], &wide) || wide < 1)
                usage_exit();
        } else if (!strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = strtoull(argv[++i], nullptr, 10);
        else
            usage_exit();
    }
    if (argc - i != 2)
        usage_exit();
    long rows;
    if (!parse_rows(argv[i], &rows))
        usage_exit();
    std::string dir = argv[i + 1];
    if (wide) {
        rng r = {seed};
        return write_wide(&r, wide, rows, dir);
    }

    char product_buf[NOS_PRODUCTS][16];
    const char *products[NOS_PRODUCTS];
    for (int p = 0; p < NOS_PRODUCTS; p++) {
        product_name(p, product_buf[p]);
        products[p] = product_buf[p];
    }

    const char *schema_text = "8\n"
                              "amount   number  6\n"
                              "age      number  6\n"
                              "score    number  6\n"
                              "delta    number  6\n"
                              "colour   string  8\n"
                              "region   string  8\n"
                              "product  string  8\n"
                              "channel  string  8\n";
    const char *classes_text = "class string 6 { low, mid, high }\n";
    if (!write_small_file(dir + "/schema", schema_text) ||
        !write_small_file(dir + "/classes", classes_text) ||
        !write_small_file(dir + "/rule.tree", rule_tree))
        return 1;

    out_file tabs[NOS_CLASSES], all, csv;
    for (int c = 0; c < NOS_CLASSES; c++)
        if (!open_out(&tabs[c], dir + "/tab" + std::to_string(c)))
            return 1;
    if (!learn_only) {
        if (!open_out(&all, dir + "/all.tab") || !open_out(&csv, dir + "/all.csv"))
            return 1;
        put_str(&csv, "amount,age,score,delta,colour,region,product,channel,class\n");
    }

    rng r = {seed};
    long per_class[NOS_CLASSES] = {0, 0, 0};
    for (long n = 0; n < rows; n++) {
        row w;
        make_row(&r, few, &w);
        per_class[w.label]++;
        put_table_row(&tabs[w.label], &w, products);
        if (learn_only)
            continue;
        put_table_row(&all, &w, products);
        put_csv_row(&csv, &w, products);
    }

    bool ok = true;
    for (int c = 0; c < NOS_CLASSES; c++)
        ok = close_out(&tabs[c]) && ok;
    if (!learn_only) {
        ok = close_out(&all) && ok;
        ok = close_out(&csv) && ok;
    }
    if (!ok)
        return 1;
    printf("%ld rows (low %ld, mid %ld, high %ld)%s\n", rows, per_class[0], per_class[1],
           per_class[2], few ? ", amount with 30 distinct values" : "");
    return 0;
}
