/*
 * Runs saveConfig and loadConfig on a real config.json in a temporary folder and checks the exact
 * text of the file, the record that comes back and what was logged. The fixture points the Logger
 * at a file in that same folder, so silence can be tested as well as wording. The first tests pin
 * the layout and the round trip, the next the decoding rules, and the rest what happens when the
 * file is missing, unreadable, damaged, too large or cannot be replaced. In these last cases
 * saveAllowed decides whether a later save may replace the file.
 */
#include "core/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/file_util.h"
#include "core/log.h"
#include "tests/support/as_other_user.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/config.json";
    logPath_ = dir_ + "/log";
    // O_APPEND lets the log grow through a whole test, so a test can note its length before a load
    // and look at just what was added.
    logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    Logger::setFd(logFd_);
  }
  void TearDown() override {
    // The Logger lets go of the descriptor before it is closed; otherwise a later line could go to
    // a closed descriptor or to another file given the same number.
    Logger::setFd(-1);
    ::close(logFd_);
  }
  // A failed ASSERT here leaves this helper but not the test that called it.
  void write(const std::string& text) { ASSERT_TRUE(writeFileWithMode(path_, text, 0600).ok()); }
  std::string read(const std::string& p) {
    std::string s;
    readFile(p, s);
    return s;
  }
  std::string log() { return read(logPath_); }

  test::TempDir tmp_;
  std::string dir_, path_, logPath_;
  int logFd_ = -1;
};

TEST_F(ConfigFile, FreshRecordWritesThreeMembers) {
  Config c;
  // The three members checked below are the ones encodeConfig writes whatever their value; empty
  // texts, an empty identity and an empty list leave no member.
  c.SetupDone = true;
  ASSERT_TRUE(saveConfig(path_, c).ok());
  EXPECT_EQ("{\n  \"drawer_pin\": 0,\n  \"setup_done\": true,\n  \"printer_manual\": false\n}",
            read(path_));
  struct stat st {};
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  // The token is in the file in mere base64, so no other user may read it. The mask drops the file
  // type bits from st_mode.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(ConfigFile, FullRecordLayoutAndRoundTrip) {
  Config c;
  c.Server = "https://x.test/";
  // The length is given because the literal holds a NUL: without it the string would stop after
  // two bytes. The four bytes 74 FF 00 6B become "dP8Aaw==" in the file.
  c.Token = std::string("t\xff\x00k", 4);  // not UTF-8, NUL inside
  c.AgentID = "a1";
  c.AgentName = "Caja <1>";
  c.OrgName = "Panadería & Co";
  c.Printer = "/dev/usb/lp0";
  c.DrawerPin = 1;
  c.PrinterManual = true;
  // The half second and the +01:00 offset must come back as written, not turned into UTC.
  auto t = Timestamp::parse("2026-12-15T10:04:05.5+01:00");
  c.PendingDrawerLogs = {{*t, "Prueba desde el ordenador"}, {*t, "otra"}};
  ASSERT_TRUE(saveConfig(path_, c).ok());
  EXPECT_EQ(
      "{\n"
      "  \"server\": \"https://x.test/\",\n"
      "  \"token_enc\": \"dP8Aaw==\",\n"
      "  \"agent_id\": \"a1\",\n"
      "  \"agent_name\": \"Caja \\u003c1\\u003e\",\n"
      "  \"org_name\": \"Panadería \\u0026 Co\",\n"
      "  \"printer\": \"/dev/usb/lp0\",\n"
      "  \"drawer_pin\": 1,\n"
      "  \"setup_done\": false,\n"
      "  \"printer_manual\": true,\n"
      "  \"pending_drawer_logs\": [\n"
      "    {\n"
      "      \"at\": \"2026-12-15T10:04:05.5+01:00\",\n"
      "      \"reason\": \"Prueba desde el ordenador\"\n"
      "    },\n"
      "    {\n"
      "      \"at\": \"2026-12-15T10:04:05.5+01:00\",\n"
      "      \"reason\": \"otra\"\n"
      "    }\n"
      "  ]\n"
      "}",
      read(path_));
  Config back = loadConfig(path_).config;
  // The whole records can be compared because saveConfig also updated TokenEnc in c, the same text
  // that loadConfig reads into back.
  EXPECT_EQ(c, back);
  EXPECT_EQ(std::string("t\xff\x00k", 4), back.Token);

  // Unpairing and emptying texts removes their members, token_enc included.
  back.Token.clear();
  back.AgentID.clear();
  back.Server.clear();
  // back.TokenEnc still holds the old base64 here; the save recomputes it from the empty Token,
  // which is why clearing Token is enough to unpair.
  ASSERT_TRUE(saveConfig(path_, back).ok());
  std::string text = read(path_);
  EXPECT_EQ(std::string::npos, text.find("token_enc"));
  EXPECT_EQ(std::string::npos, text.find("agent_id"));
  EXPECT_EQ(std::string::npos, text.find("server"));
}

