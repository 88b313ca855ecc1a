// relaycore-bench: pushes N SMS requests through an installed and running Relaycore,
// between the Kivo server simulator and smsgw-sim, and measures forward throughput,
// submit-to-result latency and the requests failed with result 4 although the gateway
// acknowledged them. Beside it, a baseline: the same submit frames over a bare loopback
// socket to the same gateway simulator, and the same history statements on a bare
// SQLite file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "outside/kivoserver/simulator.h"
#include "outside/wirepack/wirepack.h"
#include "platform/codepage/codepage.h"
#include "relaycore/history.h"
#include "relaycore/settings.h"

// Passed to posix_spawn so every child inherits the KIVO_* variables that main sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kUsage = R"(Usage: relaycore-bench [-n N[,N...]] [--long] [--interval-ms M] [--outage S] [--bin DIR] [--run-dir DIR] [--max-wait S] [--keep]

Installs Relaycore as KivoSMSService under a kivo-scmd of its own, between
kivo-server-sim and smsgw-sim (every submit acknowledged with code 0 at once), raises N
SMS through the Kivo server (as fast as the simulator takes them, or one every
--interval-ms) and waits until every
request has its gateway result at the Kivo server (at most --max-wait seconds,
default 600). Reports:
  - forward throughput: N / (first send .. last gateway result), requests/s
  - submit-to-result latency: send .. first result at the Kivo server, p50 / p99 / max
  - requests that got result 4 (timeout) although the gateway acknowledged them, and
    requests reported more than once
and, as a baseline, the same N submit frames over a bare loopback socket to the same
smsgw-sim (write .. SubmitAck read) and the same history statements (insert request,
mark done, read sender and cookie, insert result) on a bare SQLite file.

  -n N[,N...]     requests, one burst per number (default 200)
  --long          one more burst of 20000 after those, handled for minutes while the
                  watchdog keeps its real 60 s period
  --interval-ms M one request every M ms (default 0: back to back)
  --outage S      after the bursts, a run with the Kivo server stopped for S seconds
                  under steady traffic (one SMS every --outage-interval-ms, default 3;
                  the gateway answers each --outage-ack-delay-ms late, default 10000):
                  reports how long the results that waited for the link took to be
                  reported once it was back, and the latency of the SMS raised after
                  the return
  --bin DIR       folder of Relaycore and the simulators (default: this program's)
  --run-dir DIR   work folder, emptied first (default: a new folder under /tmp)
  --keep          leave the work folder in place
)";

// ---- processes --------------------------------------------------------------------------

struct Child {
  // -1 means not running; StopChild skips such entries.
  pid_t pid = -1;
  std::string name;
};

// Children in start order; main stops them in reverse order at the end.
std::vector<Child> g_children;

// Standard input comes from /dev/null, and standard output and error go to files truncated at each
// start. args[0] is the path executed (posix_spawn does not search PATH), and a failure to start
// throws. Every child is recorded in g_children.
pid_t Spawn(const std::string& name, const std::vector<std::string>& args, const fs::path& out,
            const fs::path& err, const fs::path& cwd = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The file actions run in the child before exec, so a relative args[0] such as "./Relaycore"
  // resolves against cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  g_children.push_back({pid, name});
  return pid;
}

