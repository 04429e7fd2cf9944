// The record of printed jobs on a full disk.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/printed_jobs.h"
#include "cloud/work_loop.h"
#include "core/json_writer.h"
#include "tests/disk/small_disk.h"
#include "tests/support/agent_parts.h"
#include "tests/support/fake_cloud_service.h"
#include "tests/support/fakes.h"
#include "tests/support/job_replies.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

using test::FakeCloudService;
using Answer = FakeCloudService::Answer;
using Call = FakeCloudService::Call;

// A ticket's first step on disk ("sending") comes before its first byte: on the full disk it
// cannot be written, so that ticket and the ones after it wait unprinted, with the cause, until
// the disk has room again; then they print, and the record holds every printed id.
TEST(FullDisk, TicketsWaitWhileTheRecordOfPrintedJobsCannotGrow) {
  test::SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  test::TempDir tmp;
  const std::string path = disk.file(kPrintedJobsFile);
  Config cfg;
  cfg.Token = "tok";
  cfg.Printer = "/dev/usb/lp0";
  auto port = std::make_shared<test::FakePrinterPort>();
  test::AgentParts agent(test::settingsIn(tmp), cfg, port);
  test::FakeClock clock;
  const Context life = Context::background().withCancel();
  std::string shownWhileFull;
  int polls = 0;
  FakeCloudService cloud([&](const Call& c) -> Answer {
    if (c.path != kJobsPollPath) return {};
    switch (polls++) {
      case 0:
        disk.fill();
        return {{}, test::jobsReplyJSON({{"j1", "J1"}, {"j2", "J2"}})};
      case 1:
        shownWhileFull = agent.app.jobsRecordError();
        disk.release();
        return {{}, test::jobsReplyJSON({{"j1", "J1"}, {"j2", "J2"}, {"j3", "J3"}})};
      default:
        life.cancel();
        return {life.err()};
    }
  });
  WorkLoop work(agent.app, cloud, agent.printer, clock, path);
  work.workLoop(life);

  std::vector<std::string> printed;
  for (const auto& d : port->documents()) printed.push_back(d.bytes);
  EXPECT_EQ(printed, (std::vector<std::string>{"J1", "J2", "J3"}));
  std::vector<std::string> results;
  for (const Call& c : cloud.callsTo("POST", "/api/pos-agent/jobs/")) {
    results.push_back(c.path + " " + c.body);
  }
  JsonWriter refusal;
  refusal.beginObject()
      .member("ok", false)
      .member("error",
              std::string(kJobsRecordRefusal) + "write " + path + ": no space left on device")
      .endObject();
  EXPECT_EQ(results, (std::vector<std::string>{
                         jobResultPath("j1") + " " + refusal.str(),
                         jobResultPath("j2") + " " + refusal.str(),
                         jobResultPath("j1") + R"( {"ok":true})",
                         jobResultPath("j2") + R"( {"ok":true})",
                         jobResultPath("j3") + R"( {"ok":true})",
                     }));
  EXPECT_EQ(shownWhileFull,
            std::string(kJobsRecordRefusal) + "No queda espacio en el disco: " + path);
  EXPECT_EQ(agent.app.jobsRecordError(), "");

  PrintedJobs onDisk(path);
  onDisk.load(clock.now());
  EXPECT_EQ(onDisk.ids().size(), 3u);
}

}  // namespace
}  // namespace nubo
