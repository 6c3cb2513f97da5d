// Plays the extension against a running helper for the benchmarks: it starts the
// helper, opens one session, and runs the steps it is given, timing each from the
// first request sent to the last reply received. Written in C++ so that the figures
// measure the helper and not the client: a client in a scripting language spends
// more time decoding base64 and hashing than the helper spends moving the bytes.
//
//   extension_client HELPER OPEN_JSON STEP...
//   extension_client digest FILE   prints the digest that download steps expect
//
// OPEN_JSON is the "open" request without id and op (a refusal for trust is answered
// by opening again with that fingerprint trusted). Steps, each printing one JSON line:
//   list:PATH                 every entry of a folder
//   stats:PATH:K:ROUNDS       ROUNDS rounds of K stat requests sent at once
//   download:PATH:DIGEST:K    K downloads of one file at once, credit topped up per
//                             event, every chunk decoded and digested
//   upload:PATH:SOURCE:CHUNK  one upload in chunks of CHUNK bytes, 8 in flight
//   rss                       the helper's peak resident memory so far
// Each line also carries the CPU seconds of the client, of the helper and of each
// helper thread that was busy during the step (sampled every 50 ms, so a thread that
// ended is counted up to its last sample), what ended threads spent after that, and
// what the whole machine spent meanwhile.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

extern char** environ;

namespace {

using nlohmann::json;
using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "extension_client: %s\n", why.c_str());
  std::exit(1);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// One frame from the helper. A data event's base64 stays where it is in the body
// (the helper writes keys in order, so "b64" comes first): parsing a quarter of a
// megabyte of JSON per event would cost more than the helper's whole work on it.
struct frame {
  std::string body;
  std::int64_t id = 0;
  std::string_view b64;  // a data event's payload, else empty
  json other;            // every other frame, parsed

  bool isData() const { return !b64.empty() || other.value("event", "") == "data"; }
};

class helperProcess {
 public:
  explicit helperProcess(const std::string& binary) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) die("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string origin = "chrome-extension://lkdnahcpbgmofjeilnkcbhdmpoagfejc/";
    char* argv[] = {const_cast<char*>(binary.c_str()), origin.data(), nullptr};
    if (::posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv, environ) != 0) {
      die("cannot start " + binary);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }

  // The helper ends at the end of its input; it is given a minute for that, so that a
  // profiler wrapped around it (HELPER=a script that runs perf or callgrind) can write
  // its data.
  ~helperProcess() {
    ::close(to_);
    for (int i = 0; i < 600; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::close(from_);
        return;
      }
      ::usleep(100'000);
    }
    ::close(from_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }

  std::int64_t nextID() { return ++lastID_; }

  void sendBody(std::string_view body) {
    std::string frame(4, '\0');
    frame += body;
    sendFrame(frame);
  }
  // Sends a frame built with four bytes of room for the header in front of the body:
  // one write per frame, as a browser does, and a megabyte-sized chunk is not copied
  // into another buffer first.
  void sendFrame(std::string& frame) {
    const auto n = static_cast<std::uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (8 * i));
    writeAll(frame.data(), frame.size());
  }
  void send(const json& msg) { sendBody(msg.dump()); }

  frame receive() {
    frame f;
    unsigned char header[4];
    readAll(reinterpret_cast<char*>(header), 4);
    const std::uint32_t n =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    // The size handed to the callback is not used: libstdc++ 12 passes the grown
    // capacity there when the string has to grow.
    f.body.resize_and_overwrite(n, [&](char* p, std::size_t) {
      readAll(p, n);
      return n;
    });
    constexpr std::string_view dataHead = R"({"b64":")";
    if (f.body.starts_with(dataHead)) {
      const std::size_t end = f.body.find('"', dataHead.size());
      if (end == std::string::npos) die("a data event without its end");
      f.b64 = std::string_view(f.body).substr(dataHead.size(), end - dataHead.size());
      const std::size_t id = f.body.find(R"("id":)", end);
      if (id == std::string::npos) die("a data event without an id");
      f.id = std::strtoll(f.body.c_str() + id + 5, nullptr, 10);
    } else {
      f.other = json::parse(f.body);
      f.id = f.other.value("id", std::int64_t{0});
    }
    return f;
  }

 private:
  void writeAll(const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t put = ::write(to_, p, n);
      if (put <= 0) die("the helper stopped reading");
      p += put;
      n -= static_cast<std::size_t>(put);
    }
  }
  void readAll(char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::read(from_, p, n);
      if (got <= 0) die("the helper stopped writing");
      p += got;
      n -= static_cast<std::size_t>(got);
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::int64_t lastID_ = 0;
};

