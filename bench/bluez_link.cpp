// The BlueZ back end against the bluetoothd stand-in, as whole-process measurements.
//
// BluezAudio: a held key at 100 packets per second. Each AUDIO notification goes through the
//   stand-in's AcquireNotify socket, the back end (read on its reader thread, kv-bluez-rx,
//   which hands it through the link session's sink) and the engine's link-event queue, whose
//   consumer's step the reader thread takes in place while the consumer waits (as the
//   engine's does); latency runs from the stand-in's stamp (bytes 8..15,
//   CLOCK_MONOTONIC just before it sends) to the moment that step (or the consumer, when it
//   was busy) takes the packet to hand it to the recorder (the recorder's own cost is
//   bench_engine_utterance's). CPU per packet
//   is the whole process over the stream less its idle CPU over as long, split by thread
//   (the back end's GLib thread and reader thread, GDBus's worker, the runtime). Loss must be
//   0. Reference in the
//   same run: a thread blocking in recv() on a socketpair fed the same packets at the same
//   pace, the cheapest wake-up this machine has. Budget: CPU and latency p95 at most 3 x the
//   reference's. Beside it, the C++ allocations (operator new) per packet over the stream:
//   those of the whole process less its idle rate (the link's ticks allocate in bursts, so
//   this one is rough), and those of the reader thread alone.
// BluezSmpUpload: a 100 KiB image through the stand-in's boot loader, its replies held back by
//   a scripted round trip, against the stop-and-wait bound of that round trip: one 128-byte
//   chunk per RTT (the simulated mouse's bench_smp_upload, through the real transport). At
//   RTT 0 it shows what one chunk costs through D-Bus and the stand-in alone.
//
//   bench_bluez_link [--stream_seconds=N]      (default 60)
//
// It takes the arguments scripts/bench hands every program: --benchmark_filter picks
// measurements by name, --benchmark_list_tests lists them, other --benchmark_* options do not
// apply to these whole-process runs and are ignored.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kestovane_base/async.hpp"
#include "kestovane_base/async_test.hpp"  // block_on
#include "kestovane_core/engine.hpp"
#include "kestovane_platform/ble.hpp"
#include "kestovane_platform/bluez/ble_bluez.hpp"
#include "kestovane_platform/ble_sim_smp.hpp"
#include "kestovane_platform/bluez/bluez_test.hpp"
#include "kestovane_transport/ble.hpp"
#include "kestovane_transport/ble_smp.hpp"

namespace fs = std::filesystem;
namespace async = kestovane_base::async;
namespace engine = kestovane_core::engine;
namespace bluez = kestovane_platform::ble::bluez;
using Bytes = std::vector<std::uint8_t>;
using Steady = std::chrono::steady_clock;

// Every operator new of the process, counted (the stream's figure is a difference). They take
// from malloc and give back to free, which GCC cannot tell once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<std::uint64_t> g_allocations{0};

// The same, by thread: the process's link ticks allocate in bursts, which a whole-process
// difference cannot tell from the packets' own; the reader thread's count can.
struct AllocationSlot {
  std::atomic<pid_t> tid{0};
  std::atomic<std::uint64_t> count{0};
};
std::array<AllocationSlot, 256> g_allocation_slots;
std::atomic<std::size_t> g_allocation_slots_used{0};
thread_local AllocationSlot* t_allocation_slot = nullptr;

void count_allocation() {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (!t_allocation_slot) {
    const auto i = g_allocation_slots_used.fetch_add(1, std::memory_order_relaxed);
    if (i >= g_allocation_slots.size()) return;
    t_allocation_slot = &g_allocation_slots[i];
    t_allocation_slot->tid.store(::gettid(), std::memory_order_relaxed);
  }
  t_allocation_slot->count.fetch_add(1, std::memory_order_relaxed);
}

void* operator new(std::size_t n) {
  count_allocation();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return ::operator new(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr std::uint32_t kIntervalUs = 10000;  // 100 packets per second
constexpr std::uint16_t kSession = 0x2a;

double load_average() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(at == 0 ? 0 : at - 1, v.size() - 1)];
}

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
      .count();
}

