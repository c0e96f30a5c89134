#include "core/shell/LinkPolicy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace halcyra {
namespace {

using Destination = LinkPolicy::Destination;

Url url(const char* text) {
    auto parsed = Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(*Url::parse("http://invalid.test/"));
}

const char* const app = "http://127.0.0.1:31100/";

struct OriginCase {
    const char* app;
    const char* address;
    bool same;
};

// Each answer also holds through the `Url` overload when `Url` can hold the text.
void expectOrigin(const OriginCase& c) {
    SCOPED_TRACE(std::string(c.address) + " against " + c.app);
    const Url appURL = url(c.app);
    EXPECT_EQ(LinkPolicy::isAppOrigin(c.address, appURL), c.same);
    if (const auto address = Url::parse(c.address)) {
        EXPECT_EQ(LinkPolicy::isAppOrigin(*address, appURL), c.same);
    }
}

TEST(LinkPolicy, AppOriginAcceptsTheSameSchemeHostAndPortInAnyLetterCase) {
    for (const auto& c : {
             OriginCase{app, "http://127.0.0.1:31100/", true},
             OriginCase{app, "http://127.0.0.1:31100", true},
             // Path, query, fragment and user information play no part.
             OriginCase{app, "http://127.0.0.1:31100/other/page?q=1#part", true},
             OriginCase{"http://127.0.0.1:31100/index.html?x=1#y", "http://127.0.0.1:31100/", true},
             OriginCase{app, "http://someone:secret@127.0.0.1:31100/", true},
             OriginCase{app, "HTTP://127.0.0.1:31100/", true},
             OriginCase{"HTTP://Example.Test:8080/", "http://example.test:8080/x", true},
             // Escapes in the host are read as the browser engine reads them.
             OriginCase{app, "http://%6c%6Fcalhost:31100/", true},
             // A path with characters WebKit leaves raw does not hide the origin.
             OriginCase{app, "http://127.0.0.1:31100/search?q=100%&f={a|b}", true},
         }) {
        expectOrigin(c);
    }
}

TEST(LinkPolicy, AppOriginTreatsTheLoopbackNamesAsOneHost) {
    for (const auto& c : {
             OriginCase{app, "http://localhost:31100/", true},
             OriginCase{app, "http://LOCALHOST:31100/", true},
             OriginCase{app, "http://LocalHost:31100/x", true},
             OriginCase{app, "http://[::1]:31100/", true},
             OriginCase{"http://[::1]:31100/", "http://localhost:31100/", true},
             OriginCase{"http://localhost:31100/", "http://[::1]:31100/", true},
             OriginCase{"http://localhost:31100/", "http://127.0.0.1:31100/", true},
             // Loopback names still need the same scheme and port.
             OriginCase{app, "http://localhost:31101/", false},
             OriginCase{app, "https://localhost:31100/", false},
             // Other addresses of this machine are not among the names.
             OriginCase{app, "http://127.0.0.2:31100/", false},
             OriginCase{app, "http://0.0.0.0:31100/", false},
             OriginCase{app, "http://[::ffff:127.0.0.1]:31100/", false},
             OriginCase{app, "http://[::1%25lo]:31100/", false},
         }) {
        expectOrigin(c);
    }
}

TEST(LinkPolicy, AppOriginComparesPortsWithTheWellKnownOnesFilledIn) {
    for (const auto& c : {
             OriginCase{app, "http://127.0.0.1:31101/", false},
             OriginCase{app, "http://127.0.0.1/", false},
             OriginCase{app, "http://127.0.0.1:/", false},
             OriginCase{app, "http://127.0.0.1:31100:80/", false},
             OriginCase{app, "http://127.0.0.1:99999/", false},
             OriginCase{"http://example.test/", "http://example.test:80/", true},
             OriginCase{"http://example.test:80/", "http://example.test/", true},
             OriginCase{"http://example.test/", "http://example.test:/", true},
             OriginCase{"https://example.test/", "https://example.test:443/x", true},
             OriginCase{"https://example.test/", "https://example.test:80/", false},
             OriginCase{"http://example.test/", "http://example.test:443/", false},
             // Without a well-known port both are none, and the hosts decide.
             OriginCase{"ftp://files.test/", "FTP://Files.Test/pub", true},
             OriginCase{"ftp://files.test/", "ftp://other.test/", false},
             OriginCase{"ftp://files.test/", "ftp://files.test:21/", false},
         }) {
        expectOrigin(c);
    }
}

TEST(LinkPolicy, AppOriginRefusesOtherSchemesHostsAndLookAlikes) {
    for (const auto& c : {
             OriginCase{app, "https://127.0.0.1:31100/", false},
             OriginCase{app, "ws://127.0.0.1:31100/", false},
             OriginCase{app, "http://example.test:31100/", false},
             OriginCase{app, "http://127.0.0.1.example.test:31100/", false},
             OriginCase{app, "http://localhost.:31100/", false},
             OriginCase{app, "http://localhost%2e:31100/", false},
             OriginCase{app, "http://example.test:31100/127.0.0.1:31100", false},
             OriginCase{app, "http://example.test:31100/?http://127.0.0.1:31100/", false},
             OriginCase{app, "http://127.0.0.1:31100@example.test/", false},
             OriginCase{app, "http://127.0.0.1%3A31100%40example.test/", false},
             // An RFC 3986 reading finds 127.0.0.1 in these, a browser engine
             // example.test: never judged as the app.
             OriginCase{app, "http://example.test\\@127.0.0.1:31100/", false},
             OriginCase{app, "http://example.test\t@127.0.0.1:31100/", false},
             OriginCase{app, "http://example.test @127.0.0.1:31100/", false},
             OriginCase{app, "http://example.test%zz@127.0.0.1:31100/", false},
         }) {
        expectOrigin(c);
    }
}

TEST(LinkPolicy, AppOriginNeedsASchemeAndAHostOnBothSides) {
    for (const auto& c : {
             OriginCase{app, "", false},
             OriginCase{app, "127.0.0.1:31100", false},
             OriginCase{app, "/index.html", false},
             OriginCase{app, "//127.0.0.1:31100/", false},
             OriginCase{app, "http:127.0.0.1:31100", false},
             OriginCase{app, "http:///index.html", false},
             OriginCase{app, "http://:31100/", false},
             OriginCase{app, "about:blank", false},
             OriginCase{app, "data:text/html,hi", false},
             OriginCase{app, "blob:http://127.0.0.1:31100/0c5b6a62-3ad0-4c39-9a5e-1f0f4ab1a7c2",
                        false},
             OriginCase{"file:///srv/app/index.html", "file:///srv/app/index.html", false},
             OriginCase{"mailto:qa@example.test", "mailto:qa@example.test", false},
         }) {
        expectOrigin(c);
    }
}

struct DestinationCase {
    const char* address;
    Destination want;
};

void expectDestinations(std::initializer_list<DestinationCase> cases) {
    const Url appURL = url(app);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(toString(LinkPolicy::destination(c.address, appURL)), toString(c.want));
        if (const auto address = Url::parse(c.address)) {
            EXPECT_EQ(toString(LinkPolicy::destination(*address, appURL)), toString(c.want));
        }
    }
}

