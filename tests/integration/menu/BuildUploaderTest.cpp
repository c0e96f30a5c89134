// Builds sent for real to a loopback server: the multipart body it receives, a
// bundle zipped on the way, the server's refusals, and the working folder left
// behind by none of them.
#include "core/menu/BuildUploader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "core/base/Utf8.h"
#include "core/supervision/CommandRunner.h"
#include "support/LocalHttpServer.h"
#include "support/TempDir.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// A part split at its first blank line: the header lines without their final line break, and the
// raw bytes after it, which may hold zero bytes and line breaks of their own.
struct Part {
    std::string head;
    std::string content;
};

// The parts of a multipart body, checking its framing on the way: every part
// opens with the delimiter line and the last one is closed by "--BOUNDARY--".
std::vector<Part> parseMultipart(const std::string& body, const std::string& boundary) {
    const std::string delimiter = "--" + boundary;
    std::vector<Part> parts;
    // With a start position of 0, rfind can only match at the very beginning, so a body of
    // megabytes is not scanned when the prefix is missing.
    if (body.rfind(delimiter + "\r\n", 0) != 0) {
        ADD_FAILURE() << "the body does not open with the delimiter";
        return parts;
    }
    // From here on `at` is the first byte of a part: past the delimiter and the two bytes of its
    // line break.
    std::size_t at = delimiter.size() + 2;
    for (;;) {
        // The line break before a delimiter belongs to the delimiter and not to the content, so it
        // is part of the search. A file that itself ends in a line break therefore keeps it.
        const std::size_t end = body.find("\r\n" + delimiter, at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a part is not closed";
            return parts;
        }
        const std::string part = body.substr(at, end - at);
        // Only the first blank line separates head from content; later ones are bytes of the file
        // and stay in it.
        const std::size_t blank = part.find("\r\n\r\n");
        if (blank == std::string::npos) {
            ADD_FAILURE() << "a part has no head";
            return parts;
        }
        parts.push_back({part.substr(0, blank), part.substr(blank + 4)});
        at = end + 2 + delimiter.size();
        // Comparing up to npos demands that the closing dashes and their line break are all that
        // is left, so stray bytes after the last delimiter fail the check below. `at` is at most
        // the body's size here, as the whole delimiter was found before it, so compare cannot
        // throw.
        if (body.compare(at, std::string::npos, "--\r\n") == 0) return parts;
        if (body.compare(at, 2, "\r\n") != 0) {
            ADD_FAILURE() << "a delimiter is followed by something else";
            return parts;
        }
        at += 2;
    }
}