// The stand-in's AUDIO packet of a held key: header, then 40 bytes whose first 8 carry the
// stamp.
Bytes audio_packet(std::uint32_t seq) {
  Bytes p(48, 0);
  p[0] = 1;
  p[1] = 2;
  p[2] = kSession & 0xff;
  p[3] = kSession >> 8;
  std::memcpy(&p[4], &seq, 4);
  return p;
}

bool is_audio(const Bytes& p) {
  return p.size() >= 16 && p[0] == 1 && p[1] == 2;
}
std::uint32_t seq_of(const Bytes& p) {
  std::uint32_t s = 0;
  std::memcpy(&s, &p[4], 4);
  return s;
}
double latency_us(const Bytes& p, std::int64_t now_ns) {
  std::int64_t stamp = 0;
  std::memcpy(&stamp, &p[8], 8);
  return static_cast<double>(now_ns - stamp) / 1000.0;
}

// CPU seconds of each thread of this process by name (/proc/self/task/*/schedstat, or the
// 10 ms ticks of stat without it), plus "process" for the whole (getrusage: also the threads
// that have ended).
std::map<std::string, double> cpu_by_thread() {
  std::map<std::string, double> out;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = stat.substr(open + 1, close - open - 1);
    if (e.path().filename() == std::to_string(::getpid())) {
      name = "main (the bench, waiting)";
    } else if (name != "kv-bluez" && name != "kv-bluez-rx" && name != "gdbus") {
      name = "runtime workers";
    }
    // Fields after the name: state is field 3; utime and stime are fields 14 and 15.
    std::vector<std::string> fields;
    std::string rest = stat.substr(close + 2);
    for (std::size_t pos = 0; pos < rest.size();) {
      auto next = rest.find(' ', pos);
      if (next == std::string::npos) next = rest.size();
      fields.push_back(rest.substr(pos, next - pos));
      pos = next + 1;
    }
    if (fields.size() < 13) continue;
    // The scheduler's own count of the time the thread ran, in ns, where the kernel keeps it;
    // the ticks of stat are 10 ms apart, coarser than a thread's share of a short stream.
    std::ifstream sched(e.path() / "schedstat");
    double ran_ns = -1;
    if (!(sched >> ran_ns)) ran_ns = -1;
    out[name] += ran_ns >= 0 ? ran_ns / 1e9
                             : (std::stod(fields[11]) + std::stod(fields[12])) / tick;
    // Each time a thread went to sleep and was woken: one wake-up.
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:"))
        out["wake-ups"] += std::stod(line.substr(line.find(':') + 1));
    }
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  out["process"] = secs(ru.ru_utime) + secs(ru.ru_stime);
  return out;
}

// The allocations of the threads named `name` so far (those alive now).
double allocations_of(std::string_view name) {
  double out = 0;
  const auto used = std::min(g_allocation_slots_used.load(), g_allocation_slots.size());
  for (std::size_t i = 0; i < used; ++i) {
    const auto tid = g_allocation_slots[i].tid.load();
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string n;
    if (tid && std::getline(comm, n) && n == name) out += double(g_allocation_slots[i].count.load());
  }
  return out;
}

std::map<std::string, double> minus(std::map<std::string, double> a,
                                    const std::map<std::string, double>& b) {
  for (const auto& [k, v] : b) a[k] -= v;
  return a;
}

struct StreamFigures {
  std::vector<double> latency_us;
  std::size_t received = 0;
  std::size_t lost = 0;
  std::size_t out_of_order = 0;
  double cpu_us_per_packet = 0;
  std::map<std::string, double> thread_us_per_packet;
  std::optional<double> allocations_per_packet;
  std::optional<double> reader_allocations_per_packet;
  std::optional<double> wakeups_per_packet;
  double load = 0;
};

