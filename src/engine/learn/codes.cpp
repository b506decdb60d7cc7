// The codes of the rows: every row's factors as a few small numbers, made
// once from the compact rows.
#include "learner.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

namespace learning {

// ------------------------------------------------------------ the codes

// What the codes read of a string column: per text number, the attribute's
// state of the text, and its text id when the attribute is compared with
// another one (equal texts, equal ids, whatever the attribute).
static void settle_texts(learner &L) {
  for (str_attr &sa : L.strs) {
    const learn_column &c = L.lr->cols[(size_t)sa.attr];
    sa.state_of.resize(c.texts.size());
    for (size_t i = 0; i < c.texts.size(); i++) {
      auto it = sa.cand.find(std::string_view(c.texts[i], strlen(c.texts[i])));
      sa.state_of[i] = it == sa.cand.end() ? 0 : (uint32_t)it->second;
    }
  }
  // Ids for every attribute that a pair compares, in the codes or apart.
  std::vector<attr_no> compared;
  for (uint64_t key : L.pair_keys) {
    compared.push_back((attr_no)(key >> 32));
    compared.push_back((attr_no)(uint32_t)key);
  }
  std::unordered_map<std::string_view, uint32_t> ids;
  for (attr_no a : compared) {
    const learn_column &c = L.lr->cols[(size_t)a];
    std::vector<uint32_t> &gid = L.text_id_of[(size_t)a];
    if (c.type != ET_str || !gid.empty()) continue;
    gid.resize(c.texts.size());
    for (size_t i = 0; i < c.texts.size(); i++)
      gid[i] = ids.emplace(std::string_view(c.texts[i], strlen(c.texts[i])), (uint32_t)ids.size()).first->second;
  }
}

// Groups the factors into codes: the factors of many states alone, the others
// packed smallest first while the product stays within GROUP_CAP. The pairs'
// counts follow the codes' in a node's counts. The codes take 32 bits a row
// when one of them has more than 2^16 values, else 16.
static void lay_out_codes(learner &L) {
  for (factor &f : L.facs) {
    switch (f.kind) {
      case F_NUM: f.nstates = L.nums[(size_t)f.a].nstates; break;
      case F_STR: f.nstates = (int)L.strs[(size_t)f.a].cand.size() + 1; break;
      case F_NPAIR: f.nstates = 3; break;
      case F_SPAIR:
      case F_GENERIC: f.nstates = 2; break;
    }
  }
  std::vector<int> order((size_t)L.facs.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = (int)i;
  std::stable_sort(order.begin(), order.end(), [&](int x, int y) { return L.facs[(size_t)x].nstates < L.facs[(size_t)y].nstates; });
  for (int fi : order) {
    factor &f = L.facs[(size_t)fi];
    uint64_t ns = (uint64_t)f.nstates;
    if (L.cols.empty() || (uint64_t)L.cols.back().nbins * ns > GROUP_CAP) L.cols.push_back(code_col{});
    code_col &cc = L.cols.back();
    f.col = (int)L.cols.size() - 1;
    f.stride = cc.nbins;
    cc.nbins = (uint32_t)((uint64_t)cc.nbins * ns);
    cc.facs.push_back(fi);
  }
  L.width = (int)L.cols.size();
  size_t at = 0, n_cl = (size_t)L.n_cl, marg = 0;
  for (code_col &cc : L.cols) {
    cc.at = at;
    at += n_cl * cc.nbins;
    if (cc.nbins > 65536) L.wide = true;
    for (int fi : cc.facs) {
      factor &f = L.facs[(size_t)fi];
      f.alone = cc.facs.size() == 1;
      if (!f.alone) f.marg_at = marg, marg += n_cl * (size_t)f.nstates;
    }
  }
  L.pair_at = at;
  L.nos_counts = at + (L.pairs_apart ? L.pair_keys.size() * n_cl * 2 : 0);
  L.marg.assign(marg, 0);
  size_t cum = 0;
  for (const factor &f : L.facs)
    if (f.wants_cum) cum += n_cl * (size_t)f.nstates;
  L.cum.assign(cum, 0);
}

// One block of rows while the codes are made: the values the factors read,
// one dense array per attribute, and for the candidates evaluated row by row
// the rows themselves, rebuilt from the columns.
struct code_block {
  int n = 0;
  std::vector<std::vector<int>> num;       // [number slot][row in block]: the value
  std::vector<std::vector<uint32_t>> sid;  // [string slot][row in block]: the state
  std::vector<std::vector<uint32_t>> gid;  // [string slot][row in block]: the text id
  std::vector<tuple_elem> cells;           // [row in block][attribute], when a factor is F_GENERIC
};

// The block of rows r0 .. r0 + n - 1.
static void fill_block(const learner &L, size_t r0, int n, code_block &blk) {
  blk.n = n;
  for (size_t k = 0; k < L.nums.size(); k++) {
    const learn_column &c = L.lr->cols[(size_t)L.nums[k].attr];
    int *v = blk.num[k].data();
    if (c.wide)
      for (int i = 0; i < n; i++) v[i] = (int32_t)c.v32[r0 + (size_t)i];
    else
      for (int i = 0; i < n; i++) v[i] = (int16_t)c.v16[r0 + (size_t)i];
  }
  for (size_t k = 0; k < L.strs.size(); k++) {
    const str_attr &sa = L.strs[k];
    const learn_column &c = L.lr->cols[(size_t)sa.attr];
    const uint32_t *state = sa.state_of.data();
    const uint32_t *id = L.text_id_of[(size_t)sa.attr].data();
    uint32_t *sid = blk.sid[k].data(), *gid = blk.gid[k].data();
    for (int i = 0; i < n; i++) {
      uint32_t t = learn_text_no(c, r0 + (size_t)i);
      sid[i] = state[t];
      gid[i] = sa.shared ? id[t] : 0;
    }
  }
  if (!L.generic) return;
  const size_t w = (size_t)L.sch->size;
  for (size_t a = 0; a < w; a++) {
    const learn_column &c = L.lr->cols[a];
    for (int i = 0; i < n; i++) {
      tuple_elem &e = blk.cells[(size_t)i * w + a];
      if (c.type == ET_num)
        e.num = learn_num(c, r0 + (size_t)i);
      else if (c.type == ET_str)
        e.str = c.texts[learn_text_no(c, r0 + (size_t)i)];
      else
        e.num = 0;
    }
  }
}

// The state of factor f for the block's rows, times its stride, added to `out`.
// The dense arrays are walked whole, a fixed number of steps, which lets the
// compiler use vector instructions; entries past the block's rows are never
// read back.
static void add_states(const learner &L, const factor &f, code_block &blk, uint32_t *__restrict out) {
  const uint32_t st = f.stride;
  const int n = blk.n;
  switch (f.kind) {
    case F_NUM: {
      const int *__restrict v = blk.num[(size_t)f.a].data();
      const num_attr &na = L.nums[(size_t)f.a];
      const uint32_t above = (uint32_t)f.nstates - 1;
      if (na.dense) {
        const uint16_t *bin = na.bin.data();
        const uint32_t size = (uint32_t)na.bin.size();
        const int lo_v = WIN_LO + na.lo;  // the value of bin[0]
        for (int i = 0; i < BLOCK; i++) {
          int x = v[i];
          uint32_t y = (uint32_t)x - (uint32_t)lo_v;
          uint32_t s = y < size ? bin[y] : x < lo_v ? (x < WIN_LO ? 0 : 1) : (x > WIN_HI ? above : above - 1);
          out[i] += s * st;
        }
      } else {
        for (int i = 0; i < n; i++) {
          int x = v[i];
          uint32_t s = x < WIN_LO ? 0 : x > WIN_HI ? above : (uint32_t)bin_of(na, x - WIN_LO);
          out[i] += s * st;
        }
      }
      break;
    }
    case F_STR: {
      const uint32_t *__restrict id = blk.sid[(size_t)f.a].data();
      for (int i = 0; i < BLOCK; i++) out[i] += id[i] * st;
      break;
    }
    case F_NPAIR: {
      const int *__restrict x = blk.num[(size_t)f.a].data();
      const int *__restrict y = blk.num[(size_t)f.b].data();
      for (int i = 0; i < BLOCK; i++) out[i] += (uint32_t)order_state(x[i], y[i]) * st;
      break;
    }
    case F_SPAIR: {
      const uint32_t *__restrict ga = blk.gid[(size_t)f.a].data();
      const uint32_t *__restrict gb = blk.gid[(size_t)f.b].data();
      for (int i = 0; i < BLOCK; i++) out[i] += ga[i] == gb[i] ? 0 : st;
      break;
    }
    case F_GENERIC: {
      const size_t w = (size_t)L.sch->size;
      for (int i = 0; i < n; i++) out[i] += (uint32_t)(satisfies(f.dec, blk.cells.data() + (size_t)i * w, L.sch) != 0) * st;
      break;
    }
  }
}

// The columns the pairs compare, each attribute once, over all rows: numbers
// as they are, texts as ids (equal texts, equal ids, whatever the attribute).
static void make_pair_columns(learner &L) {
  std::vector<int> col_of((size_t)L.sch->size, -1);
  auto column = [&](attr_no a) {
    int &k = col_of[(size_t)a];
    if (k < 0) {
      k = (int)L.pair_attr.size();
      L.pair_attr.push_back(a);
    }
    return (uint32_t)k;
  };
  L.pair_a.resize(L.pair_keys.size());
  L.pair_b.resize(L.pair_keys.size());
  for (size_t p = 0; p < L.pair_keys.size(); p++) {
    L.pair_a[p] = column((attr_no)(L.pair_keys[p] >> 32));
    L.pair_b[p] = column((attr_no)(uint32_t)L.pair_keys[p]);
  }
  const size_t rows = (size_t)L.nos_rows, n_col = L.pair_attr.size();
  L.pair_vals.resize(n_col * rows);
  team_run(L.tm, (int)n_col, [&](int k) {
    const learn_column &c = L.lr->cols[(size_t)L.pair_attr[(size_t)k]];
    int32_t *out = L.pair_vals.data() + (size_t)k * rows;
    if (c.type == ET_num) {
      for (size_t r = 0; r < rows; r++) out[r] = learn_num(c, r);
    } else {
      const uint32_t *id = L.text_id_of[(size_t)L.pair_attr[(size_t)k]].data();
      for (size_t r = 0; r < rows; r++) out[r] = (int32_t)id[learn_text_no(c, r)];
    }
  });
}

// The pairs of the candidates, each once: factors of the codes when they are
// few, else counted apart.
static void settle_pairs(learner &L) {
  std::sort(L.pair_keys.begin(), L.pair_keys.end());
  L.pair_keys.erase(std::unique(L.pair_keys.begin(), L.pair_keys.end()), L.pair_keys.end());
  L.pair_keys.shrink_to_fit();
  L.pairs_apart = L.pair_keys.size() > PAIRS_IN_CODES;
  if (L.pairs_apart) return;
  for (uint64_t key : L.pair_keys) {
    attr_no a = (attr_no)(key >> 32), b = (attr_no)(uint32_t)key;
    int f;
    if (is_attr_num(a, L.sch)) {
      f = new_factor(L, F_NPAIR, num_slot(L, a));
      L.facs[(size_t)f].b = num_slot(L, b);
    } else {
      int sa = str_slot(L, a), sb = str_slot(L, b);
      L.strs[(size_t)sa].shared = L.strs[(size_t)sb].shared = true;
      f = new_factor(L, F_SPAIR, sa);
      L.facs[(size_t)f].b = sb;
    }
    L.pair_fac.push_back(f);
  }
}

// Everything the codes need, from the plans: the bins, the pairs, the texts'
// states and the layout of the codes.
void plan_codes(learner &L) {
  make_bins(L);
  settle_pairs(L);
  settle_texts(L);
  if (L.pairs_apart) make_pair_columns(L);
  lay_out_codes(L);
}

// Writes every row's codes, the blocks of rows shared out among the team.
// With `root` (every row), its counts may go to *out as count_rows would
// count them, each block counted as soon as its codes are written, while
// they are in cache: when counting the rows would keep the whole team busy.
// Returns whether they did. `codes` are sized for every row's record here:
// with the columns spent under a limit on the address space, a round of
// tasks at a time, so that the room the columns give back makes room for
// the codes (the columns and the codes of every row would not both fit
// where the codes alone do).
template <class Code>
bool make_codes(learner &L, entries<Code> &codes, const node_rows *root, node_counts *out) {
  const size_t w = (size_t)L.width, rw = (size_t)L.rec_w, rows = (size_t)L.nos_rows;
  const int nos_blocks = (int)((rows + BLOCK - 1) / BLOCK);
  // Columns spent as their codes are made give back their pages a task at a
  // time: tasks small enough that the codes and the columns left of them
  // never hold much more than the codes alone.
  const int nos_tasks = std::min(nos_blocks, std::max(4 * team_size(L.tm), L.spent ? nos_blocks / SPENT_BLOCKS : 0));
  const bool counting = root && nos_count_tasks(L, root->tot) >= std::min(team_size(L.tm), nos_blocks);
  step_counts sc = begin_counts(L, counting ? out : nullptr, std::min(nos_tasks, team_size(L.tm)));
  // Each thread's scratch, made when it takes its first task.
  std::vector<code_block> blks((size_t)team_size(L.tm));
  std::vector<std::vector<uint32_t>> bufs((size_t)team_size(L.tm));
  const size_t all = std::max((size_t)1, rw * rows);
  const int nos_rounds = L.spent && entries_limited() ? std::min(nos_tasks, (int)CODE_ROUNDS) : 1;
  Code *rec = nullptr;
  int t0 = 0;
  auto task_step = [&](int t, int slot) {
    const int task = t0 + t;
    const int b0 = task_first(nos_blocks, nos_tasks, task), b1 = task_first(nos_blocks, nos_tasks, task + 1);
    int *counts = root ? slot_counts(L, sc, slot, *root, (int)std::min(rows, (size_t)b0 * BLOCK),
                                     (int)std::min(rows, (size_t)b1 * BLOCK))
                       : nullptr;
    std::vector<uint32_t> &buf = bufs[(size_t)slot];
    code_block &blk = blks[(size_t)slot];
    if (buf.empty()) {
      buf.resize(BLOCK);
      blk.num.assign(L.nums.size(), std::vector<int>(BLOCK));
      blk.sid.assign(L.strs.size(), std::vector<uint32_t>(BLOCK));
      blk.gid.assign(L.strs.size(), std::vector<uint32_t>(BLOCK));
      if (L.generic) blk.cells.resize((size_t)BLOCK * (size_t)L.sch->size);
    }
    for (int b = b0; b < b1; b++) {
      size_t r0 = (size_t)b * BLOCK;
      int n = (int)std::min((size_t)BLOCK, rows - r0);
      fill_block(L, r0, n, blk);
      Code *dst = rec + r0 * rw;
      for (size_t j = 0; j < w; j++) {
        std::fill(buf.begin(), buf.end(), 0u);
        for (int fi : L.cols[j].facs) add_states(L, L.facs[(size_t)fi], blk, buf.data());
        for (int i = 0; i < n; i++) dst[(size_t)i * rw + j] = (Code)buf[(size_t)i];
      }
      if (rw > w)  // the row numbers, for the pairs counted apart
        for (int i = 0; i < n; i++) {
          const int32_t r = (int32_t)(r0 + (size_t)i);
          memcpy(dst + (size_t)i * rw + w, &r, sizeof r);
        }
      if (counts) count_range(L, rec, *root, (int)r0, (int)r0 + n, counts);
    }
    if (drops_spent_rows(L))
      for (learn_column &c : L.spent->cols)
        if (c.type != ET_none)
          drop_learn_rows(c, std::min(rows, (size_t)b0 * BLOCK), std::min(rows, (size_t)b1 * BLOCK));
  };
  for (int k = 0; k < nos_rounds; k++) {
    t0 = task_first(nos_tasks, nos_rounds, k);
    const int t1 = task_first(nos_tasks, nos_rounds, k + 1);
    // The rounds but the last: up to the last row of their last task.
    const size_t need =
        k + 1 == nos_rounds ? all : std::min(rows, (size_t)task_first(nos_blocks, nos_tasks, t1) * BLOCK) * rw;
    if (codes.size() < need) {
      codes.reserve(need);  // no more than that
      codes.resize(need);
      if (nos_rounds == 1)  // the team writes them
        entries_small_pages(codes.data(), codes.size() * sizeof(Code), team_size(L.tm));
    }
    rec = codes.data();
    team_run_slots(L.tm, t1 - t0, task_step);
  }
  if (codes.size() < all) codes.resize(all);
  sum_counts_of(L, sc);
  return counting;
}

template bool make_codes(learner &, entries<uint16_t> &, const node_rows *, node_counts *);
template bool make_codes(learner &, entries<uint32_t> &, const node_rows *, node_counts *);

}  // namespace learning