// The identity of a USB printer sits right after the target it belongs to, and only when there
// is one; a file without it reads as before.
TEST_F(ConfigFile, PrinterIdentityBesideTheTarget) {
  Config c;
  c.Printer = "/dev/usb/lp0";
  // The serial is left empty on purpose: the identity is omitted only when all six texts are
  // empty, so one empty text is still written as "".
  c.PrinterIdentity =
      UsbIdentity{"MFG:Approx;MDL:appPOS58MU;", "0416", "5011", "", "Approx", "POS58 <USB>"};
  ASSERT_TRUE(saveConfig(path_, c).ok());
  EXPECT_EQ(
      "{\n"
      "  \"printer\": \"/dev/usb/lp0\",\n"
      "  \"printer_identity\": {\n"
      "    \"device_id\": \"MFG:Approx;MDL:appPOS58MU;\",\n"
      "    \"vendor_id\": \"0416\",\n"
      "    \"product_id\": \"5011\",\n"
      "    \"serial\": \"\",\n"
      "    \"manufacturer\": \"Approx\",\n"
      "    \"product\": \"POS58 \\u003cUSB\\u003e\"\n"
      "  },\n"
      "  \"drawer_pin\": 0,\n"
      "  \"setup_done\": false,\n"
      "  \"printer_manual\": false\n"
      "}",
      read(path_));
  EXPECT_EQ(c, loadConfig(path_).config);

  c.PrinterIdentity = {};
  ASSERT_TRUE(saveConfig(path_, c).ok());
  EXPECT_EQ(std::string::npos, read(path_).find("printer_identity"));
}

TEST_F(ConfigFile, AnIdentityThatDoesNotReadIsDroppedAlone) {
  // Two values that are not objects, two with a member of the wrong type, then null and an empty
  // object, which leave the identity empty without being errors of the file.
  const char* identities[] = {
      R"("x")", R"([1])", R"({"vendor_id":416})", R"({"serial":{"a":1}})", "null", "{}",
  };
  for (const char* identity : identities) {
    SCOPED_TRACE(identity);
    // The identity stands between other members, so the checks show that decoding goes on after
    // it: "dG9r" is "tok" in base64, and drawer_pin comes later.
    write(std::string(R"({"token_enc":"dG9r","printer":"/dev/usb/lp1","printer_identity":)") +
          identity + R"(,"drawer_pin":1})");
    const std::string before = log();
    LoadedConfig got = loadConfig(path_);
    // Dropping an identity is silent, since decodeIdentity discards the error and reports success.
    EXPECT_EQ("", log().substr(before.size()));
    EXPECT_EQ("tok", got.config.Token);
    EXPECT_EQ("/dev/usb/lp1", got.config.Printer);
    EXPECT_EQ(1, got.config.DrawerPin);
    EXPECT_EQ(UsbIdentity{}, got.config.PrinterIdentity);
  }
}