json expectReply(const frame& f) {
  if (f.other.is_null() || f.other.contains("event"))
    die("expected a reply, got: " + f.body.substr(0, 200));
  if (!f.other.value("ok", false)) die("request failed: " + f.body);
  return f.other;
}

json request(helperProcess& h, json msg) {
  msg["id"] = h.nextID();
  h.send(msg);
  for (;;) {
    frame f = h.receive();
    if (f.id == msg["id"] && !f.other.is_null() && !f.other.contains("event")) return f.other;
  }
}

void openSession(helperProcess& h, json open) {
  open["op"] = "open";
  open["session"] = "b";
  json reply = request(h, open);
  if (!reply.value("ok", false) && reply["error"].value("code", "") == "trust") {
    open["trusted"] = json::array({reply["error"]["fingerprint"]});
    reply = request(h, open);
  }
  if (!reply.value("ok", false)) die("open failed: " + reply.dump());
}

double secondsSince(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::string hex(const unsigned char* p, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// XXH3 with 128 bits: it catches a lost, doubled or damaged byte as surely as a
// cryptographic digest would, at a small part of SHA-256's cost. The figures are to
// show what the helper costs; an extension writes what it receives to a file and
// hashes nothing, and with SHA-256 the client spent nearly as much per byte as the
// helper did.
struct digest {
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state{XXH3_createState(),
                                                                 XXH3_freeState};
  digest() { XXH3_128bits_reset(state.get()); }
  void update(std::span<const std::byte> b) {
    XXH3_128bits_update(state.get(), b.data(), b.size());
  }
  std::string hexFinal() {
    XXH128_canonical_t sum;
    XXH128_canonicalFromHash(&sum, XXH3_128bits_digest(state.get()));
    return hex(sum.digest, sizeof sum.digest);
  }
};

std::string fileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  digest d;
  std::vector<char> buf(8 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    d.update(std::as_bytes(std::span(buf.data(), static_cast<std::size_t>(in.gcount()))));
  }
  return d.hexFinal();
}

json stepList(helperProcess& h, const std::string& path) {
  const auto start = clock_type::now();
  const std::int64_t id = h.nextID();
  h.send(json{{"id", id}, {"op", "list"}, {"session", "b"}, {"path", path}});
  std::size_t entries = 0;
  for (;;) {
    frame f = h.receive();
    if (f.id != id) continue;
    if (f.other.contains("event")) {
      entries += f.other["entries"].size();
      continue;
    }
    expectReply(f);
    return {{"seconds", secondsSince(start)}, {"entries", entries}};
  }
}

json stepStats(helperProcess& h, const std::string& path, int k, int rounds) {
  const auto start = clock_type::now();
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < k; ++i) {
      h.send(json{{"id", h.nextID()}, {"op", "stat"}, {"session", "b"}, {"path", path}});
    }
    for (int i = 0; i < k; ++i) expectReply(h.receive());
  }
  return {{"seconds", secondsSince(start)}, {"rounds", rounds}, {"k", k}};
}

