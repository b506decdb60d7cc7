// A network link's delay for the cluster benchmark (bench/run_cluster.sh):
// the middle of a dpipe between two virtual switches,
//
//   dpipe vde_plug SWITCH_A = link_delay MS = vde_plug SWITCH_B
//
// passes every Ethernet frame on, both ways, MS milliseconds (a fraction:
// 0.2) after it came in, in order. vde_plug hands frames over its standard
// streams each after a length of two bytes (high byte first); dpipe gives
// this program the first plug on its standard input and output and the
// second on the descriptors named by ALTERNATE_STDIN and ALTERNATE_STDOUT.
// (wirefilter -d keeps its delays in whole milliseconds: a fraction of one
// adds nothing.)
//
// One thread: it waits on both inputs with a timeout of nanoseconds for the
// next frame due, under a timer slack of a microsecond. A side that stops
// reading holds its frames here; past HELD_MAX bytes held for a side, its
// input is no longer read, so the sender waits as on a full link. Ends when
// either plug ends.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t HELD_MAX = 16u << 20;

int64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// One way through the link: bytes read and not yet a whole frame, frames
// waiting for their time, and bytes due that the output has not taken.
struct direction {
  int in = -1, out = -1;
  std::string partial;
  std::deque<std::pair<int64_t, std::string>> waiting;  // due time, frame with its length
  size_t waiting_bytes = 0;
  std::string due;  // to write
  size_t due_from = 0;
};

// Reads what the input holds; false at its end or on an error.
bool take_input(direction &d, int64_t delay) {
  char buf[1 << 16];
  ssize_t got = read(d.in, buf, sizeof buf);
  if (got == 0) return false;
  if (got < 0) return errno == EINTR || errno == EAGAIN;
  const int64_t at = now_ns() + delay;
  d.partial.append(buf, (size_t)got);
  size_t pos = 0;
  while (d.partial.size() - pos >= 2) {
    const size_t len = (size_t)(unsigned char)d.partial[pos] << 8 | (unsigned char)d.partial[pos + 1];
    if (d.partial.size() - pos < 2 + len) break;
    d.waiting.emplace_back(at, d.partial.substr(pos, 2 + len));
    d.waiting_bytes += 2 + len;
    pos += 2 + len;
  }
  d.partial.erase(0, pos);
  return true;
}

// Moves the frames due by `now` to the output's bytes.
void release_due(direction &d, int64_t now) {
  while (!d.waiting.empty() && d.waiting.front().first <= now) {
    d.due += d.waiting.front().second;
    d.waiting_bytes -= d.waiting.front().second.size();
    d.waiting.pop_front();
  }
}

// Writes what the output takes without waiting; false on an error.
bool give_output(direction &d) {
  while (d.due_from < d.due.size()) {
    ssize_t put = write(d.out, d.due.data() + d.due_from, d.due.size() - d.due_from);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return false;
    }
    d.due_from += (size_t)put;
  }
  if (d.due_from == d.due.size()) {
    d.due.clear();
    d.due_from = 0;
  }
  return true;
}

int descriptor_from(const char *var) {
  const char *v = getenv(var);
  if (!v || !*v) {
    fprintf(stderr, "link_delay: %s is not set (run it in the middle of a dpipe)\n", var);
    exit(2);
  }
  return atoi(v);
}

}  // namespace

int main(int argc, char **argv) {
  char *end = nullptr;
  const double ms = argc == 2 ? strtod(argv[1], &end) : -1;
  if (argc != 2 || *end || ms < 0 || ms > 10000) {
    fprintf(stderr, "usage: dpipe vde_plug A = link_delay MILLISECONDS = vde_plug B\n");
    return 2;
  }
  const int64_t delay = (int64_t)(ms * 1e6 + 0.5);
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  direction ways[2];
  ways[0].in = 0;
  ways[0].out = descriptor_from("ALTERNATE_STDOUT");
  ways[1].in = descriptor_from("ALTERNATE_STDIN");
  ways[1].out = 1;
  for (direction &d : ways) fcntl(d.out, F_SETFL, fcntl(d.out, F_GETFL) | O_NONBLOCK);
  for (;;) {
    const int64_t now = now_ns();
    int64_t next = -1;
    struct pollfd pf[4];
    int n = 0, in_at[2] = {-1, -1}, out_at[2] = {-1, -1};
    for (int k = 0; k < 2; k++) {
      direction &d = ways[k];
      release_due(d, now);
      if (!give_output(d)) return 0;
      if (!d.waiting.empty() && (next < 0 || d.waiting.front().first < next)) next = d.waiting.front().first;
      if (d.waiting_bytes + d.due.size() < HELD_MAX) {
        in_at[k] = n;
        pf[n++] = {d.in, POLLIN, 0};
      }
      if (!d.due.empty()) {
        out_at[k] = n;
        pf[n++] = {d.out, POLLOUT, 0};
      }
    }
    struct timespec wait = {0, 0};
    if (next >= 0 && next > now) wait = {(time_t)((next - now) / 1000000000), (long)((next - now) % 1000000000)};
    if (ppoll(pf, (nfds_t)n, next >= 0 ? &wait : nullptr, nullptr) < 0 && errno != EINTR) return 1;
    for (int k = 0; k < 2; k++) {
      if (in_at[k] >= 0 && pf[in_at[k]].revents && !take_input(ways[k], delay)) return 0;
      if (out_at[k] >= 0 && (pf[out_at[k]].revents & (POLLERR | POLLHUP))) return 0;
    }
  }
}
