// The job path against the simulated service on loopback:
//   - latency from a job entering the simulator's queue to its bytes being on the printer file,
//     for the agent's job loop and for a bare long-poll client (the network's share);
//   - throughput of printed and acknowledged jobs, with the durable record of printed jobs (as the
//     agent runs) and without it (ids in memory only);
//   - the agent's own work per job (decode, print, bookkeeping), timed in-process, with and
//     without the durable record, and the record's append and flush on its own.
// The record lives in the bench's temporary folder: on tmpfs its flush costs nothing, so the
// report names the folder's file system.
// Prints a small report; run through bench/loops/run.sh.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloud_client.h"
#include "cloud/pairing.h"
#include "cloud/work_loop.h"
#include "core/app.h"
#include "core/base64.h"
#include "core/clock.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "tests/support/agent_parts.h"
#include "tests/support/fake_cloud_service.h"
#include "tests/support/fakes.h"
#include "tests/support/sim_harness.h"

using namespace nubo;
using namespace nubo::testing;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

double ms(Steady::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Summary {
  double median, p99, max;
};

Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.99), v.back()};
}

std::string ticket(int i) {
  // About the size of a real ticket: a header, a dozen lines, a cut.
  std::string t =
      "\x1b@\x1b"
      "a\x01Panaderia Nunez\n";
  for (int l = 0; l < 12; ++l) t += "Barra de pan x1            1,20\n";
  t += "Ticket " + std::to_string(i) + "\n\x1dV\x42";
  return t;
}

std::string jobJson(const std::string& id, const std::string& bytes) {
  JsonWriter w;
  w.beginObject().member("id", id).member("kind", "ticket").member("payload", base64Encode(bytes));
  w.endObject();
  return w.take();
}

// Waits until the printer file grows past size; returns when it did.
Steady::time_point waitGrowth(int inotifyFd, const std::string& path, uintmax_t size) {
  while (true) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > size && !ec) return Steady::now();
    pollfd p{inotifyFd, POLLIN, 0};
    poll(&p, 1, 1000);
    char buf[4096];
    if (p.revents & POLLIN) (void)read(inotifyFd, buf, sizeof buf);
  }
}