std::string lowerCase(std::string text) {
    // std::tolower is undefined for negative values other than EOF, which a plain char gives for
    // bytes from 0x80 up, hence the step through unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Makes a file of a given length without writing its bytes: ftruncate extends it with a hole that
// reads as zeros, so builds of 200 MiB cost hardly any time or disk space. A failed ASSERT returns
// from this helper only, and the calling test goes on.
void makeSparseFile(const fs::path& path, off_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Points TMPDIR at a folder of the test's own, so that whatever an upload leaves there can be
// listed afterwards. Uploads run through the blocking form, which gives nullopt for success and
// otherwise the sentence to show.
class BuildUploaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(temporary());
        // The old value is copied before setenv replaces it, because getenv's pointer may not
        // survive that call.
        if (const char* old = std::getenv("TMPDIR")) savedTmpdir_ = old;
        ::setenv("TMPDIR", temporary().c_str(), 1);
    }

    void TearDown() override {
        // An empty optional means that TMPDIR was not set at all; it is then removed again rather
        // than left behind as an empty value.
        if (savedTmpdir_) {
            ::setenv("TMPDIR", savedTmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        // However the upload ended, its working folder is gone.
        for (const auto& item : fs::directory_iterator(temporary())) {
            // Checked after each test, so refusals and broken transfers are covered as well as
            // successes. EXPECT rather than ASSERT lets every leftover folder be reported by name.
            EXPECT_THAT(item.path().filename().string(), Not(StartsWith("halcyra-upload-")));
        }
    }

    // Kept apart from root_ itself, where the tests put their builds and the archives they
    // received.
    fs::path temporary() const { return root_ / "tmp"; }

    // Uses the default time limit. The address must be one that Url::parse accepts, since the
    // result is dereferenced without a check.
    static std::optional<std::string> upload(const fs::path& file, const std::string& address,
                                             const std::string& targetId = "target-7") {
        return BuildUploader::upload(file, targetId, *Url::parse(address));
    }

    // The boundary announced in a request head's Content-Type.
    static std::string boundaryOf(const std::string& head) {
        // The boundary ends in an upper-case version 4 UUID: the third group starts with the
        // version digit 4 and the fourth with 8, 9, A or B, the variant bits. The line breaks on
        // both sides tie the match to one whole header line.
        static const std::regex contentType(
            "\r\nContent-Type: multipart/form-data; boundary=(HalcyraBoundary-[0-9A-F]{8}-"
            "[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12})\r\n");
        std::smatch match;
        if (!std::regex_search(head, match, contentType)) {
            ADD_FAILURE() << "no multipart Content-Type in\n" << head;
            return "";
        }
        return match[1];
    }

    // The one request a server received, parsed: its head and parts.
    static std::pair<std::string, std::vector<Part>> received(const test::LocalHttpServer& server) {
        const auto heads = server.requests();
        const auto bodies = server.bodies();
        // An empty pair is returned after the failure, so callers must assert the number of parts
        // before they index them.
        if (heads.size() != 1 || bodies.size() != 1) {
            ADD_FAILURE() << heads.size() << " requests were received";
            return {};
        }
        // The body is split with the boundary its own head announced, so a mismatch between the
        // two shows up as a framing failure.
        return {heads[0], parseMultipart(bodies[0], boundaryOf(heads[0]))};
    }

    test::TempDir root_{"halcyra-uploader-"};
    std::optional<std::string> savedTmpdir_;
};

test::LocalHttpServer::Handler answering(int status, std::string body = "{}") {
    // Status and body are captured by value because the handler lives on in the server after this
    // function has returned. The request itself is ignored.
    return [status, body = std::move(body)](const std::string&) {
        return std::optional<std::string>(test::httpResponse(status, body));
    };
}

TEST_F(BuildUploaderTest, AFileIsPostedAsMultipartWithItsTarget) {
    // The content tries to break the framing: a zero byte, then a line that begins like the
    // delimiter but lacks the UUID that completes it.
    const char raw[] = "IPA\0\r\n--HalcyraBoundary-\r\nend";
    // The explicit length keeps what follows the zero byte; built from the pointer alone, the
    // string would end after "IPA". The filler repeats every 253 bytes, which divides no power of
    // two, so a lost or doubled buffer of such a size shifts the pattern and fails the comparison.
    std::string bytes(raw, sizeof raw - 1);
    // Large enough that libcurl would ask for "100 Continue" unless told not to.
    for (std::size_t i = 0; bytes.size() < 2'500'000; ++i) bytes += static_cast<char>(i % 253);
    test::writeFile(root_ / "Shop.ipa", bytes);
    // Any 2xx is success, and its body is not read for an error.
    test::LocalHttpServer server(answering(201, R"({"error":"not an error"})"));

    EXPECT_EQ(upload(root_ / "Shop.ipa", server.base() + "/api/builds/upload"), std::nullopt);

    const auto [head, parts] = received(server);
    EXPECT_THAT(head, StartsWith("POST /api/builds/upload HTTP/1.1\r\n"));
    // Header names are case-insensitive, so the head is lowered before the search.
    EXPECT_THAT(lowerCase(head), Not(HasSubstr("\r\nexpect:")));
    // The target comes first and the file second; the checks below rely on that order and compare
    // each head whole, so an extra header in either part fails too.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].head, "Content-Disposition: form-data; name=\"target_id\"");
    EXPECT_EQ(parts[0].content, "target-7");
    EXPECT_EQ(parts[1].head,
              "Content-Disposition: form-data; name=\"file\"; filename=\"Shop.ipa\"\r\n"
              "Content-Type: application/octet-stream");
    EXPECT_EQ(parts[1].content, bytes);
}

TEST_F(BuildUploaderTest, ABundleIsSentAsAZipKeepingLinksAndPermissions) {
    // `given` is the path handed to the uploader and `bundle` the folder's name on disk. For
    // "Tool.APP/" the last path component is empty, yet the archive must still be called
    // Tool.APP.zip.
    const struct {
        const char* given;
        const char* bundle;
    } cases[] = {
        {"Shop.app", "Shop.app"},
        // A folder path ends in "/"; the extension is matched in any case.
        {"Tool.APP/", "Tool.APP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const fs::path bundle = root_ / c.bundle;
        const fs::path contents = bundle / "Contents";
        fs::create_directories(contents / "MacOS");
        fs::create_directories(contents / "Resources");
        test::writeFile(contents / "Info.plist", "<plist/>");
        test::writeFile(contents / "MacOS/Shop", "#!/bin/sh\n");
        // Relative to Resources, so it resolves to Contents/Info.plist. The archive has to store
        // the link and its text, not a second copy of the file.
        fs::create_symlink("../Info.plist", contents / "Resources/latest");
        // Modes are set explicitly, since those given at creation depend on the umask of whoever
        // runs the test.
        for (const auto& folder : {bundle, contents, contents / "MacOS"}) {
            fs::permissions(folder, fs::perms(0755));
        }
        // Unlike the other folders, so that an archive writing one fixed mode for every folder is
        // caught.
        fs::permissions(contents / "Resources", fs::perms(0700));
        fs::permissions(contents / "Info.plist", fs::perms(0644));
        fs::permissions(contents / "MacOS/Shop", fs::perms(0755));
        // A new server for each case, because received() accepts exactly one request.
        test::LocalHttpServer server(answering(200));

        EXPECT_EQ(upload(root_ / c.given, server.base() + "/upload"), std::nullopt);

        const auto [head, parts] = received(server);
        ASSERT_EQ(parts.size(), 2u);
        const std::string zipName = std::string(c.bundle) + ".zip";
        EXPECT_THAT(parts[1].head, HasSubstr("; filename=\"" + zipName + "\"\r\n"));
        const fs::path zip = root_ / ("received-" + zipName);
        test::writeFile(zip, parts[1].content);
        // The archive is read back by Python's zipfile, a reader independent of the code that
        // wrote it. testzip checks the CRC of every member, and the upper 16 bits of external_attr
        // hold the Unix mode. File contents are printed with repr, which escapes line breaks, so
        // each member takes one line of output.
        const auto listing = CommandRunner::runBlocking(
            "/usr/bin/python3",
            {"-c",
             "import stat, sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "assert z.testzip() is None\n"
             "for i in z.infolist():\n"
             "    mode = i.external_attr >> 16\n"
             "    line = i.filename + ' ' + oct(mode)\n"
             "    if stat.S_ISLNK(mode): line += ' -> ' + z.read(i).decode()\n"
             "    elif stat.S_ISREG(mode): line += ' = ' + repr(z.read(i).decode())\n"
             "    print(line)\n",
             zip.string()},
            std::nullopt, std::nullopt, std::chrono::seconds(30));
        // A failed Python assertion also ends in a non-zero status; its traceback is then in the
        // message.
        ASSERT_EQ(listing.status, 0) << listing.stderrText();
        std::vector<std::string> lines;
        std::istringstream stream(listing.stdoutText());
        for (std::string line; std::getline(stream, line);) lines.push_back(line);
        const std::string top = c.bundle;
        // The order counts too: a folder comes before its contents, and siblings are sorted by
        // name. The octal numbers combine type and permissions: 0o40000 is a folder, 0o100000 a
        // regular file and 0o120000 a link, so 0o40700 is a folder with mode 0700. Links have mode
        // 0777 on Linux.
        EXPECT_THAT(lines,
                    ElementsAre(top + "/ 0o40755", top + "/Contents/ 0o40755",
                                top + "/Contents/Info.plist 0o100644 = '<plist/>'",
                                top + "/Contents/MacOS/ 0o40755",
                                top + "/Contents/MacOS/Shop 0o100755 = '#!/bin/sh\\n'",
                                top + "/Contents/Resources/ 0o40700",
                                top + "/Contents/Resources/latest 0o120777 -> ../Info.plist"));
    }
}

TEST_F(BuildUploaderTest, FilesThatCannotBeSentAreRefusedBeforeAnythingIsSent) {
    test::writeFile(root_ / "Empty.ipa", "");
    // 200 × 1,048,576 is 209,715,200, so this is one byte over the limit. The sentence counts in
    // millions of bytes, hence 209.7 MB.
    makeSparseFile(root_ / "Huge.aab", 209'715'201);
    // A missing file gets the same sentence as an empty one. The names are repeated without their
    // folder.
    const struct {
        const char* file;
        const char* sentence;
    } cases[] = {
        {"Empty.ipa", "Empty.ipa is empty."},
        {"Missing.apk", "Missing.apk is empty."},
        {"Huge.aab", "Huge.aab is 209.7 MB; builds are up to 200 MB."},
    };
    // Shared by the cases, so the single check after the loop shows that none of them reached it.
    test::LocalHttpServer server(answering(200));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(upload(root_ / c.file, server.base() + "/upload"), c.sentence);
    }
    EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(BuildUploaderTest, ABundleThatCannotBeZippedIsNamed) {
    // Named like a bundle, but a plain file: there is no folder to zip.
    test::writeFile(root_ / "Fake.app", "not a folder");
    test::LocalHttpServer server(answering(200));
    // The extension alone sends the file down the zipping path; the failure found there is added
    // after the colon and names the bundle again.
    EXPECT_THAT(upload(root_ / "Fake.app", server.base() + "/upload"),
                std::optional<std::string>("Could not zip Fake.app: Fake.app is not a folder."));
    EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(BuildUploaderTest, TheLargestAllowedSizeIsSent) {
    // Exactly the limit passes the size check and reaches the (absent) server.
    makeSparseFile(root_ / "Limit.aab", 209'715'200);
    // On a port where nothing listens the connection is refused, so none of the 200 MiB has to
    // travel. A failed size check would give a different sentence, which is why the prefix is
    // enough to tell the two apart.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closedPort());
    EXPECT_THAT(upload(root_ / "Limit.aab", nowhere + "/upload"),
                ::testing::Optional(StartsWith("Could not reach the server: ")));
}

TEST_F(BuildUploaderTest, TheServersRefusalBecomesTheSentence) {
    // Twice the limit puts the "error" member well past what is kept, and cuts the JSON short as
    // well.
    const std::string padding(2 * BuildUploader::answerLimit, 'x');
    // The server's own words are used only when the answer is a JSON object whose "error" is a
    // non-empty string. Everything else, from a page of HTML to an array holding such an object,
    // falls back to the status number.
    const struct {
        const char* name;
        std::string response;
        const char* sentence;
    } cases[] = {
        {"JSON error", test::httpResponse(413, R"({"error":"Too big."})"), "Too big."},
        {"JSON error with other members",
         test::httpResponse(422, R"({"ok":false,"error":"Unknown target."})"), "Unknown target."},
        {"HTML page", test::httpResponse(500, "<html><body>Oops</body></html>", "text/html"),
         "The upload failed (HTTP 500)."},
        {"error that is no text", test::httpResponse(400, R"({"error":{"code":7}})"),
         "The upload failed (HTTP 400)."},
        {"empty error", test::httpResponse(400, R"({"error":""})"),
         "The upload failed (HTTP 400)."},
        {"JSON array", test::httpResponse(409, R"([{"error":"no"}])"),
         "The upload failed (HTTP 409)."},
        {"no body", test::httpResponse(503, ""), "The upload failed (HTTP 503)."},
        // Only the start of an answer is kept, so an error after it is not seen.
        {"error beyond the kept part",
         test::httpResponse(500, R"({"padding":")" + padding + R"(","error":"Late."})"),
         "The upload failed (HTTP 500)."},
        // Redirects are not followed: the answer is the refusal.
        {"redirect",
         "HTTP/1.1 307 Temporary Redirect\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n",
         "The upload failed (HTTP 307)."},
    };
    test::writeFile(root_ / "Shop.ipa", "bytes");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Capturing by reference is enough here, as the server is destroyed before the loop moves
        // on to the next case.
        test::LocalHttpServer server(
            [&](const std::string&) { return std::optional<std::string>(c.response); });
        EXPECT_EQ(upload(root_ / "Shop.ipa", server.base() + "/upload"), c.sentence);
        // Neither repeated nor redirected: the Location of the 307 case points back at this same
        // server, so following it would show up as a second request.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(BuildUploaderTest, NoServerIsATransportSentence) {
    test::writeFile(root_ / "Shop.ipa", "bytes");
    // The port is closed, so the failure comes from the connection and not from an HTTP answer.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closedPort());
    const auto sentence = upload(root_ / "Shop.ipa", nowhere + "/upload");
    ASSERT_TRUE(sentence.has_value());
    // MatchesRegex has to match the whole text. The character before the final full stop may be
    // neither another full stop nor a line break, so a reason that brings its own ending must not
    // double it.
    EXPECT_THAT(*sentence, MatchesRegex("Could not reach the server: .*[^.\n]\\."));
}

TEST_F(BuildUploaderTest, AWorkingFolderThatCannotBeMadeIsNamed) {
    // Nothing can be created beneath a plain file: the system answers ENOTDIR, even to root,
    // whereas a folder without write permission would not stop root.
    test::writeFile(root_ / "plain-file", "not a folder");
    ::setenv("TMPDIR", (root_ / "plain-file/tmp").c_str(), 1);
    // A single file and not a bundle, so the test also shows that the working folder is needed
    // when there is nothing to zip.
    test::writeFile(root_ / "Shop.ipa", "bytes");
    test::LocalHttpServer server(answering(200));
    const auto sentence = upload(root_ / "Shop.ipa", server.base() + "/upload");
    ASSERT_TRUE(sentence.has_value());
    EXPECT_THAT(*sentence, StartsWith("Could not create the folder " +
                                      (root_ / "plain-file/tmp/halcyra-upload-").string()));
    // The 36 characters are the UUID that makes the folder's name unique; the system's reason
    // follows the colon.
    EXPECT_THAT(*sentence, MatchesRegex(".*/halcyra-upload-[0-9A-F-]{36}: Not a directory\\."));
    EXPECT_THAT(server.requests(), IsEmpty());
}

// The page is told the file's name with its bytes that are not UTF-8 replaced;
// the server is told the same name, and so are the sentences.
TEST_F(BuildUploaderTest, ANameThatIsNotUtf8IsDeclaredAsThePageIsToldIt) {
    // The bytes FE and FF never occur in UTF-8. A hex escape takes in every hex digit after it, so
    // the character that follows must not be one; "o" and "." end it here.
    test::writeFile(root_ / "Sh\xFFop.ipa", "bytes");
    test::writeFile(root_ / "B\xFE\xFF.aab", "");
    test::LocalHttpServer server(answering(200));

    EXPECT_EQ(upload(root_ / "Sh\xFFop.ipa", server.base() + "/upload"), std::nullopt);
    const auto [head, parts] = received(server);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].head, "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                                 repairUtf8("Sh\xFFop.ipa") +
                                 "\"\r\nContent-Type: application/octet-stream");
    // The comparison above would accept whatever repairUtf8 returns; this pins the value down: one
    // U+FFFD, the bytes EF BF BD, in place of the bad byte.
    EXPECT_EQ(repairUtf8("Sh\xFFop.ipa"), "Sh\xEF\xBF\xBDop.ipa");
    EXPECT_EQ(parts[1].content, "bytes");

    // Two bad bytes in a row give two replacement characters. Only the wording is repaired; in the
    // upload above the file was still opened under its real name.
    EXPECT_EQ(upload(root_ / "B\xFE\xFF.aab", server.base() + "/upload"),
              "B\xEF\xBF\xBD\xEF\xBF\xBD.aab is empty.");
}

// A build still being written when it is chosen grows after its size was checked:
// it goes out at that size or not at all, never past it (nor past the limit).
TEST_F(BuildUploaderTest, AFileThatGrowsWhileItIsReadIsNeverSentPastItsCheckedSize) {
    // Twice 96 MiB is 192 MiB, still under the 200 MiB limit, so the growth cannot be caught by
    // comparing with the limit alone.
    constexpr off_t checked = 96 * 1'048'576;
    const fs::path build = root_ / "Growing.aab";
    makeSparseFile(build, checked);
    // The file grows the moment the uploader opens it, after its size was checked.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    // The watch is added after makeSparseFile has closed the file and before the upload starts:
    // earlier it could report the helper's own open, later it could miss the uploader's.
    ASSERT_GE(::inotify_add_watch(watch, build.c_str(), IN_OPEN), 0);
    std::atomic<bool> done{false};
    std::thread grower([&] {
        pollfd ready{watch, POLLIN, 0};
        // poll returns 0 when its 50 ms pass without an event. Waking that often lets the thread
        // notice `done` and end even if the file is never opened.
        while (!done && ::poll(&ready, 1, 50) == 0) {
        }
        if (!done) {
            EXPECT_EQ(::truncate(build.c_str(), 2 * checked), 0);
        }
    });
    test::LocalHttpServer server(answering(200));

    const auto outcome = upload(build, server.base() + "/upload");
    // Set before the join, which could otherwise wait forever. No ASSERT may stand between
    // starting the thread and joining it, because returning with a joinable thread ends the
    // process.
    done = true;
    grower.join();
    ::close(watch);

    for (const auto& body : server.bodies()) {
        // The 1024 bytes leave room for the delimiters and part heads around the content.
        EXPECT_LE(body.size(), static_cast<std::size_t>(checked) + 1024);
    }
    // Had the growth come only after the copy, the checked size went out whole.
    if (outcome) {
        // Which branch runs depends on how the two threads interleave, and both are valid. A
        // refusal must come before any request goes out; a success must carry exactly the checked
        // size.
        EXPECT_EQ(*outcome,
                  "Growing.aab changed while it was being read; upload it again once it is "
                  "complete.");
        EXPECT_THAT(server.requests(), IsEmpty());
    } else {
        const auto [head, parts] = received(server);
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[1].content.size(), static_cast<std::size_t>(checked));
    }
}

// A loopback server that takes a request's body slowly, a piece at a time, the way
// a busy server over a slow link does, and then answers 200.
class SlowReader {
public:
    // Listens on a port the kernel picks and serves one connection on a thread of its own. The
    // receive buffer is set on the listener because accepted sockets inherit it.
    SlowReader(std::size_t piece, std::chrono::milliseconds pause) : piece_(piece), pause_(pause) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window, so that the client waits on the reads rather than on
        // nothing at all.
        const int window = 64 * 1024;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof where;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&where), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
            throw std::runtime_error("the test server cannot listen");
        }
        port_ = ntohs(where.sin_port);
        // Started last, when listener_ and port_ are final, as serve() reads the listener at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown wakes an accept that is still waiting, so the join returns even if no client
    // ever came. The descriptor is closed only after the join, while no thread uses it any more.
    ~SlowReader() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t received() const { return received_; }
    int pauses() const { return pauses_; }