void print(const char* what, const StreamFigures& f, std::uint32_t sent) {
  std::printf(
      "%-34s packets %zu/%u lost %zu out of order %zu | latency us p50 %.0f p95 %.0f p99 %.0f "
      "max %.0f | CPU %.1f us/packet | load %.2f\n",
      what, f.received, sent, f.lost, f.out_of_order, percentile(f.latency_us, 50),
      percentile(f.latency_us, 95), percentile(f.latency_us, 99), percentile(f.latency_us, 100),
      f.cpu_us_per_packet, f.load);
  if (f.wakeups_per_packet)
    std::printf("%-34s   thread wake-ups %.2f a packet (every thread of the process)\n", "",
                *f.wakeups_per_packet);
  for (const auto& [name, us] : f.thread_us_per_packet) {
    if (name != "process")
      std::printf("%-34s   of which %-20s %6.1f us/packet\n", "", name.c_str(), us);
  }
  if (f.allocations_per_packet)
    std::printf("%-34s   C++ allocations %.2f a packet (the whole process, less its idle rate)\n",
                "", *f.allocations_per_packet);
  if (f.reader_allocations_per_packet)
    std::printf("%-34s   C++ allocations %.2f a packet on the reader thread (kv-bluez-rx)\n", "",
                *f.reader_allocations_per_packet);
}

// ---- the reference -----------------------------------------------------------------------

// Sends the stream's packets on `fd` at the stream's pace, each stamped with its send time, then
// closes it.
std::thread paced_sender(int fd, std::uint32_t frames) {
  return std::thread([fd, frames] {
    const auto t0 = Steady::now();
    for (std::uint32_t i = 0; i < frames; ++i) {
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(std::uint64_t(i) * kIntervalUs));
      auto p = audio_packet(i);
      const std::int64_t now = monotonic_ns();
      std::memcpy(&p[8], &now, 8);
      (void)::send(fd, p.data(), p.size(), 0);
    }
    ::close(fd);
  });
}

double rusage_us(const rusage& r) {
  return r.ru_utime.tv_sec * 1e6 + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1e6 +
         r.ru_stime.tv_usec;
}

StreamFigures bare_recv(std::uint32_t frames) {
  int sv[2];
  StreamFigures f;
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return f;
  std::thread sender = paced_sender(sv[0], frames);
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_THREAD, &r0);
  std::array<std::uint8_t, 1024> buf{};
  std::int64_t next = 0;
  f.latency_us.reserve(frames);
  for (;;) {
    const ssize_t n = ::recv(sv[1], buf.data(), buf.size(), 0);
    if (n <= 0) break;
    const auto now = monotonic_ns();
    Bytes p(buf.data(), buf.data() + n);
    if (!is_audio(p)) continue;
    f.latency_us.push_back(latency_us(p, now));
    if (seq_of(p) != next) ++f.out_of_order;
    next = seq_of(p) + 1;
    ++f.received;
  }
  ::getrusage(RUSAGE_THREAD, &r1);
  sender.join();
  ::close(sv[1]);
  f.lost = frames - std::min<std::size_t>(frames, f.received);
  f.cpu_us_per_packet = f.received ? (rusage_us(r1) - rusage_us(r0)) / double(f.received) : 0;
  f.load = load_average();
  return f;
}