// The drawer sensor's level sits right after the pin, only once learned; a value this agent does
// not know is dropped alone, and the rest of the file reads as it is.
TEST_F(ConfigFile, DrawerOpenLevelIsOptionalAndDroppedAloneWhenUnknown) {
  Config c;
  c.DrawerPin = 1;
  c.DrawerOpenLevel = kDrawerOpenLow;
  ASSERT_TRUE(saveConfig(path_, c).ok());
  EXPECT_EQ(
      "{\n"
      "  \"drawer_pin\": 1,\n"
      "  \"drawer_open_level\": \"low\",\n"
      "  \"setup_done\": false,\n"
      "  \"printer_manual\": false\n"
      "}",
      read(path_));
  EXPECT_EQ(c, loadConfig(path_).config);

  // The comparison is exact, so "HIGH" is dropped although keys are accepted in any letter case.
  // Null leaves the field as it was, which is empty in a new record.
  struct Case {
    const char* value;
    const char* level;
  } cases[] = {{R"("high")", "high"}, {R"("low")", "low"}, {R"("HIGH")", ""},
               {R"("")", ""},         {"1", ""},           {"true", ""},
               {R"(["low"])", ""},    {"null", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    write(std::string(R"({"token_enc":"dG9r","drawer_pin":1,"drawer_open_level":)") + k.value +
          "}");
    const std::string before = log();
    const Config got = loadConfig(path_).config;
    EXPECT_EQ("", log().substr(before.size()));
    EXPECT_EQ("tok", got.Token);
    EXPECT_EQ(1, got.DrawerPin);
    EXPECT_EQ(k.level, got.DrawerOpenLevel);
  }
}

TEST_F(ConfigFile, DrawerTimesOfAnyYearSurviveALoadAndASave) {
  // The offsets carry some instants out of the written year: the first falls before year 0 in UTC
  // and the last in year 10000. The third is 00:29:59.999999999 on 1 January 1970 in UTC, after
  // the epoch though its local date is before it.
  const char* times[] = {"0000-01-01T00:00:00+23:59", "0001-01-01T00:00:00Z",
                         "1969-12-31T23:59:59.999999999-00:30",
                         "9999-12-31T23:59:59.999999999-23:59"};
  std::string file = "{\"pending_drawer_logs\":[";
  for (const char* t : times) {
    // The text ends in '[' before the first record and in '}' after each one, so a comma goes only
    // between records.
    if (file.back() == '}') file += ",";
    file += std::string("{\"at\":\"") + t + "\",\"reason\":\"x\"}";
  }
  write(file + "]}");
  LoadedConfig got = loadConfig(path_);
  ASSERT_EQ(std::size(times), got.config.PendingDrawerLogs.size());
  ASSERT_TRUE(saveConfig(path_, got.config).ok());
  std::string saved = read(path_);
  for (const char* t : times) {
    // The space after the colon comes from the indented layout of a save; the text written above
    // has none, so this matches what saveConfig produced.
    EXPECT_NE(std::string::npos, saved.find(std::string("\"at\": \"") + t + "\"")) << t;
  }
  EXPECT_EQ(got.config, loadConfig(path_).config);
}

TEST_F(ConfigFile, DecodingRules) {
  struct Case {
    const char* name;
    std::string file;
    bool readable;  // false: empty record and the log line
    // Called for readable cases alone, so the others can leave it as nullptr.
    std::function<void(const Config&)> check;
  };
  // One member that does not decode fails the whole file, even when the members before it were
  // good. Whole values written as 1.0 or 1e0 are refused for the pin as 1.5 is, and
  // 18446744073709551615 is 2^64 - 1, beyond int64_t. The binary case gives its length because it
  // begins with a NUL.
  const Case cases[] = {
      {"keys in any letter case restore the pairing",
       R"({"TOKEN_Enc":"dG9r","Org_Name":"X","DRAWER_PIN":1})", true,
       [](const Config& c) {
         EXPECT_EQ("tok", c.Token);
         EXPECT_EQ("X", c.OrgName);
         EXPECT_EQ(1, c.DrawerPin);
       }},
      {"token in clear never pairs", R"({"token":"secreto","Token":"x"})", true,
       [](const Config& c) { EXPECT_EQ("", c.Token); }},
      {"null leaves fields as they are", R"({"printer":null,"drawer_pin":null,"setup_done":null})",
       true, [](const Config& c) { EXPECT_EQ(Config{}, c); }},
      {"only null", "null", true, [](const Config& c) { EXPECT_EQ(Config{}, c); }},
      {"unknown keys ignored", R"({"printer":"/dev/x","color":[1,2],"extra":{"a":1}})", true,
       [](const Config& c) { EXPECT_EQ("/dev/x", c.Printer); }},
      {"escaped html accepted", R"({"org_name":"\u003cb\u003e & <i>"})", true,
       [](const Config& c) { EXPECT_EQ("<b> & <i>", c.OrgName); }},
      {"bad token_enc unpairs silently but keeps the rest",
       R"({"token_enc":"!!","printer":"/dev/x"})", true,
       [](const Config& c) {
         // loadConfig leaves Token empty when the base64 does not decode; this is not a decoding
         // error, so the file is not copied aside.
         EXPECT_EQ("", c.Token);
         EXPECT_EQ("/dev/x", c.Printer);
       }},
      {"negative pin", R"({"drawer_pin":-3})", true,
       [](const Config& c) { EXPECT_EQ(-3, c.DrawerPin); }},
      {"pin as string", R"({"printer":"/dev/x","drawer_pin":"1"})", false, nullptr},
      {"pin fraction", R"({"drawer_pin":1.5})", false, nullptr},
      {"pin written as float", R"({"drawer_pin":1.0})", false, nullptr},
      {"pin with exponent", R"({"drawer_pin":1e0})", false, nullptr},
      {"pin beyond 64 bits", R"({"drawer_pin":18446744073709551615})", false, nullptr},
      {"trailing text", R"({"printer":"/dev/x"} x)", false, nullptr},
      {"two objects", R"({}{})", false, nullptr},
      {"not an object", R"(["printer"])", false, nullptr},
      {"truncated", R"({"printer":"/dev)", false, nullptr},
      {"bad time", R"({"pending_drawer_logs":[{"at":"ayer","reason":"x"}]})", false, nullptr},
      {"wrong type for flag", R"({"setup_done":"yes"})", false, nullptr},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), false, nullptr},
      {"binary garbage", std::string("\x00\xff\xfe{", 4), false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    std::string before = log();
    LoadedConfig got = loadConfig(path_);
    std::string logged = log().substr(before.size());
    // True for the unreadable cases too, because their text has already been copied to path_ +
    // ".damaged", each copy replacing the one before.
    EXPECT_TRUE(got.saveAllowed);
    if (c.readable) {
      EXPECT_EQ("", logged);
      c.check(got.config);
    } else {
      // Nothing of a partly decoded record may come out: in "pin as string" the printer was good,
      // yet it must not be kept.
      EXPECT_EQ(Config{}, got.config);
      EXPECT_NE(std::string::npos, logged.find("configuración ilegible, se guarda una copia en \"" +
                                               path_ + ".damaged\" y se empieza de cero: "))
          << logged;
    }
  }
}