const char* fileSystemOf(const std::string& path) {
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:
      return "ext2/3/4";
    case 0x01021994:
      return "tmpfs: the flush costs nothing here";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    default:
      return "other";
  }
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int latencyRuns = argc > 1 ? std::atoi(argv[1]) : 300;
  int throughputJobs = argc > 2 ? std::atoi(argv[2]) : 3000;

  char tmpl[] = "/tmp/nubo-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string printer = dir + "/printer.bin";
  int logFd = open((dir + "/agent.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Logger::setFd(logFd);

  // Two simulators: one for the agent, one for a bare client that holds the same long poll and
  // is answered (the network's and the simulator's share). Runs alternate, so both meet the
  // same load on this shared machine.
  SimProcess sim, bareSim;
  if (!sim.start(15000) || !bareSim.start(15000)) {
    std::fprintf(stderr, "simulator did not start\n");
    return 1;
  }
  sim.offerPairing("benchtok");
  bareSim.offerPairing("benchtok");

  Context background = Context::background();
  CloudClient& client = cloudClient();
  {
    CloudRequest pairReq;
    std::string pairBody = R"({"code":"123456","version":"0.1.1","host_name":"bench"})";
    pairReq.method = "POST";
    pairReq.url = bareSim.url() + "/api/pos-agent/pair";
    pairReq.headers = {"Content-Type: application/json"};
    pairReq.body = &pairBody;
    CloudReply pairReply;
    client.perform(background, pairReq, pairReply);
  }
  auto bareRun = [&](int i) {
    CloudRequest poll;
    poll.method = "GET";
    poll.url = bareSim.url() + "/api/pos-agent/jobs?wait=15";
    poll.headers = {"Authorization: Bearer benchtok"};
    CloudReply reply;
    Steady::time_point answered;
    std::thread poller([&] {
      client.perform(background, poll, reply);
      answered = Steady::now();
    });
    std::this_thread::sleep_for(5ms);  // the poll is held by now
    auto t0 = Steady::now();
    bareSim.queueRaw(R"({"jobs":[)" + jobJson("bare" + std::to_string(i), ticket(i)) + "]}");
    poller.join();
    return ms(answered - t0);
  };

  AppSettings settings;
  settings.cfgPath = dir + "/config.json";
  settings.serverURL = sim.url();
  Config cfg;
  cfg.Printer = printer;
  test::AgentParts parts(settings, cfg);
  SystemClock clock;
  const std::string printedPath = dir + "/" + kPrintedJobsFile;
  auto work = std::make_unique<WorkLoop>(parts.app, parts.cloud, parts.printer, clock, printedPath);
  {
    std::FILE* f = std::fopen(printer.c_str(), "w");
    std::fclose(f);
  }
  Context life = Context::background().withCancel();
  if (Error e = pair(parts.app, parts.cloud, life, "123456")) {
    std::fprintf(stderr, "pair: %s\n", e.text().c_str());
    return 1;
  }
  int ino = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(ino, printer.c_str(), IN_MODIFY);
  std::jthread loop([&] { work->workLoop(life); });
  std::this_thread::sleep_for(100ms);
  auto agentRun = [&](int i) {
    std::this_thread::sleep_for(5ms);  // the last result is posted and the next poll held
    auto size = std::filesystem::file_size(printer);
    auto t0 = Steady::now();
    sim.queueRaw(R"({"jobs":[)" + jobJson("lat" + std::to_string(i), ticket(i)) + "]}");
    return ms(waitGrowth(ino, printer, size) - t0);
  };

  // 1 and 2. Latency from the queue to the bare client's answer and to the printer file.
  std::vector<double> bare, agent, diff;
  for (int i = 0; i < latencyRuns; ++i) {
    bare.push_back(bareRun(i));
    agent.push_back(agentRun(i));
    diff.push_back(agent.back() - bare.back());
  }

  // 3. Throughput: jobs queued in answers of 50, until every one is printed and acknowledged;
  // first with the durable record, then by a loop that keeps the ids in memory only.
  struct Throughput {
    double seconds, cpu;
  };
  auto throughput = [&](const std::string& prefix) {
    sim.post("/_sim/clear-requests", "{}");
    std::this_thread::sleep_for(50ms);
    double cpu0 = cpuSeconds();
    auto t0 = Steady::now();
    for (int i = 0; i < throughputJobs; i += 50) {
      std::string batch = R"({"jobs":[)";
      for (int k = i; k < std::min(throughputJobs, i + 50); ++k) {
        if (k > i) batch += ",";
        batch += jobJson(prefix + std::to_string(k), ticket(k));
      }
      sim.queueRaw(batch + "]}");
    }
    while (true) {
      auto results = sim.results();
      if (results.contains(prefix + std::to_string(throughputJobs - 1))) break;
      std::this_thread::sleep_for(20ms);
    }
    return Throughput{std::chrono::duration<double>(Steady::now() - t0).count(),
                      cpuSeconds() - cpu0};
  };
  const Throughput durable = throughput("tp");
  life.cancel();
  loop.join();
  life = Context::background().withCancel();
  work = std::make_unique<WorkLoop>(parts.app, parts.cloud, parts.printer, clock);
  loop = std::jthread([&] { work->workLoop(life); });
  const Throughput inMemory = throughput("tm");
  life.cancel();
  loop.join();

  // 4. The agent's own work per job, without the network: decode the answer, then the job as
  // the loop runs it (decode the payload, print it through the printer worker, record it, build
  // its result), its result taken by a stand-in service that answers at once.
  AppSettings localSettings;
  localSettings.cfgPath = dir + "/config2.json";
  Config localCfg;
  localCfg.Printer = dir + "/printer2.bin";
  test::AgentParts local(localSettings, localCfg);
  test::FakeCloudService standIn(
      [](const test::FakeCloudService::Call&) { return test::FakeCloudService::Answer{}; });
  std::string answer = R"({"jobs":[)" + jobJson("own", ticket(1)) + R"(],"drawer_pin":0})";
  const int ownRuns = 5000;
  // Runs alternate between the two loops, so both meet the same load on this shared machine.
  WorkLoop ownMemory(local.app, standIn, local.printer, clock);
  WorkLoop ownDurable(local.app, standIn, local.printer, clock, dir + "/printed-jobs-own");
  std::vector<double> ownMem, ownDur;
  for (int i = 0; i < ownRuns; ++i) {
    for (auto [loop, out] : {std::pair{&ownMemory, &ownMem}, std::pair{&ownDurable, &ownDur}}) {
      auto s = Steady::now();
      JobsReply r;
      decodeJobsReply(answer, r);
      loop->runJob(background, r.Jobs[0].ID + std::to_string(i), r.Jobs[0].Kind, r.Jobs[0].Payload);
      out->push_back(ms(Steady::now() - s));
    }
  }

  // 5. The record alone: one append and its flush.
  PrintedJobs record(dir + "/printed-jobs-alone");
  record.load(std::chrono::system_clock::now());
  std::vector<double> appends;
  for (int i = 0; i < ownRuns; ++i) {
    auto s = Steady::now();
    (void)record.record("job-" + std::to_string(i), std::chrono::system_clock::now());
    appends.push_back(ms(Steady::now() - s));
  }

  Summary b = summarize(bare), a = summarize(agent), d = summarize(diff), om = summarize(ownMem),
          od = summarize(ownDur), ap = summarize(appends);
  std::printf("ticket size: %zu bytes\n", ticket(1).size());
  std::printf("queue -> answer, bare long-poll client (%d runs): median %.3f ms, p99 %.3f ms\n",
              latencyRuns, b.median, b.p99);
  std::printf(
      "queue -> bytes on the printer file, agent (%d runs): median %.3f ms, p99 %.3f ms, "
      "max %.3f ms\n",
      latencyRuns, a.median, a.p99, a.max);
  std::printf("agent minus bare client, run by run: median %.3f ms, p99 %.3f ms\n", d.median,
              d.p99);
  std::printf("record of printed jobs in %s (%s)\n", dir.c_str(), fileSystemOf(dir));
  std::printf(
      "agent's own work per job (decode, print to file, record, result; %d runs each):\n"
      "  ids in memory only:      median %.3f ms, p99 %.3f ms\n"
      "  with the durable record: median %.3f ms, p99 %.3f ms\n",
      ownRuns, om.median, om.p99, od.median, od.p99);
  std::printf("the record alone, append and fdatasync (%d runs): median %.3f ms, p99 %.3f ms\n",
              ownRuns, ap.median, ap.p99);
  for (auto [name, t] :
       {std::pair{"with the durable record", durable}, std::pair{"ids in memory only", inMemory}}) {
    std::printf(
        "throughput, %s: %d jobs printed and acknowledged in %.2f s = %.0f jobs/s; "
        "CPU of this process %.1f us/job\n",
        name, throughputJobs, t.seconds, throughputJobs / t.seconds, t.cpu / throughputJobs * 1e6);
  }

  sim.stop();
  bareSim.stop();
  Logger::setFd(-1);
  std::filesystem::remove_all(dir);
  return 0;
}