// The same packets through the cheapest reader-and-consumer pair this machine has: a thread
// blocking in recv() hands each packet through a locked queue and a condition variable to a
// second thread, which stamps it. Any design that reads the socket on one thread and takes the
// packet on another (the back end's reader thread and the engine's consumer) pays these two
// wake-ups, and the reader pays for waking the consumer; both threads' CPU is counted.
StreamFigures recv_and_hand_off(std::uint32_t frames) {
  int sv[2];
  StreamFigures f;
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) return f;
  std::thread sender = paced_sender(sv[0], frames);
  std::mutex m;
  std::condition_variable cv;
  std::deque<Bytes> queue;
  bool ended = false;
  double reader_us = 0;
  std::thread reader([&] {
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_THREAD, &r0);
    std::array<std::uint8_t, 1024> buf{};
    for (;;) {
      const ssize_t n = ::recv(sv[1], buf.data(), buf.size(), 0);
      if (n <= 0) break;
      {
        std::lock_guard lk(m);
        queue.emplace_back(buf.data(), buf.data() + n);
      }
      cv.notify_one();
    }
    ::getrusage(RUSAGE_THREAD, &r1);
    std::lock_guard lk(m);
    reader_us = rusage_us(r1) - rusage_us(r0);
    ended = true;
    cv.notify_one();
  });
  rusage c0{}, c1{};
  ::getrusage(RUSAGE_THREAD, &c0);
  std::int64_t next = 0;
  f.latency_us.reserve(frames);
  for (;;) {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return !queue.empty() || ended; });
    if (queue.empty()) break;
    Bytes p = std::move(queue.front());
    queue.pop_front();
    lk.unlock();
    const auto now = monotonic_ns();
    if (!is_audio(p)) continue;
    f.latency_us.push_back(latency_us(p, now));
    if (seq_of(p) != next) ++f.out_of_order;
    next = seq_of(p) + 1;
    ++f.received;
  }
  ::getrusage(RUSAGE_THREAD, &c1);
  reader.join();
  sender.join();
  ::close(sv[1]);
  f.lost = frames - std::min<std::size_t>(frames, f.received);
  const double consumer_us = rusage_us(c1) - rusage_us(c0);
  f.cpu_us_per_packet = f.received ? (reader_us + consumer_us) / double(f.received) : 0;
  f.load = load_average();
  return f;
}

// ---- through the back end ----------------------------------------------------------------

struct Collected {
  std::mutex m;
  std::vector<double> latency_us;  // reserved: the consumer itself allocates nothing a packet
  std::vector<bool> seen;          // by sequence number
  std::size_t received = 0;
  std::size_t out_of_order = 0;
  std::int64_t next = 0;
  bool ready = false;
  std::size_t target = 0;      // the bench is woken once this many have come
  std::condition_variable cv;  // the bench waits here without waking up per packet
};

void collect(Collected& c, const Bytes& bytes, std::int64_t now) {
  if (!is_audio(bytes)) return;
  std::lock_guard lk(c.m);
  c.latency_us.push_back(latency_us(bytes, now));
  const auto seq = seq_of(bytes);
  if (seq != c.next) ++c.out_of_order;
  c.next = seq + 1;
  if (seq < c.seen.size()) c.seen[seq] = true;
  if (++c.received == c.target) c.cv.notify_all();
}

// Takes the link's events from the engine's queue where its consumer would, its in-place step
// on the reader thread included: audio is stamped and dropped, everything else goes on to the
// engine.
boost::asio::awaitable<void> consume(engine::KestovaneEngine eng,
                                     async::Receiver<engine::LinkEvent> events,
                                     std::shared_ptr<Collected> c) {
  events.handle_in_place([c](engine::LinkEvent&& e) -> std::optional<engine::LinkEvent> {
    auto* a = e.event.as<kestovane_transport::TransportEvent::Audio>();
    if (!a) return std::move(e);
    collect(*c, a->bytes, monotonic_ns());
    return std::nullopt;
  });
  while (auto e = co_await events.recv()) {
    if (auto* a = e->event.as<kestovane_transport::TransportEvent::Audio>()) {
      collect(*c, a->bytes, monotonic_ns());
      continue;
    }
    if (auto* l = e->event.as<kestovane_transport::TransportEvent::Log>();
        l && l->message == kestovane_transport::ble::kReadyMessage) {
      std::lock_guard lk(c->m);
      c->ready = true;
      c->cv.notify_all();
    }
    co_await eng.handle_link_event(std::move(*e));
  }
}

template <class F>
bool wait_until(Collected& c, F done, std::chrono::milliseconds limit) {
  std::unique_lock lk(c.m);
  return c.cv.wait_for(lk, limit, [&] { return done(c); });
}

