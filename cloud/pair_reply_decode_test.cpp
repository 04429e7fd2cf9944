/*
 * Feeds literal JSON bodies to the decoders and checks the values or the error that come back,
 * with no network call. A table of pairing replies goes through decodePairReply row by row,
 * covering both the shape of the JSON and the token check that follows it. A local record type
 * then drives the general helpers over a list and an optional, which the pairing reply lacks, and
 * the last test looks up a member in a parsed object. The tests share no state. Spanish error
 * texts given here are compared whole, so rewording one in the decoders means changing it here
 * too.
 */
#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <optional>

#include "cloud/pairing.h"
#include "core/json_decode.h"

namespace nubo {
namespace {

// Rows are aggregate-initialised in member order, so a failing row can stop after error. In a
// success row a field left out is still checked, against its default: "later member wins" also
// requires an empty agent id and a pin of 0.
struct PairCase {
  const char* name;
  const char* body;
  const char* error;  // "" for success, nullptr for any failure
  const char* token = "";
  const char* agentID = "";
  const char* agentName = "";
  int64_t drawerPin = 0;
  const char* orgName = "";
};

TEST(DecodePairReply, Cases) {
  const PairCase cases[] = {
      {"full reply",
       R"({"token":"t1","agent":{"id":"a1","name":"Caja 1","drawer_pin":1},"org":{"name":"Pan"}})",
       "", "t1", "a1", "Caja 1", 1, "Pan"},
      {"extra keys at every level",
       R"({"x":[1,{}],"token":"t1","agent":{"id":"a1","extra":null,"name":"C","drawer_pin":0,)"
       R"("more":{"a":1}},"org":{"name":"P","plan":"pro"},"y":1.5})",
       "", "t1", "a1", "C", 0, "P"},
      {"names in other letter case", R"({"TOKEN":"t1","Agent":{"ID":"a1","Drawer_Pin":1}})", "",
       "t1", "a1", "", 1},
      {"later member wins", R"({"token":"b","Token":"a"})", "", "a"},
      {"drawer_pin absent is 0", R"({"token":"t","agent":{"id":"a"}})", "", "t", "a"},
      {"null members change nothing",
       R"({"token":"t","agent":{"id":null,"drawer_pin":null},"org":null})", "", "t"},
      {"token of the wrong type", R"({"token":5})",
       "no se puede leer number como texto en el campo token"},
      {"drawer_pin as text", R"({"token":"t","agent":{"drawer_pin":"1"}})",
       "no se puede leer string como entero en el campo drawer_pin"},
      {"drawer_pin with a fraction", R"({"token":"t","agent":{"drawer_pin":1.5}})",
       "no se puede leer number como entero en el campo drawer_pin"},
      {"drawer_pin written as 1.0", R"({"token":"t","agent":{"drawer_pin":1.0}})", nullptr},
      {"drawer_pin in exponent form", R"({"token":"t","agent":{"drawer_pin":1e0}})", nullptr},
      {"drawer_pin past 64 bits", R"({"token":"t","agent":{"drawer_pin":9223372036854775808}})",
       nullptr},
      {"agent as a list", R"({"token":"t","agent":[]})",
       "no se puede leer array como objeto en el campo agent"},
      {"whole reply a list", R"([{"token":"t"}])",
       "no se puede leer array como objeto en el campo (raíz)"},
      {"empty body", "", nullptr},
      {"body cut short", R"({"token":"t","agent":{"id")", nullptr},
      {"trailing bytes", R"({"token":"t"} x)", nullptr},
      {"no token", R"({"agent":{"id":"a"}})", "Velanu no ha enviado un token válido"},
      {"null reply", "null", "Velanu no ha enviado un token válido"},
      {"token that would end a header line", R"({"token":"t\r\nX-Evil: 1"})",
       "Velanu no ha enviado un token válido"},
  };
  for (const PairCase& c : cases) {
    // The rows share the same assertions, so this puts the row's name in a failure message.
    SCOPED_TRACE(c.name);
    // Made anew for each row, so a value decoded by one cannot satisfy the next.
    PairReply r;
    Error err = decodePairReply(c.body, r);
    // Has to come first: the code below dereferences error.
    if (c.error == nullptr) {
      EXPECT_TRUE(err);
      EXPECT_FALSE(err.text().empty());
      continue;
    }
    EXPECT_EQ(err.text(), c.error);
    // After an expected failure the contents of r are left unchecked.
    if (*c.error) continue;
    EXPECT_FALSE(err);
    EXPECT_EQ(r.Token, c.token);
    EXPECT_EQ(r.Agent.ID, c.agentID);
    EXPECT_EQ(r.Agent.Name, c.agentName);
    EXPECT_EQ(r.Agent.DrawerPin, c.drawerPin);
    EXPECT_EQ(r.Org.Name, c.orgName);
  }
}

// A reply shaped like the job poll's: an optional integer and a list of records.
struct SampleJob {
  std::string ID, Kind;
};
// The optional tells an absent pin from a pin of 0, which PairReply's plain integer cannot.
struct SampleReply {
  std::vector<SampleJob> Jobs;
  std::optional<int64_t> DrawerPin;
};

// Nested callbacks follow the nesting of the JSON: the object hands "jobs" to the lambda, which
// fills r.Jobs one element at a time. The "job" label is what an error names for a bad element, as
// with [5] below.
Error decodeJobs(std::string_view body, SampleReply& r) {
  return decodeBody(body, [&](const boost::json::value& v) {
    return decodeObject(
        v, {{"jobs",
             [&](const boost::json::value& list) {
               return decodeArray(
                   list, "jobs", r.Jobs, [](const boost::json::value& j, SampleJob& job) {
                     return decodeObject(j, "job", {field("id", job.ID), field("kind", job.Kind)});
                   });
             }},
            field("drawer_pin", r.DrawerPin)});
  });
}

TEST(DecodeValue, OptionalsAndLists) {
  SampleReply r;
  ASSERT_FALSE(
      decodeJobs(R"({"jobs":[{"id":"j1","kind":"ticket"},{"id":"j2"}],"drawer_pin":1})", r));
  // ASSERT rather than EXPECT, because indexing a shorter vector below would be undefined.
  ASSERT_EQ(r.Jobs.size(), 2u);
  EXPECT_EQ(r.Jobs[0].ID, "j1");
  EXPECT_EQ(r.Jobs[0].Kind, "ticket");
  EXPECT_EQ(r.Jobs[1].ID, "j2");
  EXPECT_EQ(r.DrawerPin, 1);

  SampleReply absent;
  ASSERT_FALSE(decodeJobs(R"({"jobs":null})", absent));
  EXPECT_TRUE(absent.Jobs.empty());
  EXPECT_FALSE(absent.DrawerPin.has_value());

  SampleReply nulled;
  // Set beforehand so that the null has something to clear. A plain field keeps its value on null
  // instead, as the pairing table expects.
  nulled.DrawerPin = 1;
  ASSERT_FALSE(decodeJobs(R"({"drawer_pin":null})", nulled));
  EXPECT_FALSE(nulled.DrawerPin.has_value());

  SampleReply wrong;
  EXPECT_EQ(decodeJobs(R"({"jobs":{"id":"j1"}})", wrong).text(),
            "no se puede leer object como lista en el campo jobs");
  EXPECT_EQ(decodeJobs(R"({"jobs":[5]})", wrong).text(),
            "no se puede leer number como objeto en el campo job");
}

TEST(FindMember, LastMatchInAnyLetterCase) {
  boost::json::value v;
  ASSERT_FALSE(parseJSON(R"({"error":"a","ERROR":"b","other":1})", v));
  const boost::json::value* e = findMember(v.get_object(), "error");
  // Ends the test on null, before e is dereferenced. Both "error" and "ERROR" match, and the later
  // one gives "b".
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->get_string(), "b");
  EXPECT_EQ(findMember(v.get_object(), "missing"), nullptr);
}

}  // namespace
}  // namespace nubo