TEST(LinkPolicy, AddressesWithoutASchemeAndAboutPagesAreIgnored) {
    expectDestinations({
        {"", Destination::ignore},
        {"images/shot.png", Destination::ignore},
        {"/index.html", Destination::ignore},
        {"//127.0.0.1:31100/", Destination::ignore},
        {"?q=1", Destination::ignore},
        {"#top", Destination::ignore},
        {":blank", Destination::ignore},
        {"1http://127.0.0.1:31100/", Destination::ignore},
        {" http://127.0.0.1:31100/", Destination::ignore},
        {"about:blank", Destination::ignore},
        {"ABOUT:srcdoc", Destination::ignore},
    });
}

TEST(LinkPolicy, DataAndBlobAddressesStayInThePageWithoutAnOriginTest) {
    expectDestinations({
        {"data:text/html,<b>hello there</b>", Destination::appPage},
        {"DATA:image/png;base64,iVBORw0KGgo=", Destination::appPage},
        {"data:text/plain,100%", Destination::appPage},
        {"blob:http://127.0.0.1:31100/0c5b6a62-3ad0-4c39-9a5e-1f0f4ab1a7c2", Destination::appPage},
        {"blob:https://example.test/0c5b6a62-3ad0-4c39-9a5e-1f0f4ab1a7c2", Destination::appPage},
        {"Blob:null/0c5b6a62", Destination::appPage},
    });
}

