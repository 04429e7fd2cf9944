// The job path against the simulated service on loopback:
//   - latency from a job entering the simulator's queue to its bytes being on the printer file,
//     for the agent's job loop and for a bare long-poll client (the network's share);
//   - throughput of printed and acknowledged jobs;
//   - the agent's own work per job (decode, print, bookkeeping), timed in-process.
// Prints a small report; run through bench/loops/run.sh.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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
  WorkLoop work(parts.app, parts.cloud, parts.printer, clock);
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
  std::jthread loop([&] { work.workLoop(life); });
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

  // 3. Throughput: jobs queued in answers of 50, until every one is printed and acknowledged.
  sim.post("/_sim/clear-requests", "{}");
  std::this_thread::sleep_for(50ms);
  double cpu0 = cpuSeconds();
  auto t0 = Steady::now();
  for (int i = 0; i < throughputJobs; i += 50) {
    std::string batch = R"({"jobs":[)";
    for (int k = i; k < std::min(throughputJobs, i + 50); ++k) {
      if (k > i) batch += ",";
      batch += jobJson("tp" + std::to_string(k), ticket(k));
    }
    sim.queueRaw(batch + "]}");
  }
  while (true) {
    auto results = sim.results();
    if (results.contains("tp" + std::to_string(throughputJobs - 1))) break;
    std::this_thread::sleep_for(20ms);
  }
  double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;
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
  WorkLoop localWork(local.app, standIn, local.printer, clock);
  std::string answer = R"({"jobs":[)" + jobJson("own", ticket(1)) + R"(],"drawer_pin":0})";
  const int ownRuns = 5000;
  std::vector<double> own;
  for (int i = 0; i < ownRuns; ++i) {
    auto s = Steady::now();
    JobsReply r;
    decodeJobsReply(answer, r);
    localWork.runJob(background, r.Jobs[0].ID + std::to_string(i), r.Jobs[0].Kind,
                     r.Jobs[0].Payload);
    own.push_back(ms(Steady::now() - s));
  }

  Summary b = summarize(bare), a = summarize(agent), d = summarize(diff), o = summarize(own);
  std::printf("ticket size: %zu bytes\n", ticket(1).size());
  std::printf("queue -> answer, bare long-poll client (%d runs): median %.3f ms, p99 %.3f ms\n",
              latencyRuns, b.median, b.p99);
  std::printf(
      "queue -> bytes on the printer file, agent (%d runs): median %.3f ms, p99 %.3f ms, "
      "max %.3f ms\n",
      latencyRuns, a.median, a.p99, a.max);
  std::printf("agent minus bare client, run by run: median %.3f ms, p99 %.3f ms\n", d.median,
              d.p99);
  std::printf(
      "agent's own work per job (decode, print to file, record, result; %d runs): median %.3f ms, "
      "p99 %.3f ms\n",
      ownRuns, o.median, o.p99);
  std::printf(
      "throughput: %d jobs printed and acknowledged in %.2f s = %.0f jobs/s; "
      "CPU of this process %.1f us/job\n",
      throughputJobs, seconds, throughputJobs / seconds, cpu / throughputJobs * 1e6);

  sim.stop();
  bareSim.stop();
  Logger::setFd(-1);
  std::filesystem::remove_all(dir);
  return 0;
}
