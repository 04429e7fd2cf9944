/*
 * Calls the panel's handlers directly with hand-made requests and checks their answers against a
 * real store of kept tickets in the fixture's folder. A ticket enters that store either through
 * keepJob or through a test print, and is then looked up by id, drawn, reprinted or forgotten. The
 * printer target is a plain file, so the bytes that were printed can be read back and compared.
 * The store and the activity log are separate: keepJob fills only the first, so log counts cover
 * just what the handlers did.
 */
#include "panel/ticket_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>

#include "cloud/cloud_client.h"
#include "cloud/cloud_link.h"
#include "panel/pair_routes.h"
#include "panel/printer_routes.h"
#include "printer/kept_tickets.h"
#include "printer/test_ticket.h"
#include "render/ticket_render.h"
#include "tests/support/panel_requests.h"
#include "tests/support/printer_fixture.h"

namespace nubo {
namespace {

using test::get;
using test::jsonBody;
using test::post;

using namespace std::string_literals;

class TicketRoutes : public PrinterFixture {
 protected:
  // An Error is true when something failed, so ASSERT_FALSE stops the test if the store cannot be
  // loaded.
  void SetUp() override { ASSERT_FALSE(kept.load(std::chrono::system_clock::now()).err); }

  // A ticket kept as the job loop keeps one.
  void keepJob(const std::string& id, const std::string& bytes) {
    // One clock reading serves as both the ticket's time and the store's present, so the two
    // cannot disagree.
    const auto now = std::chrono::system_clock::now();
    ASSERT_FALSE(kept.keep({id, "ticket", Timestamp::local(now), true, ""}, bytes, now));
  }

  KeptTickets kept{inDir(kKeptTicketsFolder)};
  // Nothing listens at the agent's server URL.
  CloudLink cloud_{app, cloudClient()};
  // Declared last: members are built in order of declaration, and this one is built from cloud_
  // and the address of kept.
  PanelParts parts{app, printer, cloud_, &kept};
};

// A sale with a pulse for the drawer, its id with characters a path would not carry.
const std::string kSale = "\x1b@VENTA\n\x1bp\x00\x19\xfa\x1dV\x01"s;
const std::string kSaleId = "job/1?&é";

TEST_F(TicketRoutes, TheTicketItsTextAndItsPicture) {
  keepJob(kSaleId, kSale);
  // The id is percent-encoded, é as its two UTF-8 bytes; a bare & would end the parameter early.
  HttpResponse info = handleTicket(parts, get("/api/ticket", "id=job%2F1%3F%26%C3%A9"));
  ASSERT_EQ(200, info.status) << info.body;
  const boost::json::value v = jsonBody(info);
  EXPECT_EQ(v.at("id").as_string(), kSaleId);
  EXPECT_EQ(v.at("kind").as_string(), "ticket");
  EXPECT_TRUE(v.at("ok").as_bool());
  // The size counts the raw bytes, drawer pulse included: 2 + 6 + 5 + 3 = 16.
  EXPECT_EQ(v.at("size").as_int64(), int64_t(kSale.size()));
  EXPECT_EQ(v.at("width").as_int64(), 384);
  EXPECT_EQ(v.at("text").as_string(), "VENTA\n[cajón]\n[corte parcial]\n");
  const RenderedTicket drawn = renderTicket(kSale);
  EXPECT_EQ(v.at("height").as_int64(), drawn.dots.height());

  HttpResponse png = handleTicketPicture(parts, get("/api/ticket-png", "id=job%2F1%3F%26%C3%A9"));
  ASSERT_EQ(200, png.status);
  EXPECT_EQ("image/png", png.header("Content-Type"));
  EXPECT_EQ("no-store", png.header("Cache-Control"));
  ASSERT_GT(png.body.size(), 24u);
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  // A PNG holds its width big-endian in bytes 16 to 19; 384 is 0x0180, so the last two are 1 and
  // 128.
  EXPECT_EQ(static_cast<unsigned char>(png.body[18]), 384 >> 8);
  EXPECT_EQ(static_cast<unsigned char>(png.body[19]), 384 & 0xff);

  // A ticket not kept, or no store at all.
  for (const PanelParts& p : {parts, PanelParts{app, printer, cloud_}}) {
    HttpResponse gone = handleTicket(p, get("/api/ticket", "id=other"));
    EXPECT_EQ(400, gone.status);
    EXPECT_EQ(jsonBody(gone).at("error").as_string(), kTicketGone);
    EXPECT_EQ(400, handleTicketPicture(p, get("/api/ticket-png", "id=other")).status);
  }
}

TEST_F(TicketRoutes, AReprintPrintsTheKeptBytesWithoutTheDrawerPulse) {
  choosePrinter(inDir("printer.bin"));
  keepJob(kSaleId, kSale);
  HttpResponse r = handleReprint(parts, post("/api/reprint", R"({"id":"job/1?&é"})"));
  EXPECT_EQ(200, r.status) << r.body;
  // Only the five bytes of the pulse are gone, leaving 11 of 16; the reset, text and cut stay in
  // order.
  EXPECT_EQ(readAll(inDir("printer.bin")), "\x1b@VENTA\n\x1dV\x01"s);
  auto log = recent();
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(kReprintKind, log[0].Kind);
  EXPECT_EQ("local", log[0].Source);
  EXPECT_TRUE(log[0].OK);
  EXPECT_NE(kSaleId, log[0].ID);
  // The reprint itself is not kept.
  EXPECT_EQ(1u, kept.list(std::chrono::system_clock::now()).size());

  // Gone, or no printer: said so, and shown.
  HttpResponse gone = handleReprint(parts, post("/api/reprint", R"({"id":"other"})"));
  EXPECT_EQ(400, gone.status);
  EXPECT_EQ(jsonBody(gone).at("error").as_string(), kTicketGone);
  choosePrinter("");
  HttpResponse noPrinter = handleReprint(parts, post("/api/reprint", R"({"id":"job/1?&é"})"));
  EXPECT_EQ(400, noPrinter.status);
  log = recent();
  // Three reprints were asked for but two are logged: the unknown id leaves no entry, the missing
  // printer does. The newest entry comes first.
  ASSERT_EQ(2u, log.size());
  EXPECT_FALSE(log[0].OK);
  EXPECT_EQ(log[0].Error, jsonBody(noPrinter).at("error").as_string());
}

TEST_F(TicketRoutes, TheTestTicketIsKeptAndAnUnpairingForgetsAll) {
  app.setUnpairHook([this] { ASSERT_FALSE(kept.clear()); });
  choosePrinter(inDir("printer.bin"));
  ASSERT_EQ(200, handleTest(parts, post("/api/test")).status);
  const auto log = recent();
  ASSERT_EQ(1u, log.size());
  std::string bytes;
  // The activity entry's id is also the key of the kept ticket.
  ASSERT_FALSE(kept.bytesOf(log[0].ID, std::chrono::system_clock::now(), bytes));
  EXPECT_EQ(bytes, readAll(inDir("printer.bin")));
  ASSERT_EQ(200, handleTicket(parts, get("/api/ticket", "id=" + log[0].ID)).status);

  keepJob("job-2", kSale);
  app.updateConfig([](Config& c) { c.Token = "tok"; });
  ASSERT_EQ(200, handleUnpair(parts, post("/api/unpair")).status);
  EXPECT_TRUE(kept.list(std::chrono::system_clock::now()).empty());
  EXPECT_EQ(400, handleTicket(parts, get("/api/ticket", "id=job-2")).status);
}

}  // namespace
}  // namespace nubo