json stepDownload(helperProcess& h, const std::string& path, const std::string& want, int k) {
  const auto start = clock_type::now();
  std::map<std::int64_t, digest> open;
  for (int i = 0; i < k; ++i) {
    const std::int64_t id = h.nextID();
    open[id];
    h.send(json{{"id", id}, {"op", "read"}, {"session", "b"}, {"path", path}, {"credit", 16}});
  }
  std::uint64_t bytes = 0;
  while (!open.empty()) {
    frame f = h.receive();
    auto it = open.find(f.id);
    if (it == open.end()) continue;
    if (f.isData()) {
      auto data = tavik::base64::decode(f.b64);
      if (!data) die("undecodable data event: " + data.error().text());
      bytes += data->size();
      it->second.update(*data);
      h.sendBody(R"({"op":"credit","target":)" + std::to_string(f.id) + R"(,"n":1})");
      continue;
    }
    if (f.other.contains("event")) continue;  // "meta"
    expectReply(f);
    if (it->second.hexFinal() != want) die("a download arrived with another digest");
    open.erase(it);
  }
  return {{"seconds", secondsSince(start)}, {"bytes", bytes}, {"k", k}};
}

json stepUpload(helperProcess& h, const std::string& path, const std::string& source,
                std::size_t chunk) {
  std::ifstream in(source, std::ios::binary);
  if (!in) die("cannot read " + source);
  const auto start = clock_type::now();
  const std::int64_t id = h.nextID();
  h.send(json{{"id", id}, {"op", "write"}, {"session", "b"}, {"path", path}});
  if (h.receive().other.value("event", "") != "ready") die("no ready event");

  const std::string head = std::string(4, '\0') + R"({"b64":")";  // header room, then the body
  const std::string tail = R"(","op":"chunk","target":)" + std::to_string(id) + "}";
  std::vector<char> raw(chunk);
  std::string out;
  std::uint64_t bytes = 0;
  int inFlight = 0;
  auto awaitAck = [&] {
    frame f = h.receive();
    if (f.other.value("event", "") != "ack") die("expected an ack, got: " + f.body);
    --inFlight;
  };
  for (;;) {
    in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    out.resize_and_overwrite(
        head.size() + tavik::base64::encodedSize(n) + tail.size(), [&](char* p, std::size_t) {
          std::memcpy(p, head.data(), head.size());
          const std::size_t encoded =
              tavik::base64::encodeInto(std::as_bytes(std::span(raw.data(), n)), p + head.size());
          std::memcpy(p + head.size() + encoded, tail.data(), tail.size());
          return head.size() + encoded + tail.size();
        });
    h.sendFrame(out);
    bytes += n;
    if (++inFlight == 8) awaitAck();
  }
  while (inFlight > 0) awaitAck();
  h.send(json{{"op", "end"}, {"target", id}});
  expectReply(h.receive());
  return {{"seconds", secondsSince(start)}, {"bytes", bytes}};
}