TEST_F(ConfigFile, MissingFileGivesEmptyRecordSilently) {
  // The read fails, and stat then gives ENOENT, which tells a first start from a file that is
  // there but out of reach.
  LoadedConfig got = loadConfig(path_);
  EXPECT_EQ(Config{}, got.config);
  EXPECT_TRUE(got.saveAllowed);
  EXPECT_EQ("", log());
}

// A record loaded by a process of another user, which cannot read a private file of root: the
// record and whether saving is allowed come back from it, not the text shown.
LoadedConfig loadAsOtherUser(const std::string& path) {
  // An ordinary user is refused by mode 0 on its own file, so the load can run right here; root
  // would read the file regardless.
  if (::geteuid() != 0) return loadConfig(path);
  std::optional<std::string> said = test::asUnprivilegedUser([&] {
    LoadedConfig got = loadConfig(path);
    // The result travels as one text: a tag of five characters, "save " or "keep ", and then the
    // encoded record.
    return (got.saveAllowed ? "save " : "keep ") + encodeConfig(got.config);
  });
  LoadedConfig got;
  if (!said) {
    // The default result has saveAllowed true, so the caller's own check fails as well.
    ADD_FAILURE() << "could not act as another user";
    return got;
  }
  got.saveAllowed = said->starts_with("save ");
  // Skips the five characters of the tag. An Error converts to true when it holds a failure, so
  // false here means the record was decoded.
  EXPECT_FALSE(decodeConfig(said->substr(5), got.config)) << *said;
  return got;
}