std::optional<StreamFigures> through_bluez(std::uint32_t frames, const fs::path& home) {
  auto standin = bluez::BluezStandin::start({"--paired"});
  if (!standin) {
    std::fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
    return std::nullopt;
  }
  kestovane_platform::ble::set_system_manager(
      bluez::make_manager({.bus_address = (*standin)->address()}));

  std::optional<StreamFigures> out;
  {
    async::Runtime rt;
    kestovane_core::config::AppConfig cfg;
    cfg.recordings_dir = home / "recordings";
    engine::EngineOptions options;
    options.executor = rt.executor();
    options.config = cfg;
    options.model_status = kestovane_asr::ModelStatus{};
    options.permissions = kestovane_input::PermissionStatus{};
    options.facts = engine::RuntimeFacts{};
    auto [eng, queues] = engine::KestovaneEngine::create(std::move(options));
    auto collected = std::make_shared<Collected>();
    auto consumer = rt.spawn(consume(eng, std::move(queues.transport), collected));
    async::block_on(rt, eng.connect());
    if (!wait_until(
            *collected, [](Collected& c) { return c.ready; }, std::chrono::seconds(10))) {
      std::fprintf(stderr, "the stand-in's mouse did not connect\n");
    } else {
      // The idle cost over as long as the stream (link ticks, battery reads), measured first.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const auto idle0 = cpu_by_thread();
      const auto a_idle0 = g_allocations.load();
      const auto w0 = Steady::now();
      std::this_thread::sleep_for(std::chrono::seconds(5));
      const auto idle = minus(cpu_by_thread(), idle0);
      const auto idle_allocations = double(g_allocations.load() - a_idle0);
      const double idle_secs = std::chrono::duration<double>(Steady::now() - w0).count();

      {
        std::lock_guard lk(collected->m);
        collected->target = frames;
        collected->latency_us.reserve(frames);
        collected->seen.assign(frames, false);
      }
      const auto a0 = g_allocations.load();
      const auto r0 = allocations_of("kv-bluez-rx");
      const auto c0 = cpu_by_thread();
      const auto s0 = Steady::now();
      if (auto held = (*standin)->hold_key(frames, kIntervalUs, kSession, 0, /*stamp=*/true);
          !held) {
        std::fprintf(stderr, "HoldKey: %s\n", held.error().c_str());
      } else {
        auto all_in = [frames](Collected& c) { return c.received >= frames; };
        const auto expected = std::chrono::milliseconds(std::uint64_t(frames) * kIntervalUs / 1000);
        (void)wait_until(*collected, all_in, expected + std::chrono::seconds(5));
        const auto used = minus(cpu_by_thread(), c0);
        const auto allocations = double(g_allocations.load() - a0);
        const auto reader_allocations = allocations_of("kv-bluez-rx") - r0;
        const double secs = std::chrono::duration<double>(Steady::now() - s0).count();
        StreamFigures f;
        std::lock_guard lk(collected->m);
        f.latency_us = collected->latency_us;
        f.received = collected->received;
        f.out_of_order = collected->out_of_order;
        f.lost = frames - static_cast<std::size_t>(std::count(collected->seen.begin(),
                                                              collected->seen.end(), true));
        if (f.received) {
          f.allocations_per_packet =
              (allocations - idle_allocations / idle_secs * secs) / double(f.received);
          f.reader_allocations_per_packet = reader_allocations / double(f.received);
        }
        for (const auto& [name, v] : used) {
          const double idle_part = idle.contains(name) ? idle.at(name) / idle_secs * secs : 0.0;
          const double per_packet = f.received ? (v - idle_part) / double(f.received) : 0.0;
          if (name == "wake-ups") {
            f.wakeups_per_packet = per_packet;
          } else {
            f.thread_us_per_packet[name] = per_packet * 1e6;
          }
        }
        f.cpu_us_per_packet = f.thread_us_per_packet["process"];
        f.load = load_average();
        std::printf("stand-in: %lu notified by socket, %lu dropped\n",
                    static_cast<unsigned long>((*standin)->stat("notify_fd")),
                    static_cast<unsigned long>((*standin)->stat("notify_dropped")));
        out = std::move(f);
      }
    }
    async::block_on(rt, eng.disconnect());
    consumer.abort();
    rt.shutdown();
  }
  kestovane_platform::ble::set_system_manager(nullptr);
  return out;
}

