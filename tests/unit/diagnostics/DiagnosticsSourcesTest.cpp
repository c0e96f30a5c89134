/*
 * Checks how command results, health answers and database output turn into the texts and numbers
 * of a diagnostics report. Three helpers build command results by hand, so no command is run.
 * Their texts build on one another: the summary is the first line of the description, and the
 * description stands in for the output of a command that failed. The remaining tests cover JSON
 * error texts, the health address, two ways to read a schema version and the order in which adb is
 * looked for.
 */
#include "core/diagnostics/DiagnosticsSources.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using Sources = DiagnosticsSources;

// The time-out flag and the launch error keep their defaults, so the result reads as a command
// that started and ended by itself.
CommandResult exited(int status, std::string out = {}, std::string err = {}) {
    CommandResult result;
    result.status = status;
    result.standardOutput = std::move(out);
    result.standardError = std::move(err);
    return result;
}

// The result carries a status and some output as well, so the tests can show that the time-out
// outranks the status and that output collected so far is kept.
CommandResult timedOut(int status) {
    auto result = exited(status, "partial");
    result.timedOut = true;
    return result;
}

CommandResult notStarted(std::string why) {
    CommandResult result;
    result.launchError = std::move(why);
    return result;
}

TEST(DiagnosticsSources, SummaryTakesTheFirstRuleThatApplies) {
    auto both = notStarted("No such file or directory");
    // With both set, the result shows which rule comes first: the launch error, then the time-out,
    // then the exit status.
    both.timedOut = true;
    const struct {
        const char* name;
        CommandResult result;
        const char* expected;
    } cases[] = {
        {"launch error", notStarted("No such file or directory"),
         "could not start: No such file or directory"},
        {"launch error before time-out", both, "could not start: No such file or directory"},
        {"time-out before exit status", timedOut(15), "timed out"},
        {"time-out with status 0", timedOut(0), "timed out"},
        {"success", exited(0, "out", "err"), "ok"},
        {"failure", exited(1), "exit 1"},
        {"negative status", exited(-1), "exit -1"},
        {"signal number", exited(9), "exit 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sources::summary(c.result), c.expected);
    }
}

// Each section heading is preceded by one line feed. After output that ends in a line feed this
// shows as an empty line, and after output without one it only ends that line. Nothing is added
// after the last section, so "no devices" ends the text without a line feed. Well-formed text is
// kept as it is, while ill-formed bytes become U+FFFD.
TEST(DiagnosticsSources, DescribeAddsEachNonEmptyOutputUnchanged) {
    const struct {
        const char* name;
        CommandResult result;
        const char* expected;
    } cases[] = {
        {"no output", exited(3), "exit 3\n"},
        {"both outputs", exited(2, "{\"ok\":false}\n", "boom\n"),
         "exit 2\n\n--- stdout ---\n{\"ok\":false}\n\n--- stderr ---\nboom\n"},
        {"standard error only, no final line feed", exited(1, "", "no devices"),
         "exit 1\n\n--- stderr ---\nno devices"},
        {"standard output only", exited(0, "hello"), "ok\n\n--- stdout ---\nhello"},
        {"ill-formed bytes", exited(1, "a\xff", "\xc3"),
         "exit 1\n\n--- stdout ---\na\xEF\xBF\xBD\n--- stderr ---\n\xEF\xBF\xBD"},
        {"not started", notStarted("Permission denied"), "could not start: Permission denied\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sources::describe(c.result), c.expected);
    }
}

TEST(DiagnosticsSources, CommandTextIsTheOutputOnlyWhenTheCommandSucceeded) {
    // On success the standard error is left out, so the warning does not get into the text.
    EXPECT_EQ(Sources::commandText(exited(0, "[\"iPhone 15\"]\n", "warning\n")),
              "[\"iPhone 15\"]\n");
    EXPECT_EQ(Sources::commandText(exited(0, "a\xff")), "a\xEF\xBF\xBD");
    // A successful command without output gives an empty text, not "ok".
    EXPECT_EQ(Sources::commandText(exited(0)), "");
    EXPECT_EQ(Sources::commandText(exited(4, "out")), "exit 4\n\n--- stdout ---\nout");
    // Status 0 does not count as success after a time-out. The output may be cut short, so the
    // description is given to say so.
    EXPECT_EQ(Sources::commandText(timedOut(0)), "timed out\n\n--- stdout ---\npartial");
    EXPECT_EQ(Sources::commandText(notStarted("gone")), "could not start: gone\n");
}

TEST(DiagnosticsSources, JsonErrorIsCompactWithEscapedSlashes) {
    const struct {
        const char* message;
        const char* expected;
    } cases[] = {
        {"Could not connect", R"({"error":"Could not connect"})"},
        {"http://127.0.0.1:1/api/health", R"({"error":"http:\/\/127.0.0.1:1\/api\/health"})"},
        {"say \"hi\"\\\n\t", R"({"error":"say \"hi\"\\\n\t"})"},
        {"caf\xC3\xA9", "{\"error\":\"caf\xC3\xA9\"}"},
        {"bad \xff byte", "{\"error\":\"bad \xEF\xBF\xBD byte\"}"},
        {"", R"({"error":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto text = Sources::jsonError(c.message);
        EXPECT_EQ(text, c.expected);
        // Whatever the escaping, a reader gets the message back.
        const auto parsed = nlohmann::json::parse(text);
        // The message must not break out of its string: whatever quotes or backslashes it holds,
        // the object has one member.
        ASSERT_EQ(parsed.size(), 1u);
        EXPECT_TRUE(parsed.at("error").is_string());
    }
    // The loop checks only that the member is a string, so one message with a slash and quotes is
    // compared in full here. The message with an ill-formed byte could not come back the same.
    EXPECT_EQ(nlohmann::json::parse(Sources::jsonError("a/b \"c\""))["error"], "a/b \"c\"");
}

TEST(DiagnosticsSources, NotRunningAnswer) {
    const auto outcome = Sources::notRunning();
    // This text has a space after the colon, unlike the compact form of jsonError, so the two are
    // not interchangeable byte for byte.
    EXPECT_EQ(outcome.text, R"({"error": "Halcyra's web server was not running"})");
    EXPECT_EQ(outcome.text.size(), 49u);
    EXPECT_EQ(outcome.status, "not running");
    // No server answered, so there is no version to report.
    EXPECT_EQ(outcome.schemaVersion, std::nullopt);
}

// Scheme, user, host and port are kept, while path, query and fragment give way to /api/health. An
// IPv6 host needs its brackets in the result, though Url::host() returns it without them;
// otherwise the port could not be told from the address.
TEST(DiagnosticsSources, HealthAddressReplacesThePagesPathAndQuery) {
    const struct {
        const char* page;
        const char* expected;
    } cases[] = {
        {"http://127.0.0.1:31100", "http://127.0.0.1:31100/api/health"},
        {"http://127.0.0.1:31100/", "http://127.0.0.1:31100/api/health"},
        {"http://127.0.0.1:31100/projects/a/runs?tab=log#top", "http://127.0.0.1:31100/api/health"},
        {"https://user@example.test:8443/x/", "https://user@example.test:8443/api/health"},
        {"http://[::1]:8080/page", "http://[::1]:8080/api/health"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        const auto page = Url::parse(c.page);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(Sources::healthAddress(*page), c.expected);
    }
}

// The version counts only as an integer that fits a signed 64-bit number, in an object named db at
// the top level. 9223372036854775807 is read, one more is not, and 7.0 is refused because JSON
// parsing makes it a floating-point number. A body that is not JSON, such as a proxy's error page,
// gives no version instead of an exception.
TEST(DiagnosticsSources, SchemaVersionInTheHealthBodyMustBeAnIntegerInsideDb) {
    const struct {
        const char* body;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {R"({"ok":true,"db":{"schemaVersion":7,"path":"x"}})", 7},
        {R"({"db":{"schemaVersion":0}})", 0},
        {R"({"db":{"schemaVersion":-3}})", -3},
        {R"({"db":{"schemaVersion":9223372036854775807}})",
         std::numeric_limits<std::int64_t>::max()},
        {R"({"db":{"schemaVersion":9223372036854775808}})", std::nullopt},
        {R"({"db":{"schemaVersion":7.5}})", std::nullopt},
        {R"({"db":{"schemaVersion":7.0}})", std::nullopt},
        {R"({"db":{"schemaVersion":"7"}})", std::nullopt},
        {R"({"db":{"schemaVersion":null}})", std::nullopt},
        {R"({"db":{}})", std::nullopt},
        {R"({"db":null})", std::nullopt},
        {R"({"db":[7]})", std::nullopt},
        {R"({"schemaVersion":7})", std::nullopt},
        {R"([{"db":{"schemaVersion":7}}])", std::nullopt},
        {"<html>Bad gateway</html>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(Sources::healthSchemaVersion(c.body), c.expected);
    }
}

// White space around the number is dropped and one sign is allowed, but the rest must be digits: "
// -5 \r\n" gives -5, while "1 2" and "12.0" give nothing. A column heading or an error message in
// the output is therefore not taken for a version.
TEST(DiagnosticsSources, SchemaVersionFromSqliteIsATrimmedSignedDecimal) {
    const struct {
        const char* output;
        // The smallest value has a magnitude one above the largest, so reading the digits as a
        // positive number and negating them afterwards would lose it.
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"12\n", 12},
        {"  -5 \r\n", -5},
        {"+7", 7},
        {"-0", 0},
        {"\t42\n\n", 42},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"1 2", std::nullopt},
        {"12.0", std::nullopt},
        {"0x10", std::nullopt},
        {"MAX(version)\n12", std::nullopt},
        {"Error: no such table: schema_migrations", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(Sources::parseSchemaVersion(c.output), c.expected);
    }
}

TEST(DiagnosticsSources, AdbCandidatesStartWithTheSdkInTheHomeFolder) {
    // The order matters, as the comparisons below are on whole lists.
    const std::vector<fs::path> system{"/opt/homebrew/bin/adb", "/usr/local/bin/adb",
                                       "/usr/bin/adb"};
    test::TempDir home;
    // The fresh home has no SDK folder yet, so it adds no candidate, and neither does an empty
    // home path.
    EXPECT_EQ(Sources::adbCandidates(home.path()), system);
    EXPECT_EQ(Sources::adbCandidates({}), system);

    // Only the SDK folder is made, not adb itself. The candidate appears because the folder
    // exists, so being listed does not mean that the file is there.
    fs::create_directories(home / "Android/Sdk");
    auto withSdk = system;
    // The SDK's own adb goes ahead of the system-wide ones.
    withSdk.insert(withSdk.begin(), home / "Android/Sdk/platform-tools/adb");
    EXPECT_EQ(Sources::adbCandidates(home.path()), withSdk);
}

}  // namespace
}  // namespace halcyra