TEST_F(ConfigFile, FileThatIsThereButCannotBeReadIsNeverSavedOver) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<LoadedConfig()> load;
    std::string cause;
    std::string notSaved;  // what the panel is shown; not carried back from another user's load
  };
  const Case cases[] = {
      {"a folder in its place", [&] { fs::create_directory(path_); },
       [&] { return loadConfig(path_); }, "read " + path_ + ": is a directory",
       "No se puede leer la configuración (Es una carpeta: " + path_ +
           "); no se guarda ningún cambio"},
      {"no permission",
       [&] {
         write(R"({"printer":"/dev/x"})");
         ASSERT_EQ(0, ::chmod(path_.c_str(), 0));
         // Others may pass through the folder but not list it, so the refusal comes from the mode
         // of the file itself.
         ASSERT_EQ(0, ::chmod(dir_.c_str(), 0711));
       },
       [&] { return loadAsOtherUser(path_); }, "open " + path_ + ": permission denied", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the folder left by the first case, so that the next one can write a file under the
    // same name.
    fs::remove_all(path_);
    c.spoil();
    std::string before = log();
    LoadedConfig got = c.load();
    EXPECT_EQ(Config{}, got.config);
    EXPECT_FALSE(got.saveAllowed);
    if (!c.notSaved.empty()) {
      EXPECT_EQ(got.notSaved.userText(), c.notSaved);
    }
    EXPECT_NE(std::string::npos,
              log().find("configuración inaccesible, se empieza de cero y no se guardarán los "
                         "cambios: " +
                             c.cause,
                         before.size()))
        << log();
    // A file that cannot be read cannot be copied either, so loadConfig returns before that step
    // and leaves it where it is.
    EXPECT_FALSE(fs::exists(path_ + ".damaged"));
  }
}