private:
    void serve() {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::string head;
        std::vector<char> buffer(piece_);
        std::size_t length = 0;
        std::size_t body = 0;
        for (;;) {
            // The head is read in small steps so that little of the body comes along before the
            // pauses begin; the smaller bound keeps the read within the buffer.
            const ssize_t got = ::read(fd, buffer.data(), std::min<std::size_t>(4096, piece_));
            if (got <= 0) break;
            head.append(buffer.data(), static_cast<std::size_t>(got));
            if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
                // Body bytes that arrived together with the head are counted here, or the loop
                // below would wait for bytes already taken.
                body = head.size() - end - 4;
                // Lowering the text keeps its length, so the position found also holds in the
                // original. The 17 added to it is the length of the searched text, line break
                // included; strtoull skips the space that follows.
                const auto at = lowerCase(head).find("\r\ncontent-length:");
                if (at != std::string::npos)
                    length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
                break;
            }
        }
        while (body < length) {
            std::this_thread::sleep_for(pause_);
            ++pauses_;
            std::size_t piece = 0;
            // One read may return less than asked for, so reads are repeated until the piece is
            // full or the body ends. Without this, small reads would multiply the pauses.
            while (piece < piece_ && body < length) {
                const ssize_t got =
                    ::read(fd, buffer.data(), std::min(piece_ - piece, length - body));
                if (got <= 0) break;
                piece += static_cast<std::size_t>(got);
                body += static_cast<std::size_t>(got);
            }
            // Nothing arrived in a whole round: the client has closed or the connection failed,
            // and waiting longer would not end the loop.
            if (piece == 0) break;
        }
        // Stored before the answer is sent, so a client that has seen its upload succeed reads the
        // final count.
        received_ = body;
        const std::string answer = test::httpResponse(200, "{}");
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char drain[256];
        // Waits for the client to close first. Closing a socket with unread data resets the
        // connection, which could destroy the answer on its way.
        while (::read(fd, drain, sizeof drain) > 0) {
        }
        ::close(fd);
    }

    std::size_t piece_;
    std::chrono::milliseconds pause_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    // Atomic because the test's thread reads the counters that the serving thread writes.
    std::atomic<std::size_t> received_{0};
    std::atomic<int> pauses_{0};
};