bool run_audio(std::uint32_t seconds, const fs::path& home) {
  const std::uint32_t frames = seconds * (1000000 / kIntervalUs);
  std::printf("BluezAudio: %u AUDIO packets of 48 bytes at 100 per second (%u s)\n", frames,
              seconds);
  const auto ref = bare_recv(frames);
  print("reference (bare recv)", ref, frames);
  const auto pair = recv_and_hand_off(frames);
  print("recv + hand-off to a second thread", pair, frames);
  const auto got = through_bluez(frames, home);
  if (!got) return false;
  print("stand-in -> back end -> engine queue", *got, frames);
  if (pair.received) {
    std::printf(
        "against the hand-off pair (two wake-ups, the floor of a reader thread and a consumer): "
        "latency p95 %.1fx, CPU %.1fx; the pair against the bare recv: p95 %.1fx, CPU %.1fx\n",
        percentile(got->latency_us, 95) / std::max(1.0, percentile(pair.latency_us, 95)),
        got->cpu_us_per_packet / std::max(0.1, pair.cpu_us_per_packet),
        percentile(pair.latency_us, 95) / std::max(1.0, percentile(ref.latency_us, 95)),
        pair.cpu_us_per_packet / std::max(0.1, ref.cpu_us_per_packet));
  }
  if (ref.received) {
    const double p95 =
        percentile(got->latency_us, 95) / std::max(1.0, percentile(ref.latency_us, 95));
    const double cpu = got->cpu_us_per_packet / std::max(0.1, ref.cpu_us_per_packet);
    std::printf(
        "against the reference: latency p50 %.1fx, p95 %.1fx (budget 3x: %s), CPU %.1fx "
        "(budget 3x: %s), lost %zu (budget 0) | load %.2f\n",
        percentile(got->latency_us, 50) / std::max(1.0, percentile(ref.latency_us, 50)), p95,
        p95 <= 3.0 ? "within" : "over", cpu, cpu <= 3.0 ? "within" : "over", got->lost,
        load_average());
  }
  return got->lost == 0 && got->out_of_order == 0;
}

// ---- SMP upload --------------------------------------------------------------------------

constexpr std::size_t kImageBytes = 100 * 1024;  // 800 full chunks
constexpr double kChunk = 128.0;

bool run_upload(int rtt_ms) {
  auto standin = bluez::BluezStandin::start(
      {"--paired", "--smp", "--boot-ms", "50", "--smp-delay-ms", std::to_string(rtt_ms)});
  if (!standin) {
    std::fprintf(stderr, "stand-in: %s\n", standin.error().c_str());
    return false;
  }
  kestovane_platform::ble::set_system_manager(
      bluez::make_manager({.bus_address = (*standin)->address()}));
  const auto image = kestovane_platform::ble::sim::make_mcuboot_image(kImageBytes - 80);
  // Only the upload loop is timed (first to last "uploading" record); what follows it (the
  // test mark, the reboot and its reconnection) is cut short once it begins.
  struct Upload {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Steady::time_point> chunks;
    bool past = false;
  };
  auto up = std::make_shared<Upload>();
  auto progress = [up](kestovane_transport::OtaProgress p) {
    std::lock_guard lk(up->m);
    if (p.stage == "uploading") {
      up->chunks.push_back(Steady::now());
    } else if (!up->chunks.empty()) {
      up->past = true;
      up->cv.notify_all();
    }
  };
  bool ok = false;
  {
    async::Runtime rt(async::Runtime::Options{.worker_threads = 2, .blocking_threads = 2});
    auto task = rt.spawn(kestovane_transport::run_ble_smp_ota(std::nullopt, image, progress));
    {
      // Also wakes now and then to see whether the upload ended without getting that far.
      const auto until = Steady::now() + std::chrono::seconds(120);
      std::unique_lock lk(up->m);
      while (!up->past && !task.is_finished() && Steady::now() < until)
        up->cv.wait_for(lk, std::chrono::milliseconds(100));
    }
    const bool finished = task.is_finished();
    task.abort();
    auto r = task.join_blocking();
    std::lock_guard lk(up->m);
    if (finished && r && !*r) {
      std::fprintf(stderr, "upload: %s\n", kestovane_transport::to_string(r->error()).c_str());
    } else if (up->chunks.size() != kImageBytes / 128) {
      std::fprintf(stderr, "upload: %zu chunks reported, %zu expected\n", up->chunks.size(),
                   kImageBytes / 128);
    } else {
      const auto& chunks = up->chunks;
      const double seconds = std::chrono::duration<double>(chunks.back() - chunks.front()).count();
      const double throughput = (kImageBytes - kChunk) / seconds;
      const double per_chunk_ms = seconds / double(chunks.size() - 1) * 1000.0;
      if (rtt_ms > 0) {
        const double bound = kChunk / (rtt_ms / 1000.0);
        std::printf(
            "BluezSmpUpload RTT %2d ms: %.0f B/s, bound %.0f B/s, ratio %.3f%s; %.2f ms a chunk "
            "(%.2f ms beyond the RTT) | load %.2f\n",
            rtt_ms, throughput, bound, throughput / bound,
            rtt_ms == 5 ? (throughput / bound >= 0.9 ? " (budget 0.9: within)"
                                                     : " (budget 0.9: under)")
                        : "",
            per_chunk_ms, per_chunk_ms - rtt_ms, load_average());
      } else {
        std::printf(
            "BluezSmpUpload RTT  0 ms: %.0f B/s; %.2f ms a chunk through D-Bus and the "
            "stand-in | load %.2f\n",
            throughput, per_chunk_ms, load_average());
      }
      ok = true;
    }
    rt.shutdown();
  }
  kestovane_platform::ble::set_system_manager(nullptr);
  return ok;
}