// Runs a program to its end (at most `limit`), returning its exit status.
int Run(const std::vector<std::string>& args, const fs::path& log, std::chrono::seconds limit,
        const fs::path& cwd = {}) {
  const pid_t pid = Spawn(args[0], args, log, log.string() + ".err", cwd);
  // Run reaps its own child, so it drops the entry Spawn just added; otherwise StopChild would try
  // to signal it again at the end.
  g_children.pop_back();
  const auto end = Clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Exit status on a normal exit. A death by signal also gives -1, the same as the time-out, so
  // callers cannot tell the two apart.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends SIGTERM, polls for up to 10 s, then sends SIGKILL. Clearing pid makes a second call on the
// same child do nothing.
void StopChild(Child& c) {
  if (c.pid <= 0) return;
  ::kill(c.pid, SIGTERM);
  const auto end = Clock::now() + 10s;
  int status = 0;
  while (::waitpid(c.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  c.pid = -1;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = 50ms) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    // The condition is checked once more at the deadline, so one that turns true during the last
    // sleep still counts.
    if (Clock::now() >= end) return condition();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The first line of a program's output that begins with `prefix`.
std::string WaitLine(const fs::path& out, const std::string& prefix, const std::string& what) {
  std::string line;
  const bool ok = WaitUntil(
      [&] {
        std::istringstream s(ReadFile(out));
        while (std::getline(s, line))
          if (line.rfind(prefix, 0) == 0) return true;
        return false;
      },
      15s);
  if (!ok) throw std::runtime_error(what + " did not start (see " + out.string() + ")");
  return line;
}

// ---- smsgw-sim's control port: one JSON object per line ---------------------------------

int ConnectTcp(const std::string& host, std::uint16_t port) {
  // IPv4 only; host must be a dotted address, since inet_pton does not resolve names.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short send
    // advances and retries, and an error or zero bytes throws.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("write failed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads exactly `size` bytes, waiting at most `limit` in all.
void ReadAll(int fd, std::uint8_t* data, std::size_t size, std::chrono::milliseconds limit) {
  // One deadline covers all partial reads: the time left is recomputed before each poll, so a slow
  // trickle of bytes cannot stretch the wait past `limit`.
  const auto end = Clock::now() + limit;
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error("read time-out");
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) throw std::runtime_error("connection closed");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Opens one connection per command, writes one JSON line, and reads the reply byte by byte. It
// stops at the newline, at a closed connection or after 10 s; each poll waits 1 s so the deadline
// is rechecked. A reply without "ok": true throws, and an empty reply makes Json::parse throw.
Json GatewayControl(const std::string& host, std::uint16_t port, const Json& command) {
  const int fd = ConnectTcp(host, port);
  std::string text = command.dump() + "\n";
  WriteAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  std::string reply;
  const auto end = Clock::now() + 10s;
  char c;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    if (::recv(fd, &c, 1, 0) != 1) break;
    if (c == '\n') break;
    reply.push_back(c);
  }
  ::close(fd);
  Json j = Json::parse(reply);
  if (!j.value("ok", false)) throw std::runtime_error("smsgw-sim refused: " + reply);
  return j;
}

// ---- figures ------------------------------------------------------------------------------

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounded rank into the sorted copy: for 200 values, p99 gives 0.99 × 199 + 0.5 = 197.51, so
  // index 197; p50 gives 99.5 + 0.5 = 100, so index 100. An empty vector gives 0.
  const std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void PrintRow(const std::string& what, std::size_t n, double seconds, const std::vector<double>& lat,
              const std::string& extra = "") {
  // A zero `seconds` prints a rate of 0, which the outage rows rely on when passing 0.
  std::printf("  %-44s %6zu  %10.1f  %9.2f  %9.2f  %9.2f  %s\n", what.c_str(), n,
              seconds > 0 ? static_cast<double>(n) / seconds : 0.0, Percentile(lat, 50),
              Percentile(lat, 99), lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()),
              extra.c_str());
}

// Frames built by the codec land here.
std::vector<std::uint8_t> g_frame;
// Each Pb* builder overwrites g_frame through this callback, so a frame that must be kept is
// copied before the next call (as in SocketBaseline).
void OnFrame(const std::uint8_t* buffer, std::int32_t count) { g_frame.assign(buffer, buffer + count); }
int32_t g_loginResult = -1;
void OnLoginAck(int32_t result, int32_t, int32_t) { g_loginResult = result; }
std::u16string g_ackSeq;
void OnSubmitAck(const WpChar16* seq, int32_t, const WpChar16*) { g_ackSeq = seq; }

// Reads the 10-byte header, then exactly the body length it announces, with 10 s for each part. A
// negative length or a header the codec rejects throws; the frame id is returned through `id`.
std::vector<std::uint8_t> ReadFrame(int fd, std::int32_t& id) {
  std::uint8_t header[10];
  ReadAll(fd, header, 10, 10s);
  std::int32_t length = 0;
  if (PbParseHeader(header, 10, &id, &length) != WP_OK || length < 0)
    throw std::runtime_error("bad frame header");
  std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
  if (length > 0) ReadAll(fd, body.data(), body.size(), 10s);
  return body;
}

std::u16string U(const std::string& s) { return kivo::codepage::Utf8ToUtf16(s); }

// "139" followed by eight digits of i modulo 10^8, e.g. i = 42 gives "13900000042"; indexes 10^8
// apart share a number.
std::string Mobile(std::size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "139%08zu", i % 100000000);
  return text;
}
std::string Text(std::size_t i) { return "bench message " + std::to_string(i); }

// The same submit frames over one bare socket to the gateway simulator: all written at
// once, then every SubmitAck read; latency from a frame's write to its answer.
void SocketBaseline(const std::string& host, std::uint16_t port, const std::string& user,
                    const std::string& password, std::size_t n) {
  const int fd = ConnectTcp(host, port);
  // Logs in with the same account the gateway simulator was started with; the answer must carry
  // frame id 2 and result 0.
  if (PbToLoginReq(U(user).c_str(), U(password).c_str(), u"80012345", &OnFrame) != WP_OK)
    throw std::runtime_error("login frame");
  WriteAll(fd, g_frame.data(), g_frame.size());
  std::int32_t id = 0;
  auto body = ReadFrame(fd, id);
  PbParseLoginAck(body.data(), static_cast<std::int32_t>(body.size()), &OnLoginAck);
  if (id != 2 || g_loginResult != 0) throw std::runtime_error("baseline login refused");

  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::u16string> ids;
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back(U("{BASE" + std::to_string(i) + "}"));
    if (PbToSubmitReq(ids.back().c_str(), u"alice", U(Mobile(i)).c_str(), U(Text(i)).c_str(),
                      u"Bench", &OnFrame) != WP_OK)
      throw std::runtime_error("submit frame");
    frames.push_back(g_frame);
  }
  std::vector<double> lat;
  // Write times per frame, stamped by the writer and read by the reader once the frame's
  // answer is in (the simulator answers in order).
  std::vector<std::atomic<std::int64_t>> writtenAt(n);
  const auto start = Clock::now();
  // A writer thread so that reading the answers is not held back by the writes.
  std::thread writer([&] {
    for (std::size_t i = 0; i < n; ++i) {
      writtenAt[i].store(Clock::now().time_since_epoch().count(), std::memory_order_release);
      WriteAll(fd, frames[i].data(), frames[i].size());
    }
  });
  std::size_t answered = 0;
  while (answered < n) {
    body = ReadFrame(fd, id);
    // Frames other than id 4 are skipped. Answers are matched by position, so any answer out of
    // order throws instead of giving a wrong latency.
    if (id != 4) continue;
    const auto now = Clock::now();
    if (PbParseSubmitAck(body.data(), static_cast<std::int32_t>(body.size()), &OnSubmitAck) != WP_OK ||
        g_ackSeq != ids[answered])
      throw std::runtime_error("baseline: answers out of order");
    // Rebuilds the time point from the stored tick count of the frame now answered.
    const Clock::time_point written(Clock::duration(writtenAt[answered].load(std::memory_order_acquire)));
    ++answered;
    lat.push_back(Ms(now - written));
  }
  writer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  // With every frame written at once the latency above counts from the first write; the
  // per-frame figure is one round trip, measured one frame at a time below.
  std::vector<double> rtt;
  // A second connection whose login answer is read but not checked; each frame is then written
  // only after the previous answer arrived.
  const int fd2 = ConnectTcp(host, port);
  PbToLoginReq(U(user).c_str(), U(password).c_str(), u"80012345", &OnFrame);
  WriteAll(fd2, g_frame.data(), g_frame.size());
  ReadFrame(fd2, id);
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = Clock::now();
    WriteAll(fd2, frames[i].data(), frames[i].size());
    do body = ReadFrame(fd2, id);
    while (id != 4);
    rtt.push_back(Ms(Clock::now() - t));
  }
  ::close(fd2);
  PrintRow("bare socket, all frames written at once", n, seconds, lat, "(write .. SubmitAck)");
  double rttTotal = 0;
  for (double r : rtt) rttTotal += r;
  // The time passed is the sum of the round trips in seconds, so the rate is frames per second of
  // pure request/answer time.
  PrintRow("bare socket, one frame at a time", n, rttTotal / 1000.0, rtt, "(write .. SubmitAck)");
}