TEST(LinkPolicy, OtherSchemesGoToTheSystem) {
    expectDestinations({
        {"mailto:qa@example.test", Destination::systemBrowser},
        {"MAILTO:qa@example.test?subject=Run%20failed", Destination::systemBrowser},
        {"mailto:Quality Team <qa@example.test>", Destination::systemBrowser},
        {"file:///tmp/report.pdf", Destination::systemBrowser},
        {"tel:+15550100", Destination::systemBrowser},
        {"ftp://127.0.0.1:31100/shot.png", Destination::systemBrowser},
        {"ws://127.0.0.1:31100/live", Destination::systemBrowser},
    });
}

TEST(LinkPolicy, WebAddressesOutsideTheAppOriginGoToTheSystemBrowser) {
    expectDestinations({
        {"http://localhost:31100/runs", Destination::appPage},
        {"http://LOCALHOST:31100/runs", Destination::appPage},
        {"http://[::1]:31100/runs", Destination::appPage},
        {"HTTP://127.0.0.1:31100/runs", Destination::appPage},
        {"http://localhost:31200/runs", Destination::systemBrowser},
        {"https://127.0.0.1:31100/runs", Destination::systemBrowser},
        {"http://127.0.0.1/runs", Destination::systemBrowser},
        {"https://example.test/", Destination::systemBrowser},
        {"https://example.test/shot.png", Destination::systemBrowser},
        {"http://example.test\\@127.0.0.1:31100/", Destination::systemBrowser},
        {"http:///runs", Destination::systemBrowser},
        {"http:runs", Destination::systemBrowser},
    });
}

TEST(LinkPolicy, AppAddressesEndingInAMediaExtensionAreMedia) {
    expectDestinations({
        {"http://127.0.0.1:31100/shots/a.png", Destination::appMedia},
        {"http://127.0.0.1:31100/shots/A.PNG", Destination::appMedia},
        {"http://localhost:31100/shots/a.Jpeg", Destination::appMedia},
        {"http://127.0.0.1:31100/shots/a.png?size=2#zoom", Destination::appMedia},
        {"http://127.0.0.1:31100/shots/a.png/", Destination::appMedia},
        {"http://127.0.0.1:31100/shots/a%2Epng", Destination::appMedia},
        {"http://127.0.0.1:31100/shots/a%2epNg", Destination::appMedia},
        {"http://127.0.0.1:31100/shots/my%20shot.final.webm", Destination::appMedia},
        {"http://127.0.0.1:31100/shots/a|b.png?f={x}", Destination::appMedia},
        {"http://127.0.0.1:31100/a.png", Destination::appMedia},
    });
}

TEST(LinkPolicy, AppAddressesWithoutAMediaExtensionArePages) {
    expectDestinations({
        {"http://127.0.0.1:31100", Destination::appPage},
        {"http://127.0.0.1:31100/", Destination::appPage},
        {"http://127.0.0.1:31100/report.pdf", Destination::appPage},
        {"http://127.0.0.1:31100/song.mp3", Destination::appPage},
        {"http://127.0.0.1:31100/a.svgz", Destination::appPage},
        {"http://127.0.0.1:31100/a.png2", Destination::appPage},
        {"http://127.0.0.1:31100/a.png.zip", Destination::appPage},
        {"http://127.0.0.1:31100/png", Destination::appPage},
        {"http://127.0.0.1:31100/a.", Destination::appPage},
        {"http://127.0.0.1:31100/.png", Destination::appPage},
        {"http://127.0.0.1:31100/shots.png/view", Destination::appPage},
        {"http://127.0.0.1:31100/view?file=a.png", Destination::appPage},
        {"http://127.0.0.1:31100/view#a.png", Destination::appPage},
        {"http://127.0.0.1:31100/search?q=100%", Destination::appPage},
    });
}

TEST(LinkPolicy, EveryMediaExtensionCountsInAnyLetterCase) {
    const Url appURL = url(app);
    ASSERT_EQ(LinkPolicy::mediaExtensions.size(), 13u);
    for (const std::string_view extension : LinkPolicy::mediaExtensions) {
        std::string upper(extension);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& name : {std::string(extension), upper}) {
            const std::string address = std::string(app) + "media/file." + name;
            EXPECT_EQ(toString(LinkPolicy::destination(address, appURL)), "appMedia") << address;
        }
    }
}

TEST(LinkPolicy, DestinationsHaveTheirCaseNames) {
    EXPECT_EQ(toString(Destination::appPage), "appPage");
    EXPECT_EQ(toString(Destination::appMedia), "appMedia");
    EXPECT_EQ(toString(Destination::systemBrowser), "systemBrowser");
    EXPECT_EQ(toString(Destination::ignore), "ignore");
}

}  // namespace
}  // namespace halcyra