TEST_F(ConfigFile, DamagedFileIsKeptBesideItBeforeTheFirstSave) {
  const std::string damaged = path_ + ".damaged";
  // The older copy is readable by others, so the checks below show that both its text and its mode
  // are replaced.
  ASSERT_TRUE(writeFileWithMode(damaged, "an older copy", 0644).ok());
  // The pairing and the pending opening are good and only the pin, a string, is wrong: this is the
  // content worth keeping for recovery by hand.
  const std::string text =
      R"({"token_enc":"dG9r","pending_drawer_logs":[{"at":"2026-12-15T10:04:05+01:00",)"
      R"("reason":"Prueba"}],"drawer_pin":"1"})";
  write(text);
  LoadedConfig got = loadConfig(path_);
  EXPECT_EQ(Config{}, got.config);
  EXPECT_TRUE(got.saveAllowed);
  EXPECT_NE(std::string::npos,
            log().find("configuración ilegible, se guarda una copia en \"" + damaged +
                       "\" y se empieza de cero: no se puede leer string como entero en el campo "
                       "drawer_pin\n"))
      << log();
  EXPECT_EQ(text, read(damaged));
  struct stat st {};
  ASSERT_EQ(0, ::stat(damaged.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(fs::exists(damaged + ".tmp"));

  // The first save replaces config.json and must leave the copy as it was.
  got.config.SetupDone = true;
  ASSERT_TRUE(saveConfig(path_, got.config).ok());
  EXPECT_TRUE(loadConfig(path_).config.SetupDone);
  EXPECT_EQ(text, read(damaged));
}

TEST_F(ConfigFile, OversizedFileIsKeptWhole) {
  // Valid JSON of 16777230 bytes, 14 over the limit because of the text around the x's, so its
  // size is the one reason to refuse it.
  const std::string text = "{\"printer\":\"" + std::string(16 << 20, 'x') + "\"}";
  write(text);
  LoadedConfig got = loadConfig(path_);
  EXPECT_EQ(Config{}, got.config);
  EXPECT_TRUE(got.saveAllowed);
  EXPECT_NE(std::string::npos, log().find("se empieza de cero: el fichero pasa de 16777216 bytes"))
      << log();
  EXPECT_TRUE(read(path_ + ".damaged") == text);  // not EXPECT_EQ: 16 MiB in a failure message
}

TEST_F(ConfigFile, DamagedFileThatCannotBeKeptIsNeverSavedOver) {
  fs::create_directory(path_ + ".damaged.tmp");  // the copy cannot be written
  write("{");
  std::string before = log();
  LoadedConfig got = loadConfig(path_);
  EXPECT_EQ(Config{}, got.config);
  EXPECT_FALSE(got.saveAllowed);
  std::string logged = log().substr(before.size());
  EXPECT_NE(std::string::npos,
            logged.find("configuración ilegible, se empieza de cero y no se guardarán los "
                        "cambios: "))
      << logged;
  // The log line carries the technical cause followed by the user's wording in parentheses, while
  // notSaved below gives the panel the wording alone.
  EXPECT_NE(std::string::npos, logged.find("copiar la configuración ilegible: open " + path_ +
                                           ".damaged.tmp: is a directory (Es una carpeta: " +
                                           path_ + ".damaged.tmp)\n"))
      << logged;
  EXPECT_EQ(got.notSaved.userText(),
            "La configuración está dañada y no se pudo apartar una copia (Es una carpeta: " +
                path_ + ".damaged.tmp); no se guarda ningún cambio");
}

TEST_F(ConfigFile, StaleTemporaryFileIsIgnoredAndReplacedPrivately) {
  ASSERT_TRUE(writeFileWithMode(path_ + ".tmp", "{\"printer\":\"/old\"}", 0644).ok());
  ::chmod((path_ + ".tmp").c_str(), 0666);
  // There is no config.json yet, and the leftover must not be taken for one.
  EXPECT_EQ(Config{}, loadConfig(path_).config);
  Config c;
  c.Token = "secreto";
  ASSERT_TRUE(saveConfig(path_, c).ok());
  struct stat st {};
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  // The wide mode of the leftover must not pass to the new file, which holds the token.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ("secreto", loadConfig(path_).config.Token);
}

TEST_F(ConfigFile, FailedSaveLeavesTheOldFile) {
  Config c;
  c.Printer = "/dev/a";
  ASSERT_TRUE(saveConfig(path_, c).ok());
  fs::create_directory(path_ + ".tmp");  // the temporary file cannot be written
  c.Printer = "/dev/b";
  Error e = saveConfig(path_, c);
  ASSERT_TRUE(e);
  EXPECT_EQ("open " + path_ + ".tmp: is a directory", e.text());
  // The save fails before the rename, so the file keeps the old printer although c in memory
  // already has the new one.
  EXPECT_EQ("/dev/a", loadConfig(path_).config.Printer);
}

}  // namespace
}  // namespace nubo