// The statements the service runs per request, each committing by itself, on a bare
// SQLite file in the given journal mode; returns requests per second.
double SqliteBaseline(const fs::path& file, std::size_t n, const std::string& journal) {
  using namespace kivo::relay;
  // A fresh file per run, so both journal modes start from an empty database.
  fs::remove(file);
  TSQLConnection connection;
  connection.Database = file;
  connection.JournalMode = journal;
  connection.AfterConnect = [](TSQLConnection& c) { RunSetupStatements(c); };
  connection.Open();
  // One timestamp for every row; the clock is not read per statement.
  const std::int32_t now = static_cast<std::int32_t>(std::time(nullptr));
  std::vector<double> lat;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = Clock::now();
    const std::u16string id = U("{SQL" + std::to_string(i) + "}");
    InsertHistory(connection, id, u"alice", U(Mobile(i)), U(Text(i)), U("c" + std::to_string(i)), now);
    SetStatusDone(connection, id);
    if (!SelectSenderCookie(connection, id)) throw std::runtime_error("row not found");
    InsertResult(connection, id, U(Mobile(i)), 0, now);
    lat.push_back(Ms(Clock::now() - t));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  connection.Close();
  PrintRow("bare SQLite (" + journal + " journal), one request's statements", n, seconds, lat,
           "(insert, update, select, insert)");
  // Requests per second, used in the summary as the denominator for Relaycore's throughput.
  return static_cast<double>(n) / seconds;
}

// The long burst: long enough to keep the service thread busy past the watchdog's period.
constexpr std::size_t kLongBurst = 20000;

// What one burst through Relaycore gave.
struct BurstFigures {
  std::size_t n = 0;
  double throughput = 0;  // requests with the gateway's result 0 per second
  double p99First = 0;    // ms
  std::size_t with4 = 0;
  std::size_t twice = 0;  // requests with more than one result
  // True only when every request got the gateway's result 0 within maxWait; main turns a false
  // into exit code 1.
  bool complete = false;
};