// ---- options -----------------------------------------------------------------------------

struct Options {
  std::uint32_t stream_seconds = 60;
  bool audio = true;
  bool upload = true;
  bool list = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value_of = [&](std::string_view option) -> std::optional<std::string_view> {
      if (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=')
        return arg.substr(option.size() + 1);
      return std::nullopt;
    };
    if (auto v = value_of("--stream_seconds")) {
      unsigned n = 0;
      auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
      if (ec != std::errc{} || end != v->data() + v->size() || n < 1 || n > 3600) {
        std::fprintf(stderr, "--stream_seconds needs a whole number of seconds, 1 to 3600: %s\n",
                     argv[i]);
        return std::nullopt;
      }
      o.stream_seconds = n;
    } else if (auto f = value_of("--benchmark_filter")) {
      try {
        // Google Benchmark's own rule: a leading '-' negates the filter.
        const bool negate = f->starts_with('-');
        const std::regex re(std::string(negate ? f->substr(1) : *f));
        auto picked = [&](const char* name) {
          const bool match = std::regex_search(std::string(name), re);
          return negate ? !match : match;
        };
        o.audio = picked("BluezAudio");
        o.upload = picked("BluezSmpUpload");
      } catch (const std::regex_error&) {
        std::fprintf(stderr, "bad --benchmark_filter: %s\n", argv[i]);
        return std::nullopt;
      }
    } else if (arg == "--benchmark_list_tests" || arg == "--benchmark_list_tests=true") {
      o.list = true;
    } else if (arg.starts_with("--benchmark_")) {
      // Repetitions, output formats and the like mean nothing for these whole-process runs.
    } else {
      std::fprintf(stderr, "%s: unrecognized command-line flag: %s\n", argv[0], argv[i]);
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return 1;
  if (options->list) {
    if (options->audio) std::printf("BluezAudio\n");
    if (options->upload) std::printf("BluezSmpUpload\n");
    return 0;
  }
  std::string tmpl = (fs::temp_directory_path() / "kestovane-bluez-bench-XXXXXX").string();
  const fs::path home = ::mkdtemp(tmpl.data());
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("KESTOVANE_LOG", "off", 0);  // quiet unless a filter is given

  bool ok = true;
  if (options->audio) ok = run_audio(options->stream_seconds, home) && ok;
  if (options->upload) {
    for (int rtt : {0, 5, 15}) ok = run_upload(rtt) && ok;
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return ok ? 0 : 1;
}
