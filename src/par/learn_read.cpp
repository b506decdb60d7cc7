// Table files read into compact rows.
#include "learn_read.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "db_io.h"
#include "par_read.h"
#include "threads.h"

// A table file read side by side. Its chunks' rows go into parts, one per
// slot of the tasks in progress; as each part is done, in file order, its
// rows are given their place among the rows (the next rows, their texts
// numbered as the rows number them, the columns long and wide enough), and
// the copy into that place is left to whichever thread next takes the slot:
// the next task to fill the part, the stitching, or the end of the table.
// So the copies of many parts go side by side instead of one after another
// on the thread that stitches.

namespace {
enum { PLACE_NONE, PLACE_WAITING, PLACE_COPYING };
// Rows left waiting at the end of a table that are copied side by side
// rather than by the thread that stitched: starting threads costs about as
// much as copying this many.
enum { SIDE_BY_SIDE_ROWS = 1 << 17 };
struct placement {
  std::atomic<int> state{PLACE_NONE};
  learn_place where;
};
}  // namespace

// Settles a slot: its waiting copy made by this thread and the part emptied
// for its next rows, or a copy another thread makes waited for.
static void settle(learn_rows *lr, learn_rows &part, placement &pl) {
  int w = PLACE_WAITING;
  if (pl.state.compare_exchange_strong(w, PLACE_COPYING, std::memory_order_acquire)) {
    copy_learn_part(lr, &part, pl.where);
    empty_learn_part(&part);
    pl.state.store(PLACE_NONE, std::memory_order_release);
    pl.state.notify_all();
    return;
  }
  while ((w = pl.state.load(std::memory_order_acquire)) == PLACE_COPYING) pl.state.wait(w, std::memory_order_acquire);
}

// The rows `stream` reads (par_stream_rows, par_stream_range or
// par_stream_files, given the steps) added to the current class of `lr`,
// each file's end ending a class (then `after_end`, when given, is told);
// room made for `likely` more rows; *count (when given) the rows added.
template <class Stream>
static int add_stream(learn_rows *lr, long long likely, Stream stream, long long *count,
                      const std::function<void(int file)> *after_end = nullptr) {
  reserve_learn_rows(lr, lr->added + likely);
  const long long before = lr->added;
  const int slots = par_stream_slots();
  // The parts' memory, freed at the end into the reading threads' heaps,
  // is left there: the learner's steps on the same threads take it again,
  // already faulted in (giving it back cost 1 ms at 1M rows on 15 threads,
  // and as much again in fresh pages after; it is 17 MB at 16M rows).
  std::vector<learn_rows> parts((size_t)slots);
  for (learn_rows &part : parts) begin_learn_part(&part, lr->sch);
  std::vector<placement> places((size_t)slots);
  auto settle_slot = [&](int slot) { settle(lr, parts[(size_t)slot], places[(size_t)slot]); };
  auto drain = [&]() {
    for (int k = 0; k < slots; k++) settle_slot(k);
  };
  int result = stream(
      [&](int slot, const par_row &row) {
        if (__builtin_expect(places[(size_t)slot].state.load(std::memory_order_acquire) != PLACE_NONE, 0))
          settle_slot(slot);
        add_learn_rows(&parts[(size_t)slot], row.nos, row.cells, row.lens, row.words);
      },
      [&](int slot) {
        // A task without rows leaves the slot's last part waiting.
        settle_slot(slot);
        placement &pl = places[(size_t)slot];
        if (place_learn_part(lr, parts[(size_t)slot], &pl.where, drain))
          pl.state.store(PLACE_WAITING, std::memory_order_release);
      },
      [&](int slot) {
        settle_slot(slot);
        empty_learn_part(&parts[(size_t)slot]);
      },
      [&](int f) {
        end_learn_class(lr);
        if (after_end) (*after_end)(f);
      });
  // The parts still waiting, side by side when they are worth starting
  // threads for. On a read error the rows placed before it stay: the run
  // ends there.
  long long waiting = 0;
  for (int k = 0; k < slots; k++)
    if (places[(size_t)k].state.load() != PLACE_NONE) waiting += parts[(size_t)k].added;
  if (waiting >= SIDE_BY_SIDE_ROWS)
    run_tasks(slots, settle_slot);
  else
    drain();
  if (count) *count = lr->added - before;
  return result;
}

typedef std::function<void(int slot, const par_row &)> row_step;
typedef std::function<void(int slot)> slot_step;
typedef std::function<void(int file)> file_step;

int add_table_file(FILE *fp, learn_rows *lr) {
  schema *sch = const_cast<schema *>(lr->sch);
  if (sch->size == 0 || !par_chunkable(fp)) {
    table tab;
    if (!read_table(fp, &tab, sch)) return 0;
    const task_team team = learner_team();
    add_learn_table(lr, &tab, &team);
    return 1;
  }
  return add_stream(
      lr, par_likely_rows(fp, sch->size),
      [&](const row_step &row, const slot_step &done, const slot_step &drop, const file_step &) {
        return par_stream_rows(fp, sch, row, done, drop);
      },
      nullptr);
}

int add_table_range(FILE *fp, int fd, long long end, learn_rows *lr, long long *count) {
  schema *sch = const_cast<schema *>(lr->sch);
  return add_stream(
      lr, par_likely_rows_in(fd, (long long)ftello(fp), end, sch->size),
      [&](const row_step &row, const slot_step &done, const slot_step &drop, const file_step &) {
        return par_stream_range(fp, fd, end, sch, row, done, drop);
      },
      count);
}

int add_table_files(int nos, FILE *const *fps, learn_rows *lr) {
  schema *sch = const_cast<schema *>(lr->sch);
  long long likely = 0;
  for (int f = 0; f < nos; f++) likely += std::max(0LL, par_likely_rows(fps[f], sch->size));
  return add_stream(
      lr, likely,
      [&](const row_step &row, const slot_step &done, const slot_step &drop, const file_step &ended) {
        return par_stream_files(nos, fps, nullptr, nullptr, sch, row, done, drop, ended);
      },
      nullptr);
}

int add_table_ranges(int nos, FILE *const *fps, const int *fds, const long long *ends, learn_rows *lr,
                     const std::function<void(int file)> &ended) {
  schema *sch = const_cast<schema *>(lr->sch);
  long long likely = 0;
  for (int f = 0; f < nos; f++)
    likely += std::max(0LL, par_likely_rows_in(fds[f], (long long)ftello(fps[f]), ends[f], sch->size));
  return add_stream(
      lr, likely,
      [&](const row_step &row, const slot_step &done, const slot_step &drop, const file_step &end) {
        return par_stream_files(nos, fps, fds, ends, sch, row, done, drop, end);
      },
      nullptr, &ended);
}