// Raises n SMS through the Kivo server (cookies "b<burst>_<i>") and watches their results
// arrive there.
BurstFigures Burst(int kivoControl, int burst, std::size_t n, int intervalMs, int maxWait) {
  kivo::kivoserver::ControlClient kivo(static_cast<std::uint16_t>(kivoControl));
  // Results already stored at the Kivo server, so polling begins after those of earlier bursts.
  const std::size_t resultsBefore = kivo.Call(Json{{"cmd", "results"}})["total"].get<std::size_t>();
  // A per-burst prefix keeps late results of earlier bursts out; "b1_" does not match "b10_5",
  // because the underscore is part of the prefix.
  const std::string prefix = "b" + std::to_string(burst) + "_";
  std::vector<Clock::time_point> sentAt(n);
  const auto start = Clock::now();
  double sendSeconds = 0;
  std::string sendError;
  // The sender uses its own ControlClient so sending and polling do not share a connection. With
  // an interval, each send is paced to start + i × interval, so delays do not add up; the first
  // send goes out at once.
  std::thread sender([&] {
    kivo::kivoserver::ControlClient control(static_cast<std::uint16_t>(kivoControl));
    try {
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && intervalMs > 0)
          std::this_thread::sleep_until(start + i * std::chrono::milliseconds(intervalMs));
        sentAt[i] = Clock::now();
        control.Call({{"cmd", "send"}, {"sender", "alice"}, {"smsSender", "80012345"}, {"mobiles", Mobile(i)},
                      {"msg", Text(i)}, {"cookie", prefix + std::to_string(i)}});
      }
    } catch (const std::exception& e) {
      sendError = e.what();
    }
    // Also set after a failed send, so the rate printed covers only the time until the error.
    sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  });

  // Texts looked up in each result's XML: success counts only as the attribute Result="…", while
  // the time-out text counts anywhere.
  const std::string okText = kivo::codepage::Utf16ToUtf8(u"发送成功");
  const std::string timeoutText = kivo::codepage::Utf16ToUtf8(u"发送超时");
  std::vector<std::optional<Clock::time_point>> firstResult(n), ackResult(n);
  std::vector<bool> got4(n, false);
  std::vector<unsigned> resultCount(n, 0);
  std::size_t seenResults = resultsBefore, acked = 0;
  const auto deadline = start + std::chrono::seconds(maxWait);
  // Each poll asks for the results since the last count seen and advances by the number returned.
  // Latencies are stamped at the poll that first sees a result, so they include up to one 50 ms
  // sleep plus the call.
  while (acked < n && Clock::now() < deadline) {
    const Json results = kivo.Call(Json{{"cmd", "results"}, {"since", seenResults}})["results"];
    const auto now = Clock::now();
    for (const Json& result : results) {
      const std::string cookie = result.value("cookie", "");
      const std::string xml = result.value("xml", "");
      if (cookie.rfind(prefix, 0) != 0) continue;
      // The suffix after the prefix is the request index; indexes outside the burst are ignored.
      const std::size_t i = std::stoul(cookie.substr(prefix.size()));
      if (i >= n) continue;
      if (!firstResult[i]) firstResult[i] = now;
      ++resultCount[i];
      if (xml.find(timeoutText) != std::string::npos) got4[i] = true;
      if (xml.find("Result=\"" + okText + "\"") != std::string::npos && !ackResult[i]) {
        ackResult[i] = now;
        ++acked;
      }
    }
    seenResults += results.size();
    std::this_thread::sleep_for(50ms);
  }
  sender.join();
  if (!sendError.empty()) throw std::runtime_error("raising the SMS events: " + sendError);
  std::vector<double> latFirst, latAck;
  // The end of the throughput interval is the latest result 0; with none, seconds is 0 and the
  // throughput is 0.
  Clock::time_point last = start;
  BurstFigures figures;
  figures.n = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (firstResult[i]) latFirst.push_back(Ms(*firstResult[i] - sentAt[i]));
    if (ackResult[i]) {
      latAck.push_back(Ms(*ackResult[i] - sentAt[i]));
      last = std::max(last, *ackResult[i]);
    }
    if (got4[i]) ++figures.with4;
    if (resultCount[i] > 1) ++figures.twice;
  }
  const double seconds = std::chrono::duration<double>(last - start).count();
  figures.throughput = seconds > 0 ? static_cast<double>(latAck.size()) / seconds : 0;
  figures.p99First = Percentile(latFirst, 99);
  figures.complete = acked == n;

  std::printf("  burst of %zu\n", n);
  PrintRow("Relaycore: send .. first result", latFirst.size(), seconds, latFirst);
  PrintRow("Relaycore: send .. gateway's result 0", latAck.size(), seconds, latAck);
  std::printf("  %-52s %zu of %zu (the gateway acknowledged every one)\n",
              "Relaycore: result 4 although acknowledged", figures.with4, n);
  std::printf("  %-52s %zu of %zu\n", "Relaycore: reported more than once", figures.twice, n);
  std::printf("  %-52s %.2f s for %zu events (%.0f/s)\n", "Kivo server: raising the SMS events",
              sendSeconds, n, static_cast<double>(n) / sendSeconds);
  if (!figures.complete)
    std::printf("  only %zu of %zu requests got the gateway's result within %d s\n", acked, n, maxWait);
  return figures;
}

// ---- the outage run ------------------------------------------------------------------------

struct OutageOptions {
  // Zero skips the outage run; main sets it from --outage.
  int seconds = 0;  // 0: no outage run
  int intervalMs = 3;
  int ackDelayMs = 10000;
};

