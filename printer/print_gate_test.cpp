#include "printer/print_gate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "printer/drawer.h"
#include "printer/printer_fixture.h"
#include "panel/printer_routes.h"
#include "printer/test_ticket.h"

namespace nubo {
namespace {

using namespace std::chrono_literals;

class PrintGate : public PrinterFixture {};

TEST_F(PrintGate, NoTargetFailsWithoutTakingThePrintLock) {
  std::unique_lock held(printMu);
  auto result = std::async(std::launch::async, [&] { return app.print("x", "Velanu prueba"); });
  ASSERT_EQ(std::future_status::ready, result.wait_for(5s));
  EXPECT_EQ("no hay impresora elegida en Velanu Nubo", result.get().text());
}

TEST_F(PrintGate, WritesToTheTargetReadBeforeWaitingForTheLock) {
  choosePrinter(inDir("first.bin"));
  std::unique_lock held(printMu);
  auto result = std::async(std::launch::async, [&] { return app.print("doc", "Velanu prueba"); });
  EXPECT_EQ(std::future_status::timeout, result.wait_for(100ms));
  choosePrinter(inDir("second.bin"));
  held.unlock();
  EXPECT_TRUE(result.get().ok());
  EXPECT_EQ("doc", readAll(inDir("first.bin")));
  EXPECT_FALSE(std::filesystem::exists(inDir("second.bin")));
}

TEST_F(PrintGate, FailuresReleaseTheLockAndLaterPrintsWork) {
  ASSERT_EQ(0, ::mkfifo(inDir("fifo").c_str(), 0644));
  for (const std::string& bad :
       {std::string("COM3"), inDir("fifo"), std::string("/dev/full"), dir_, inDir("missing/lp0")}) {
    SCOPED_TRACE(bad);
    choosePrinter(bad);
    EXPECT_FALSE(app.print("x", "Velanu prueba").ok());
    ASSERT_TRUE(printMu.try_lock());
    printMu.unlock();
  }
  choosePrinter(inDir("ok.bin"));
  EXPECT_TRUE(app.print("fine", "Velanu prueba").ok());
  EXPECT_EQ("fine", readAll(inDir("ok.bin")));
}

TEST_F(PrintGate, RefreshPublishesTheStatusAndAlwaysNotifies) {
  auto sub = app.subscribe();
  choosePrinter(inDir("missing/lp0"));
  app.refreshPrinter();
  EXPECT_TRUE(sub->tryTake());
  {
    std::lock_guard lock(app.mu);
    EXPECT_EQ((PrinterStatus{inDir("missing/lp0"), "file", false, "Ruta no disponible"}),
              app.printer);
  }
  app.refreshPrinter();  // same status again
  EXPECT_TRUE(sub->tryTake());
  app.unsubscribe(sub);
}

// Several documents from the job side (print), the test route and the drawer route at the same
// moment. A FIFO is the target because, unlike an appended file, it takes a large document in
// pieces: without the print lock the pieces of two documents would mix.
TEST_F(PrintGate, DocumentsFromEveryPathNeverInterleave) {
  const std::string fifo = inDir("printer");
  {
    std::lock_guard lock(app.mu);
    app.cfg.Printer = fifo;
    app.cfg.OrgName = "Panadería Núñez";
    app.cfg.AgentName = "Caja 1";
  }
  int reader = fifoReader(fifo);
  ASSERT_GE(reader, 0);
  // Keeps the FIFO from reading as ended between documents.
  int keeper = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(keeper, 0);
  std::string stream;
  std::thread drain([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) != 0;) {
      if (n > 0) stream.append(buf, static_cast<std::size_t>(n));
    }
  });

  constexpr int kJobThreads = 3, kRounds = 8;
  constexpr std::size_t kJobSize = 200'000;
  auto jobDocument = [&](int thread, int round) {
    const std::string tag = std::to_string(thread) + "." + std::to_string(round);
    return "<" + tag + ">" + std::string(kJobSize, static_cast<char>('a' + thread)) + "</" + tag +
           ">";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kJobThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r)
        EXPECT_TRUE(app.print(jobDocument(t, r), "Velanu ticket").ok());
    });
  }
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) EXPECT_EQ(200, handleTest(app, post("/api/test")).status);
  });
  threads.emplace_back([&] {
    for (int r = 0; r < kRounds; ++r) EXPECT_EQ(200, handleDrawer(app, post("/api/drawer")).status);
  });
  for (auto& t : threads) t.join();
  ::close(keeper);
  drain.join();
  ::close(reader);

  const std::string ticket = localTestPage("Panadería Núñez", "Caja 1", fifo);
  const std::string pulse = drawerPulse(0);
  const std::size_t dateAt = ticket.find("Fecha:     ") + 11;
  int tickets = 0, pulses = 0, jobs = 0;
  std::string_view rest = stream;
  while (!rest.empty()) {
    if (rest.starts_with(pulse)) {
      ++pulses;
      rest.remove_prefix(pulse.size());
    } else if (rest.starts_with("\x1b@")) {
      ASSERT_GE(rest.size(), ticket.size());
      std::string got(rest.substr(0, ticket.size())), want = ticket;
      got.replace(dateAt, 16, 16, '#');
      want.replace(dateAt, 16, 16, '#');
      ASSERT_EQ(want, got) << "test ticket " << tickets << " is not whole";
      ++tickets;
      rest.remove_prefix(ticket.size());
    } else {
      ASSERT_TRUE(rest.starts_with("<")) << "document " << jobs + tickets + pulses;
      const std::string tag(rest.substr(1, rest.find('>') - 1));
      const std::string want = jobDocument(tag[0] - '0', std::stoi(tag.substr(2)));
      ASSERT_TRUE(rest.starts_with(want)) << "job " << tag << " is not whole";
      ++jobs;
      rest.remove_prefix(want.size());
    }
  }
  EXPECT_EQ(kJobThreads * kRounds, jobs);
  EXPECT_EQ(kRounds, tickets);
  EXPECT_EQ(kRounds, pulses);
}

}  // namespace
}  // namespace nubo
