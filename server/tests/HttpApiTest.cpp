// The update-status route, the envelope and headers on API answers, and the web app's files.

#include "ExecSql.h"
#include "ServerHarness.h"

#include <gtest/gtest.h>
#include <regex>
#include <sqlite3.h>

using namespace astrelo::test;
using nlohmann::json;

namespace {

// Lowercase version-4 UUID: the third group starts with 4 and the fourth with 8, 9, a or b, as
// each X-Request-Id must look.
const std::regex uuidPattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
// RFC 9110's IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
const std::regex datePattern(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");

// Callers check that the result is present before this dereferences it; nlohmann's parse throws on
// a body that is not JSON, and gtest then fails the test.
json bodyOf(const httplib::Result& res) {
    return json::parse(res->body);
}

// Every API answer, success or error, must carry all three of these headers.
void expectApiHeaders(const httplib::Result& res) {
    EXPECT_EQ(res->get_header_value("X-API-Version"), "1.0.0");
    EXPECT_TRUE(std::regex_match(res->get_header_value("X-Request-Id"), uuidPattern))
        << res->get_header_value("X-Request-Id");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
}

// Each test here runs against a server started in production mode, so the update route is checked
// as it answers when deployed.
class UpdateStatus : public ::testing::Test {
protected:
    void SetUp() override {
        server.env["NODE_ENV"] = "production";
        // Both output streams go into the failure message, so a server that will not start shows
        // why.
        ASSERT_TRUE(server.start()) << server.stdoutText() << server.stderrText();
    }
    // The data folder the server uses when DATA_DIR is unset, holding the database and
    // updates/apply.json.
    std::filesystem::path dataDir() const { return server.work / "data"; }
    ServerHarness server;
};

TEST_F(UpdateStatus, AnswersDefaultsAndThisBuildUnderBothPrefixes) {
    // The defaults of a fresh database, plus version 1.2.0 and build 7, which the harness's
    // package file is expected to hold.
    json expected = {{"ok", true},
                     {"data",
                      {{"channel", "stable"},
                       {"autoUpdateEnabled", true},
                       {"applyRequested", false},
                       {"version", "1.2.0"},
                       {"buildNumber", 7}}}};
    // Collects one id per request, so two equal ids shrink the set to one and fail the check
    // below.
    std::set<std::string> ids;
    // The versioned and the unversioned prefix must give the same body.
    for (const char* path : {"/api/v1/meta/update", "/api/meta/update"}) {
        auto res = server.get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        expectApiHeaders(res);
        EXPECT_EQ(bodyOf(res), expected) << path;
        ids.insert(res->get_header_value("X-Request-Id"));
    }
    EXPECT_EQ(ids.size(), 2u) << "each request gets a fresh id";
}

// Only a regular file at updates/apply.json counts as a request; its contents do not matter here.
TEST_F(UpdateStatus, ApplyRequestedFollowsTheRegularFile) {
    auto request = dataDir() / "updates" / "apply.json";
    // Asks the server afresh on each call, so each check sees the file as it is at that moment.
    auto applyRequested = [&] {
        return bodyOf(server.get("/api/v1/meta/update"))["data"]["applyRequested"];
    };

    writeFile(request, R"({"version":"9.0.0","build":99})");
    EXPECT_EQ(applyRequested(), true);
    std::filesystem::remove(request);
    EXPECT_EQ(applyRequested(), false);
    // A folder at the same path must read as false, like a missing file.
    std::filesystem::create_directories(request);
    EXPECT_EQ(applyRequested(), false) << "a folder of that name is no request";
}

TEST_F(UpdateStatus, ReadsSettingsChangedInTheDatabaseAndKeepsThemAcrossRestarts) {
    // The server is stopped first and must exit with status 0, so the database is edited while no
    // process holds it.
    ASSERT_EQ(server.stop(), 0);
    // Row 1 is the one settings record; this writes values that differ from both defaults.
    execSql(dataDir() / "astrelo.db",
            "UPDATE appSettings SET updateChannel = 'beta', autoUpdateEnabled = 0 WHERE id = 1");
    ASSERT_TRUE(server.start()) << server.stdoutText();
    auto data = bodyOf(server.get("/api/v1/meta/update"))["data"];
    EXPECT_EQ(data["channel"], "beta");
    EXPECT_EQ(data["autoUpdateEnabled"], false);

    // While it runs: seen within a moment (the server looks at the file's version at most once a
    // millisecond).
    execSql(dataDir() / "astrelo.db", "UPDATE appSettings SET updateChannel = 'stable' WHERE id = 1");
    // eventually polls the route until the new channel shows or its time runs out.
    EXPECT_TRUE(eventually([&] { return bodyOf(server.get("/api/v1/meta/update"))["data"]["channel"] == "stable"; }));
}

// Databases written by earlier builds, whose settings record lacks columns added since.
struct OlderLayoutCase {
    // Reported by the test name, so each case is named after the layout it sets up.
    const char* name;
    // Run on an empty database before the server starts; the first case creates the table with no
    // row at all.
    const char* sql;
    // The channel the route must report: "stable" where the old table had none, or the value the
    // old row kept.
    const char* channel;
};

// Each case seeds the database by hand before the server's first start, unlike the UpdateStatus
// fixture.
class OlderSettingsLayout : public ::testing::TestWithParam<OlderLayoutCase> {};

TEST_P(OlderSettingsLayout, GetsTheMissingColumnsAndKeepsItsValues) {
    ServerHarness server;
    std::filesystem::create_directories(server.work / "data");
    execSql(server.work / "data" / "astrelo.db", GetParam().sql);
    ASSERT_TRUE(server.start()) << server.stdoutText();
    auto res = server.get("/api/v1/meta/update");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto data = bodyOf(res)["data"];
    EXPECT_EQ(data["channel"], GetParam().channel);
    // Neither old layout had an autoUpdateEnabled column, so the server must report it as on.
    EXPECT_EQ(data["autoUpdateEnabled"], true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OlderSettingsLayout,
    ::testing::Values(OlderLayoutCase{"IdOnly", "CREATE TABLE appSettings (id INTEGER PRIMARY KEY)",
                                      "stable"},
                      OlderLayoutCase{"ChannelWithoutAutoUpdate",
                                      "CREATE TABLE appSettings (id INTEGER PRIMARY KEY, updateChannel TEXT);"
                                      "INSERT INTO appSettings VALUES (1, 'beta')",
                                      "beta"}),
    [](const auto& test) { return std::string(test.param.name); });

// The package gives buildNumber as the text "7" rather than a number: the route must answer null,
// not 7.
TEST(UpdateStatusWithoutBuildNumber, ReportsNullRatherThanAGuess) {
    ServerHarness server;
    // Replaces the package file the harness writes by default, before the server reads it at
    // start.
    server.writePackageJson({{"name", "astrelo"}, {"version", "1.2.0"}, {"buildNumber", "7"}});
    ASSERT_TRUE(server.start());
    auto data = bodyOf(server.get("/api/v1/meta/update"))["data"];
    EXPECT_EQ(data["version"], "1.2.0");
    EXPECT_TRUE(data["buildNumber"].is_null());
}

// A 6 MiB body lies above the server's body cap, so it must get 413 with the error envelope, and
// the next request must still succeed.
TEST(RequestBodies, AnOversizedBodyIsRefusedWithoutTakingTheServerDown) {
    ServerHarness server;
    ASSERT_TRUE(server.start());
    auto res =
        server.client().Post("/api/v1/anything", std::string(6 * 1024 * 1024, 'x'), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(bodyOf(res)["ok"], false);
    EXPECT_EQ(server.get("/api/v1/meta/update")->status, 200);
}

// One request and what its answer must be, checked against a fresh server each time.
struct RouteCase {
    const char* method;
    const char* path;
    // Production mode changes how unknown paths outside /api are answered (see the /sites/3/night
    // pair).
    bool production;
    int status;
    // Chooses which branch of the test checks the body; any value but the first three takes the
    // "plain" branch.
    const char* expect; // "envelope", "index", "app.js", "plain"
};

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, AnswerAsTheServerPromises) {
    const auto& c = GetParam();
    ServerHarness server;
    if (c.production)
        server.env["NODE_ENV"] = "production";
    ASSERT_TRUE(server.start());
    auto cli = server.client();
    // Any method but GET is sent as a POST with an empty JSON object.
    auto res = std::string(c.method) == "GET" ? cli.Get(c.path) : cli.Post(c.path, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Every answer carries the API version, static files and the index page too.
    EXPECT_EQ(res->get_header_value("X-API-Version"), "1.0.0");
    // The Date header must be an IMF-fixdate as datePattern describes.
    EXPECT_TRUE(std::regex_match(res->get_header_value("Date"), datePattern)) << res->get_header_value("Date");
    std::string expect = c.expect;
    // Unknown API routes, even under the bare /api prefix or with undecodable bytes, get an error
    // envelope whose data is null and whose error code is NOT_FOUND.
    if (expect == "envelope") {
        expectApiHeaders(res);
        auto body = bodyOf(res);
        EXPECT_EQ(body["ok"], false);
        EXPECT_TRUE(body.contains("data") && body["data"].is_null());
        EXPECT_EQ(body["error"]["code"], "NOT_FOUND");
        EXPECT_TRUE(body["error"]["message"].is_string() &&
                    !body["error"]["message"].get<std::string>().empty());
    } else if (expect == "index") {
        EXPECT_NE(res->body.find("index page"), std::string::npos);
        EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
    } else if (expect == "app.js") {
        EXPECT_EQ(res->body, "console.log('app');\n");
        EXPECT_NE(res->get_header_value("Content-Type").find("javascript"), std::string::npos);
    } else {
        EXPECT_EQ(res->body.find("index page"), std::string::npos);
        EXPECT_EQ(res->body.find("buildNumber"), std::string::npos) << "nothing outside dist is served";
    }
}

// In production "/sites/3/night" and "/../package.json" fall back to the index page, while in
// development they, like "/app.js/" and the encoded "%2e%2e", get a 404.
INSTANTIATE_TEST_SUITE_P(Cases, Routes,
                         ::testing::Values(RouteCase{"GET", "/api/v1/nope", true, 404, "envelope"},
                                           RouteCase{"GET", "/api/nope", false, 404, "envelope"},
                                           RouteCase{"GET", "/api", true, 404, "envelope"},
                                           RouteCase{"GET", "/api/v1/%FF%FE", true, 404, "envelope"},
                                           RouteCase{"POST", "/api/v1/meta/update", true, 404, "envelope"},
                                           RouteCase{"GET", "/", false, 200, "index"},
                                           RouteCase{"GET", "/app.js", false, 200, "app.js"},
                                           RouteCase{"GET", "/app.js/", false, 404, "plain"},
                                           RouteCase{"GET", "/sites/3/night", true, 200, "index"},
                                           RouteCase{"GET", "/sites/3/night", false, 404, "plain"},
                                           RouteCase{"GET", "/../package.json", true, 200, "index"},
                                           RouteCase{"GET", "/%2e%2e/package.json", false, 404, "plain"}));

} // namespace