// Steady traffic through Relaycore while the Kivo server stops for a while and comes back.
// The answers that arrive meanwhile wait for the link; once it is back they are reported
// while new SMS keep coming. Returns false when some SMS got no result.
bool OutageRun(int kivoControl, const std::string& gwHost, int gwControl, const OutageOptions& o,
               int maxWait) {
  // Makes the gateway answer each submit ack-delay milliseconds late for the whole outage run.
  GatewayControl(gwHost, static_cast<std::uint16_t>(gwControl),
                 Json{{"cmd", "ack-mode"}, {"delay_ms", o.ackDelayMs}});
  kivo::kivoserver::ControlClient kivo(static_cast<std::uint16_t>(kivoControl));
  const std::size_t resultsBefore = kivo.Call(Json{{"cmd", "results"}})["total"].get<std::size_t>();
  // Long enough before the stop for answers to flow, and after the return for the link to be
  // built again (its retries double from 10 s) and for steady traffic to follow.
  const auto warm = std::chrono::milliseconds(o.ackDelayMs) + 5s;
  const auto outage = std::chrono::seconds(o.seconds);
  // Traffic continues for at least 40 s after the return, or twice the outage when that is longer.
  const auto after = std::chrono::seconds(std::max(40, 2 * o.seconds));
  const auto start = Clock::now();
  const auto stopAt = start + warm, backAt = stopAt + outage, endAt = backAt + after;

  struct Sms {
    Clock::time_point sentAt;
    std::optional<Clock::time_point> firstResult;
    unsigned results = 0;
    bool timedOut = false;
    bool lost = false;  // raised, but the server dropped the event at its stop
  };
  // Only SMS the server accepted get an index, so cookie numbers stay dense even when sends are
  // refused, while Mobile(i) follows the loop counter.
  std::vector<Sms> sent;  // by index in the cookie; only those the server raised
  std::mutex sentLock;
  std::size_t refused = 0;
  std::thread sender([&] {
    kivo::kivoserver::ControlClient control(static_cast<std::uint16_t>(kivoControl));
    for (std::size_t i = 0;; ++i) {
      // Sends are scheduled on a fixed grid from the start; the loop ends at the first slot at or
      // past endAt.
      const auto at = start + i * std::chrono::milliseconds(o.intervalMs);
      if (at >= endAt) break;
      std::this_thread::sleep_until(at);
      std::size_t index;
      {
        std::lock_guard<std::mutex> lock(sentLock);
        // Only this thread appends, so the size read here is the position the SMS will take once
        // its send succeeds.
        index = sent.size();
      }
      const auto now = Clock::now();
      try {
        control.Call({{"cmd", "send"}, {"sender", "alice"}, {"smsSender", "80012345"},
                      {"mobiles", Mobile(i)}, {"msg", Text(i)}, {"cookie", "o_" + std::to_string(index)}});
        std::lock_guard<std::mutex> lock(sentLock);
        // sentAt is the time taken just before the call, so the server's handling of the send
        // counts in the latency.
        sent.push_back(Sms{now, std::nullopt, 0, false});
      } catch (const std::exception&) {
        // Touched only by this thread and read after join.
        ++refused;  // the server is stopped, or Relaycore has not registered again yet
      }
    }
  });

  const std::string timeoutText = kivo::codepage::Utf16ToUtf8(u"发送超时");
  std::size_t seen = resultsBefore;
  bool stopped = false, back = false;
  // Runs on the main thread while the sender appends, hence the lock. A result whose index is not
  // yet in `sent` is skipped, and `seen` still advances past it.
  auto poll = [&] {
    const Json results = kivo.Call(Json{{"cmd", "results"}, {"since", seen}})["results"];
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(sentLock);
    for (const Json& result : results) {
      const std::string cookie = result.value("cookie", "");
      if (cookie.rfind("o_", 0) != 0) continue;
      const std::size_t i = std::stoul(cookie.substr(2));
      if (i >= sent.size()) continue;
      if (!sent[i].firstResult) sent[i].firstResult = now;
      ++sent[i].results;
      if (result.value("xml", "").find(timeoutText) != std::string::npos) sent[i].timedOut = true;
    }
    seen += results.size();
  };
  // The server is stopped once at stopAt and started again once at backAt, checked between 50 ms
  // polls.
  while (Clock::now() < endAt) {
    if (!stopped && Clock::now() >= stopAt) {
      kivo.Call(Json{{"cmd", "stop"}});
      stopped = true;
    }
    if (!back && Clock::now() >= backAt) {
      kivo.Call(Json{{"cmd", "start"}});
      back = true;
    }
    poll();
    std::this_thread::sleep_for(50ms);
  }
  sender.join();
  // Events still queued at the server when it stopped never reach Relaycore.
  std::size_t lost = 0;
  // Besides results, this reply lists the events the server still held when it stopped.
  const Json tail = kivo.Results(seen);
  for (const Json& event : tail["undelivered"]) {
    const std::string cookie = event.value("cookie", "");
    if (cookie.rfind("o_", 0) != 0) continue;
    const std::size_t i = std::stoul(cookie.substr(2));
    // Dropped SMS are marked so the wait below does not hold out for results that can never come.
    if (i < sent.size() && !sent[i].lost) {
      sent[i].lost = true;
      ++lost;
    }
  }
  auto missing = [&] {
    std::lock_guard<std::mutex> lock(sentLock);
    return std::count_if(sent.begin(), sent.end(),
                         [](const Sms& m) { return !m.firstResult && !m.lost; });
  };
  const auto deadline = Clock::now() + std::chrono::seconds(maxWait);
  // After the traffic ends, polling continues until every SMS that was not dropped has a result,
  // or for at most maxWait seconds.
  while (missing() > 0 && Clock::now() < deadline) {
    poll();
    std::this_thread::sleep_for(50ms);
  }
  poll();

  // The backlog: SMS raised before the stop whose result came after the return. The link
  // is back at the first result reported after the return.
  std::optional<Clock::time_point> linkBack, lastWaiting;
  std::size_t waited = 0, twice = 0, timedOut = 0;
  std::vector<double> afterReturn, afterAnswer;
  for (const Sms& m : sent) {
    twice += m.results > 1;
    timedOut += m.timedOut;
    if (!m.firstResult) continue;
    // The link counts as back at the earliest first result seen at or after the return, whichever
    // SMS it belongs to.
    if (*m.firstResult >= backAt && (!linkBack || *m.firstResult < *linkBack)) linkBack = m.firstResult;
    // A result that waited for the link: its SMS was raised before the stop, and its result came
    // after the return.
    if (m.sentAt < stopAt && *m.firstResult >= backAt) {
      ++waited;
      if (!lastWaiting || *m.firstResult > *lastWaiting) lastWaiting = m.firstResult;
    }
    if (m.sentAt >= backAt) {
      afterReturn.push_back(Ms(*m.firstResult - m.sentAt));
      // The ack delay is taken off and floored at 0, leaving what Relaycore and the link add
      // beyond the gateway's late answer.
      afterAnswer.push_back(std::max(0.0, Ms(*m.firstResult - m.sentAt) - o.ackDelayMs));
    }
  }
  // Seconds from the link's return to the last waiting result; 0 when either time is missing.
  const double drain = linkBack && lastWaiting ? Ms(*lastWaiting - *linkBack) / 1000.0 : 0;
  std::printf("\n  outage: the Kivo server stopped for %d s, one SMS every %d ms, answers %d ms late\n",
              o.seconds, o.intervalMs, o.ackDelayMs);
  std::printf("  %-52s %zu raised (%zu of them dropped by the server at its stop), %zu refused "
              "while the link was down\n",
              "SMS", sent.size(), lost, refused);
  std::printf("  %-52s %zu\n", "results that waited for the link", waited);
  std::printf("  %-52s %.1f s after the server was back\n", "link back (first result reported)",
              linkBack ? Ms(*linkBack - backAt) / 1000.0 : -1.0);
  std::printf("  %-52s %.2f s\n", "backlog drained in (link back .. last waiting result)", drain);
  PrintRow("raised after the return: send .. result", afterReturn.size(), 0, afterReturn);
  PrintRow("the same, beyond the gateway's answer delay", afterAnswer.size(), 0, afterAnswer);
  std::printf("  %-52s %zu result 4, %zu reported more than once, %lld handled without a result\n",
              "once each", timedOut, twice, static_cast<long long>(missing()));
  // Success means every SMS that was not dropped got a result and none was reported twice; result
  // 4 alone does not fail the run.
  return missing() == 0 && twice == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes{200};
  // By default Relaycore and the simulators are looked for beside this executable.
  fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  fs::path runDir;
  int maxWait = 600;
  int intervalMs = 0;
  bool keep = false;
  bool longBurst = false;
  OutageOptions outage;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument; a missing value ends the program with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "relaycore-bench: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "-n") {
      sizes.clear();
      std::istringstream list(value());
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoul(item));
    } else if (a == "--bin") {
      bin = value();
    } else if (a == "--run-dir") {
      runDir = value();
    } else if (a == "--max-wait") {
      maxWait = std::stoi(value());
    } else if (a == "--interval-ms") {
      intervalMs = std::stoi(value());
    } else if (a == "--outage") {
      outage.seconds = std::stoi(value());
    } else if (a == "--outage-interval-ms") {
      // The outage interval is at least 1 ms, so the sender's schedule always moves forward.
      outage.intervalMs = std::max(1, std::stoi(value()));
    } else if (a == "--outage-ack-delay-ms") {
      outage.ackDelayMs = std::stoi(value());
    } else if (a == "--long") {
      longBurst = true;
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::cerr << "relaycore-bench: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  // An empty list or a burst of zero ends with status 2 without a message.
  if (sizes.empty() || std::count(sizes.begin(), sizes.end(), 0u) != 0) return 2;
  // The long burst runs after all bursts given with -n.
  if (longBurst) sizes.push_back(kLongBurst);
  if (runDir.empty()) runDir = fs::temp_directory_path() / ("relaycore-bench-" + std::to_string(::getpid()));
  runDir = fs::absolute(runDir);
  // Only a folder this program made (it leaves a marker) is emptied.
  if (fs::exists(runDir) && !fs::is_empty(runDir) && !fs::exists(runDir / ".relaycore-bench")) {
    std::cerr << "relaycore-bench: " << runDir << " is not empty and not a bench folder\n";
    return 2;
  }
  fs::remove_all(runDir);
  for (const char* sub : {"app", "scm", "pipes", "machine", "logs"}) fs::create_directories(runDir / sub);
  // The marker is written after emptying, so a later run may empty this folder again.
  std::ofstream(runDir / ".relaycore-bench").put('\n');
  ::chmod((runDir / "scm").c_str(), 0770);
  ::setenv("KIVO_SCM_DIR", (runDir / "scm").c_str(), 1);
  ::setenv("KIVO_PIPE_DIR", (runDir / "pipes").c_str(), 1);
  ::setenv("KIVO_MACHINE_DIR", (runDir / "machine").c_str(), 1);
  ::setenv("KIVO_EVENTLOG", (runDir / "logs" / "eventlog.txt").c_str(), 1);
  ::unsetenv("KIVO_SCM_SERVICE");
  ::unsetenv("KIVO_SCM_CONTROL_FD");
  // The real watchdog period: the result-4 figure is about the design as it runs.
  ::unsetenv("RELAYCORE_GATEWAY_CHECK_MS");
  ::signal(SIGPIPE, SIG_IGN);

  const fs::path logs = runDir / "logs";
  const fs::path app = runDir / "app";
  const std::string user = "bench-account", password = "bench:pw";
  bool installed = false;
  int exitCode = 0;
  try {
    // Manager, Kivo server, gateway (on a loopback address of its own: Relaycore dials 9899).
    Spawn("kivo-scmd", {(bin / "kivo-scmd").string(), "--dir", (runDir / "scm").string(), "--foreground",
                        "--shutdown-timeout", "5000"},
          logs / "scmd.out", logs / "scmd.err");
    // The manager must report ready before the service can be installed.
    WaitLine(logs / "scmd.out", "ready", "kivo-scmd");
    // Port 0 lets the simulator choose its ports; it prints them on its "listening" line.
    Spawn("kivo-server-sim", {(bin / "kivo-server-sim").string(), "--port", "0", "--control-port", "0",
                              "--enterprise-number", "80012345", "--short-name", "Bench"},
          logs / "kivo.out", logs / "kivo.err");
    std::istringstream kline(WaitLine(logs / "kivo.out", "listening", "kivo-server-sim"));
    std::string word;
    int kivoPort = 0, kivoControl = 0;
    // That line is read as a word, the service port, a word and the control port.
    kline >> word >> kivoPort >> word >> kivoControl;

    // Each attempt binds the gateway simulator to a random address in 127.2–251.x.x, because
    // Relaycore dials the fixed port 9899. A failed attempt's child is stopped and dropped; there
    // are at most 10 attempts.
    std::mt19937 random(static_cast<unsigned>(::getpid() ^ std::time(nullptr)));
    std::string gwHost;
    int gwControl = 0;
    for (int attempt = 0; attempt < 10 && gwHost.empty(); ++attempt) {
      const std::string host = "127." + std::to_string(2 + random() % 250) + "." +
                               std::to_string(1 + random() % 254) + "." + std::to_string(1 + random() % 254);
      Spawn("smsgw-sim",
            {(bin / "smsgw-sim").string(), "--bind", host, "--port", "9899", "--control-port", "0",
             "--quiet", "--account", user + ":" + password, "--balance", "1000000"},
            logs / "smsgw.out", logs / "smsgw.err");
      // The output must begin with "listening"; it is then parsed like the Kivo server's line.
      if (WaitUntil([&] { return ReadFile(logs / "smsgw.out").rfind("listening", 0) == 0; }, 5s)) {
        std::istringstream g(ReadFile(logs / "smsgw.out"));
        int port = 0;
        g >> word >> port >> word >> gwControl;
        gwHost = host;
      } else {
        StopChild(g_children.back());
        g_children.pop_back();
      }
    }
    if (gwHost.empty()) throw std::runtime_error("smsgw-sim did not start");

    // Relaycore in its own folder, with its account.
    fs::copy_file(bin / "Relaycore", app / "Relaycore");
    // The account as the service reads it: Kivo server on loopback at its chosen port, the gateway
    // at the random address, and the password stored protected under KIVO_MACHINE_DIR.
    kivo::relay::SettingsFile settings(app / "setting.dat");
    settings.WriteString(kivo::relay::keys::kSdkServerAddr, u"127.0.0.1");
    settings.WriteInteger(kivo::relay::keys::kSdkServerPort, kivoPort);
    settings.WriteString(kivo::relay::keys::kSmsServerAddr, U(gwHost));
    settings.WriteString(kivo::relay::keys::kUserName, U(user));
    settings.WritePassword(U(password));
    settings.WriteBool(kivo::relay::keys::kValid, true);
    // Installed from the app folder, so the service's copy is the one copied there.
    if (Run({"./Relaycore", "-install"}, logs / "install.txt", 30s, app) != 0)
      throw std::runtime_error("Relaycore -install failed");
    // From here on the cleanup below stops and uninstalls the service, even if a later step
    // throws.
    installed = true;
    if (Run({(bin / "kivo-sc").string(), "start", "KivoSMSService"}, logs / "start.txt", 30s) != 0)
      throw std::runtime_error("kivo-sc start failed");

    kivo::kivoserver::ControlClient kivo(static_cast<std::uint16_t>(kivoControl));
    std::string lastError = "not yet registered and logged in";
    // Ready when the Kivo server lists a started application and the gateway lists a logged-in
    // session. Each failed check records why, so the error after 30 s names the side still
    // missing.
    const bool ready = WaitUntil(
        [&] {
          try {
            const Json apps = kivo.Call(Json{{"cmd", "apps"}});
            bool started = false;
            for (const auto& app : apps["apps"]) started |= app.value("started", false);
            const Json gateway =
                GatewayControl(gwHost, static_cast<std::uint16_t>(gwControl), Json{{"cmd", "status"}});
            bool loggedIn = false;
            for (const auto& session : gateway["sessions"]) loggedIn |= session.value("logged_in", false);
            if (!(started && loggedIn))
              lastError = std::string("registered and started: ") + (started ? "yes" : "no") +
                          ", logged in at the gateway: " + (loggedIn ? "yes" : "no");
            return started && loggedIn;
          } catch (const std::exception& e) {
            lastError = e.what();
            return false;
          }
        },
        30s, 100ms);
    if (!ready) throw std::runtime_error("Relaycore did not reach both simulators within 30 s: " + lastError);

    std::printf("relaycore-bench: bursts of one mobile each, %s; every submit acknowledged at once (code 0)\n",
                intervalMs > 0 ? ("one every " + std::to_string(intervalMs) + " ms").c_str() : "sent back to back");
    std::printf("  work folder %s\n\n", runDir.c_str());
    std::printf("  %-52s %6s  %10s  %9s  %9s  %9s\n", "", "n", "req/s", "p50 ms", "p99 ms", "max ms");
    std::vector<BurstFigures> bursts;
    for (std::size_t b = 0; b < sizes.size(); ++b) {
      bursts.push_back(Burst(kivoControl, static_cast<int>(b), sizes[b], intervalMs, maxWait));
      if (!bursts.back().complete) exitCode = 1;
    }
    // Rates, so a bounded count serves also the long burst.
    const std::size_t largest = std::min<std::size_t>(*std::max_element(sizes.begin(), sizes.end()), 5000);
    std::printf("\n  baseline\n");
    // Dials the gateway simulator's port directly and logs in a second session with the same
    // account.
    SocketBaseline(gwHost, 9899, user, password, largest);
    const double rollback = SqliteBaseline(runDir / "baseline-delete.sqlite", largest, "delete");
    const double wal = SqliteBaseline(runDir / "baseline-wal.sqlite", largest, "wal");
    std::printf("\n  %-10s %12s %14s %14s %12s %12s %14s\n", "burst", "req/s", "/ SQLite wal",
                "/ SQLite delete", "result 4", "twice", "p99 first ms");
    // The ratio columns divide Relaycore's throughput by each bare SQLite rate.
    for (const auto& f : bursts)
      std::printf("  %-10zu %12.1f %14.2f %14.2f %12zu %12zu %14.0f\n", f.n, f.throughput, f.throughput / wal,
                  f.throughput / rollback, f.with4, f.twice, f.p99First);
    if (outage.seconds > 0 &&
        !OutageRun(kivoControl, gwHost, gwControl, outage, maxWait))
      exitCode = 1;
  } catch (const std::exception& e) {
    std::cerr << "relaycore-bench: " << e.what() << "\n";
    exitCode = 1;
  }

  if (installed) {
    // Stops the service, polls its state until the query prints STOPPED (for up to 20 s), then
    // uninstalls it.
    Run({(bin / "kivo-sc").string(), "stop", "KivoSMSService"}, logs / "stop.txt", 30s);
    WaitUntil([&] {
      Run({(bin / "kivo-sc").string(), "query", "KivoSMSService"}, logs / "query.txt", 10s);
      return ReadFile(logs / "query.txt").find("STOPPED") != std::string::npos;
    }, 20s, 200ms);
    Run({"./Relaycore", "-uninstall"}, logs / "uninstall.txt", 30s, app);
  }
  // In reverse start order, so the simulators end before the manager.
  for (auto it = g_children.rbegin(); it != g_children.rend(); ++it) StopChild(*it);
  // The folder and its logs stay with --keep or after any failure.
  if (!keep && exitCode == 0) fs::remove_all(runDir);
  return exitCode;
}