// The time limit is one on standing still, as a request's time-out is: an upload
// that keeps moving completes however long it takes in all; one that stalls fails
// once nothing moved for that long.
TEST_F(BuildUploaderTest, TheTimeLimitIsOnNoProgressNotOnTheWholeUpload) {
    // Far more than the client's and the server's buffers hold, read 512 KiB at a
    // time with a pause before each piece: some 24 pauses of 150 ms, well over the
    // 1.5 s limit in all, while no single wait comes near it.
    std::string bytes(12 * 1'048'576, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
    test::writeFile(root_ / "Slow.apk", bytes);
    const auto idle = std::chrono::milliseconds(1500);
    SlowReader slow(512 * 1024, std::chrono::milliseconds(150));
    EXPECT_EQ(
        BuildUploader::upload(root_ / "Slow.apk", "t", *Url::parse(slow.base() + "/up"), idle),
        std::nullopt);
    // The count covers the whole multipart body, so it must exceed the file's own size by the
    // framing.
    EXPECT_GT(slow.received(), bytes.size());
    // Guards the test itself: at least 20 pauses, or 3 s, have to pass for the success above to
    // prove anything. 12 MiB in pieces of 512 KiB gives about 24, or 3.6 s.
    EXPECT_GE(slow.pauses() * std::chrono::milliseconds(150), 2 * idle);

    // A server that takes the whole request and never answers.
    test::LocalHttpServer silent([](const std::string&) { return std::nullopt; });
    // The limit also runs while waiting for the answer, after the body has gone out, and the
    // sentence repeats the limit that was given.
    EXPECT_EQ(BuildUploader::upload(root_ / "Slow.apk", "t", *Url::parse(silent.base() + "/up"),
                                    std::chrono::milliseconds(500)),
              "The upload stopped: nothing was sent or received for 500 ms.");
}

TEST_F(BuildUploaderTest, TheAsynchronousFormCompletesOnTheCallersExecutor) {
    test::writeFile(root_ / "Shop.ipa", "bytes");
    test::LocalHttpServer accepting(answering(200));
    test::LocalHttpServer refusing(answering(413, R"({"error":"Too big."})"));
    asio::io_context context;
    std::vector<std::optional<std::string>> outcomes;
    std::vector<bool> onCaller;
    const std::array<const test::LocalHttpServer*, 2> servers{&accepting, &refusing};
    // A coroutine lambda reads its captures from the lambda object, so this one is a named local
    // that lives until context.run() has returned; a temporary would be gone at the first
    // suspension.
    auto uploadBoth = [&]() -> asio::awaitable<void> {
        for (const auto* server : servers) {
            auto sending = BuildUploader::asyncUpload(root_ / "Shop.ipa", "target-7",
                                                      *Url::parse(server->base() + "/upload"),
                                                      asio::use_awaitable);
            outcomes.push_back(co_await std::move(sending));
            // Recorded right after the co_await, so it tells where the coroutine was resumed: true
            // means on the thread running this context, not on one that did the transfer.
            onCaller.push_back(context.get_executor().running_in_this_thread());
        }
    };
    asio::co_spawn(context, uploadBoth(), asio::detached);
    context.run();
    // The uploads run one after the other, so the outcomes follow the order of the servers.
    EXPECT_THAT(outcomes, ElementsAre(std::nullopt, std::optional<std::string>("Too big.")));
    EXPECT_THAT(onCaller, ElementsAre(true, true));
    EXPECT_EQ(accepting.requests().size(), 1u);
}

}  // namespace
}  // namespace halcyra