json stepRSS(const helperProcess& h) {
  std::ifstream status("/proc/" + std::to_string(h.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return {{"peak_rss_kib", std::atoll(line.c_str() + 6)}};
  }
  die("no VmHWM for the helper");
}

double ownCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double helperCPUSeconds(const helperProcess& h) {
  std::ifstream stat("/proc/" + std::to_string(h.pid()) + "/stat");
  std::string field;
  // utime and stime are the 14th and 15th fields; the command name has no spaces.
  double ticks = 0;
  for (int i = 1; i <= 15 && stat >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds the whole machine spent on anything but idling, all cores together, as
// the kernel counts them (time stolen by the hypervisor left out): with it, a step
// shows what the server and the kernel cost beside the helper and the client.
double machineBusySeconds() {
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
  return (user + nice + system + irq + softirq) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of each of the helper's threads, by thread id. A step's figures are the
// differences, so that a reader sees which thread spends the time: the SSH I/O
// thread (cipher, packets), a request thread (chunks, base64) or the frame reader.
std::map<long, double> helperThreadCPU(const helperProcess& h) {
  std::map<long, double> cpu;
  const std::string tasks = "/proc/" + std::to_string(h.pid()) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(t.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // Fields after the command name, which ends at the last ')': state is the 3rd
    // field, utime and stime the 14th and 15th.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    cpu[std::stol(t.path().filename().string())] =
        ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return cpu;
}

// Samples the helper's threads every 50 ms, so that the CPU of a thread that ends
// with its request (a download's reader and writer) is still counted, up to its
// last sample.
class threadSampler {
 public:
  explicit threadSampler(const helperProcess& h) : h_(h), thread_([this] { run(); }) {}
  ~threadSampler() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Every thread seen so far, with its CPU seconds when last seen.
  std::map<long, double> now() {
    std::lock_guard lock(mu_);
    sampleLocked();
    return seen_;
  }

 private:
  void sampleLocked() {
    for (const auto& [tid, cpu] : helperThreadCPU(h_)) seen_[tid] = cpu;
  }
  void run() {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return stop_; })) {
      sampleLocked();
    }
  }

  const helperProcess& h_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<long, double> seen_;
  std::thread thread_;
};

// The threads that ran during a step, busiest first, as CPU seconds (at least 10 ms).
json threadCPUDelta(const std::map<long, double>& before, const std::map<long, double>& after) {
  std::vector<double> busy;
  for (const auto& [tid, cpu] : after) {
    const auto it = before.find(tid);
    const double used = cpu - (it == before.end() ? 0 : it->second);
    if (used >= 0.01) busy.push_back(used);
  }
  std::sort(busy.rbegin(), busy.rend());
  return busy;
}

json runStep(helperProcess& h, const std::string& step) {
  const std::vector<std::string> p = split(step, ':');
  if (p[0] == "list" && p.size() == 2) return stepList(h, p[1]);
  if (p[0] == "stats" && p.size() == 4) return stepStats(h, p[1], std::stoi(p[2]), std::stoi(p[3]));
  if (p[0] == "download" && p.size() == 4) return stepDownload(h, p[1], p[2], std::stoi(p[3]));
  if (p[0] == "upload" && p.size() == 4) return stepUpload(h, p[1], p[2], std::stoul(p[3]));
  if (p[0] == "rss" && p.size() == 1) return stepRSS(h);
  die("unknown step " + step);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "digest") {
    std::printf("%s\n", fileDigest(argv[2]).c_str());
    return 0;
  }
  if (argc < 3) die("usage: extension_client HELPER OPEN_JSON STEP... | digest FILE");
  ::signal(SIGPIPE, SIG_IGN);
  // Every event allocates a few hundred KiB and frees it again. Handing that memory
  // back to the system each time makes every event fault its pages in anew, which
  // on some machines costs more than all the decoding: keep it.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  try {
    helperProcess h(argv[1]);
    openSession(h, json::parse(argv[2]));
    threadSampler sampler(h);
    for (int i = 3; i < argc; ++i) {
      const double client0 = ownCPUSeconds(), helper0 = helperCPUSeconds(h);
      const double machine0 = machineBusySeconds();
      const auto threads0 = sampler.now();
      json result = runStep(h, argv[i]);
      result["step"] = argv[i];
      result["client_cpu"] = ownCPUSeconds() - client0;
      result["helper_cpu"] = helperCPUSeconds(h) - helper0;
      result["machine_cpu"] = machineBusySeconds() - machine0;
      result["helper_threads_cpu"] = threadCPUDelta(threads0, sampler.now());
      // What threads spent after their last sample before they ended.
      double live = 0;
      for (double t : result["helper_threads_cpu"]) live += t;
      result["helper_ended_threads_cpu"] = std::max(0.0, result["helper_cpu"].get<double>() - live);
      std::printf("%s\n", result.dump().c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    die(e.what());
  }
  return 0;
}
