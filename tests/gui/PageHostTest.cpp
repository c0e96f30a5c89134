// The page host end to end: a real web view in a window, real web processes with the
// built page-channel extension, pages served over HTTP on two loopback origins, and the
// host's dialogs answered the way a person would.
#include "app/PageHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "app/MenuBridge.h"
#include "app/PageChannels.h"
#include "core/platform/testing/FakeUserDefaults.h"
#include "gui/DialogDriver.h"
#include "gui/PageHostServer.h"
#include "gui/PointerDriver.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::iterateUntil;
using Answer = test::PageHostServer::Answer;

// A 1 by 1 PNG.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\r"
    "IDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae"
    "B`\x82",
    70);

// Both parts go in as raw HTML, nothing is escaped. Tests rely on that to pass style and script
// elements in `body`.
std::string page(const std::string& title, const std::string& body) {
    return "<!doctype html><html><head><title>" + title + "</title></head><body>" + body +
           "</body></html>";
}

// Posts `body` on `channel` and tells what the page saw: {"resolved": value} or
// {"rejected": the error's message}.
std::string channelPostScript(const std::string& channel, const std::string& body) {
    // `body` is script source, not text to be quoted: "{type: 'state'}" becomes an object literal
    // in the call. Both outcomes end as a JSON string, so a refusal by the channel stays apart
    // from the "error: ..." text that start() gives when the script itself fails.
    return "try { const value = await window.webkit.messageHandlers." + channel + ".postMessage(" +
           body + "); return JSON.stringify({resolved: value}); }" +
           " catch (e) { return JSON.stringify({rejected: String(e && e.message)}); }";
}

// One call of webViewCreated, kept in the order of the calls. The view is there to be compared
// with other pointers; no reference to it is held.
struct Created {
    WebKitWebView* view;
    PageHost::WebViewRole role;
};

// Holds what a PageHost needs around it and records what its callbacks report. SetUp leaves host_
// empty on purpose: a test first adds or replaces pages on the two servers, then makes the host,
// which loads its page at once. The callbacks capture the fixture, so host_ must be gone before
// the recording members are.
class PageHostTest : public ::testing::Test {
protected:
    // Runs once per suite, ahead of the first SetUp. PageDictationTest inherits it, so it runs
    // again for that suite when both are in one process.
    static void SetUpTestSuite() { test::gtkTestHome(); }

    void SetUp() override {
        // The choosers are expected to start in these folders, and the download tests write into
        // one of them, so both must exist before a host is made.
        fs::create_directories(desktop_);
        fs::create_directories(downloads_);
        app_.setPage("/", page("home", "<p>The app page.</p>"));
        app_.setPage("/second", page("second", "<p>Another app page.</p>"));
        app_.set("/media/pic.png", Answer{.contentType = "image/png", .body = kPng});
        other_.setPage("/elsewhere", page("elsewhere", "<p>Another origin.</p>"));

        // Both objects are created with a reference that belongs to the fixture and is given back
        // in TearDown. The session is ephemeral, so cookies and caches of one test are not kept on
        // disk for the next.
        context_ = webkit_web_context_new();
        session_ = webkit_network_session_new_ephemeral();
        channels_ = std::make_unique<PageChannels>(
            context_, PageChannels::Options{
                          .appUrl = Url::parse(app_.url("/")),
                          .extensionDirectory = fs::path(HALCYRA_BUILD_DIR) / "Halcyra.app" /
                                                "Contents" / "Resources" / "webext",
                      });
        window_ = std::make_unique<test::TestWindow>();
        gtk_window_set_default_size(window_->get(), 800, 600);
    }

    // The order matters. The host goes first, because its options point at the channels, the
    // context and the session, and because its destructor still calls pageGone on this fixture.
    // The window follows, then the channels, and the two references are dropped last.
    void TearDown() override {
        host_.reset();
        // A failed test may leave a dialog up; the next one must not find it.
        for (GType type : {GTK_TYPE_FILE_CHOOSER_DIALOG, GTK_TYPE_MESSAGE_DIALOG}) {
            // Destroyed rather than closed: gtk_window_close only asks the window, which may
            // answer by staying.
            for (GtkWindow* left : test::shownWindows(type)) gtk_window_destroy(left);
        }
        window_.reset();
        channels_.reset();
        // Lets callbacks that are already queued run while the session and the context still have
        // the fixture's reference.
        test::drainMainContext();
        g_object_unref(session_);
        g_object_unref(context_);
    }

    // Builds a new set of options on each call. It is not virtual: PageDictationTest hides it with
    // one of its own, and makeHost below goes on using this one whatever the class of the test.
    PageHost::Options options() {
        return PageHost::Options{
            .openExternally = [this](const std::string& address) { opened_.push_back(address); },
            .channels = channels_.get(),
            .webContext = context_,
            .networkSession = session_,
            .webViewCreated =
                [this](WebKitWebView* view, PageHost::WebViewRole role) {
                    created_.push_back({view, role});
                },
            .pageGone = [this] { ++pageGone_; },
            .backgroundColorChanged = [this](const CSSColor& color) { colors_.push_back(color); },
            .desktopFolder = desktop_,
            .downloadsFolder = downloads_,
        };
    }

    // Makes the host for `path` on the app origin, puts it into the window and waits
    // for the page.
    void makeHost(const std::string& path = "/") {
        // The parsed address is dereferenced without a check, which holds as long as `path` starts
        // with a slash and so gives a well-formed loopback address. The pages for it must already
        // be on the server, since loading starts here.
        host_ = std::make_unique<PageHost>(*Url::parse(app_.url(path)), window_->get(), options());
        gtk_window_set_child(window_->get(), host_->widget());
        // The ASSERT macros return without a value, so a helper that uses them has to return void.
        ASSERT_TRUE(waitForPage(app_.url(path)));
    }

    // Needs a host: before makeHost, or after host_.reset(), there is nothing to ask.
    WebKitWebView* view() const { return host_->webView(); }
    // A view that has no address yet answers null; that becomes an empty string, so it can be
    // compared and printed.
    std::string uri() const {
        const char* shown = webkit_web_view_get_uri(view());
        return shown != nullptr ? shown : "";
    }

    // The page view shows `address` and has finished loading it.
    bool waitForPage(const std::string& address, WebKitWebView* in = nullptr) {
        WebKitWebView* target = in != nullptr ? in : view();
        // Both halves are needed: the address can change while the load is still under way. A view
        // that already shows `address` and is idle satisfies this straight away, so a test that
        // wants to see a new load must start from a different address or watch something else.
        return iterateUntil([&] {
            const char* shown = webkit_web_view_get_uri(target);
            return shown != nullptr && shown == address && !webkit_web_view_is_loading(target);
        });
    }

    // Runs `body` as an async function in the page's main frame and returns its
    // result as text ("error: ..." when it threw), while the loop turns.
    struct ScriptRun {
        // Empty until the script has ended, which is what finish() waits for.
        std::optional<std::string> result;
    };
    // Sends the script and returns without waiting. Use it directly when the script cannot end
    // until the test has done something, such as answering a dialog; run() would wait for that end
    // and never reach the dialog. The result is shared by the caller and the callback, so it can
    // still be written when the caller has let go of it.
    std::shared_ptr<ScriptRun> start(const std::string& body, WebKitWebView* in = nullptr) {
        auto run = std::make_shared<ScriptRun>();
        // The length -1 means the text ends at its null. No arguments are passed, and leaving out
        // the world's name runs the script in the page's own world, where it sees the variables
        // the page's scripts set.
        webkit_web_view_call_async_javascript_function(
            in != nullptr ? in : view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back the heap copy made for the C callback below, so it is freed on both
                // ways out of this function.
                std::unique_ptr<std::shared_ptr<ScriptRun>> pending(
                    static_cast<std::shared_ptr<ScriptRun>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                // No value means the script threw or could not be answered, for instance because
                // its page was replaced. The message is copied before the error is freed.
                if (value == nullptr) {
                    (*pending)->result = std::string("error: ") + error->message;
                    g_error_free(error);
                    return;
                }
                // Turns any script value into text: a string stays as it is, the number 6 becomes
                // "6" and undefined becomes "undefined". The text and the value both belong to
                // this callback and are released here.
                char* text = jsc_value_to_string(value);
                (*pending)->result = text;
                g_free(text);
                g_object_unref(value);
            },
            new std::shared_ptr<ScriptRun>(run));
        // Still without a result at this point; the callback runs when the main loop turns.
        return run;
    }
    // Turns the main loop until the callback has filled in the result. When the wait runs out, the
    // test is marked as failed and a placeholder comes back, so that callers can go on comparing
    // text.
    std::string finish(const std::shared_ptr<ScriptRun>& run) {
        EXPECT_TRUE(iterateUntil([&] { return run->result.has_value(); }))
            << "the script never ended";
        return run->result.value_or("(no result)");
    }
    // Start and wait in one. The text is the script's return value, so a script that is to be
    // checked needs a return statement of its own.
    std::string run(const std::string& body, WebKitWebView* in = nullptr) {
        return finish(start(body, in));
    }
    // The click is deferred so that the call answers before a navigation it starts
    // can take the page (and the call's answer) away.
    void click(const std::string& id) {
        ASSERT_EQ(run("setTimeout(() => document.getElementById('" + id +
                      "').click(), 0); return 'clicked';"),
                  "clicked");
    }

    // Everything already asked of the page's web process has been answered: a script
    // sent after them comes back after them.
    void settle() { run("return 'settled';"); }

    // Declared before the two paths because they are built from it, and members are initialised in
    // the order of their declaration. It is also destroyed after them and after the servers, the
    // window and the host.
    test::TempDir folders_{"halcyra-pagehost-"};
    fs::path desktop_ = folders_ / "Desktop";
    fs::path downloads_ = folders_ / "Downloads";
    // Two servers on the same host name but on two ports, which makes them two origins for the
    // browser.
    test::PageHostServer app_;
    test::PageHostServer other_;
    WebKitWebContext* context_ = nullptr;
    WebKitNetworkSession* session_ = nullptr;
    std::unique_ptr<PageChannels> channels_;
    std::unique_ptr<test::TestWindow> window_;
    std::unique_ptr<PageHost> host_;

    // What the callbacks reported. Tests that run several cases clear opened_ or compare with a
    // count taken before the step, as nothing empties these by itself.
    std::vector<std::string> opened_;
    std::vector<Created> created_;
    // Rises with ordinary loads of the page too, the first one included, so tests compare it with
    // a value read just before the step instead of with 0.
    int pageGone_ = 0;
    std::vector<CSSColor> colors_;
};

// --- navigation ------------------------------------------------------------------

TEST_F(PageHostTest, AppLinksOpenInPlaceAlsoWhenTheyAskForANewWindow) {
    // Each way of following an app address must end in the same view: no further window, no media
    // window and nothing handed to the opener.
    struct Case {
        const char* what;
        std::string script;
        std::string expected;
    };
    // The app's host under its other loopback name is still the app.
    const std::string localhost = "http://localhost:" + std::to_string(app_.port()) + "/second";
    // The queries tell apart addresses that would otherwise look alike. The server drops them
    // before its lookup, so "/second?opened" gets the page stored for "/second".
    const std::vector<Case> cases{
        {"a link", "document.getElementById('plain').click();", app_.url("/second")},
        {"the same link with target=_blank", "document.getElementById('blank').click();",
         app_.url("/second")},
        {"window.open", "window.open('/second?opened');", app_.url("/second?opened")},
        {"a script setting the location", "location.href = '/second?script';",
         app_.url("/second?script")},
        {"a link to localhost", "document.getElementById('localhost').click();", localhost},
    };
    // Replaces the home page from SetUp, so it has to come before makeHost loads that address. The
    // localhost link is joined in separately because its port is known only at run time.
    app_.setPage("/", page("home", R"(<a id="plain" href="/second">plain</a>
                                      <a id="blank" href="/second" target="_blank">blank</a>)" +
                                       ("<a id='localhost' href='" + localhost + "'>l</a>")));
    makeHost();
    // Counted once the host's window is up, so that a window opened by a case shows as a
    // difference.
    const auto windowsBefore = test::shownWindows(GTK_TYPE_WINDOW).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The answer is not checked: the navigation the script starts may take the page away
        // before the call is answered, and the address below is what counts.
        run(c.script + " return 'ok';");
        EXPECT_TRUE(waitForPage(c.expected)) << uri();
        EXPECT_EQ(test::shownWindows(GTK_TYPE_WINDOW).size(), windowsBefore);
        EXPECT_TRUE(host_->mediaWindows().empty());
        EXPECT_TRUE(opened_.empty());
        // Back to the start page, which holds the links the next case clicks. It also keeps the
        // first two cases apart: both expect "/second", and without this step the second would
        // find it already shown.
        host_->load(*Url::parse(app_.url("/")));
        ASSERT_TRUE(waitForPage(app_.url("/")));
    }
}

// A followed link to an image gets a window of its own while the page stays. Each case opens one
// window, looks at it and closes it again.
TEST_F(PageHostTest, MediaLinksOpenAMediaWindowTitledWithTheFileName) {
    struct Case {
        const char* what;
        std::string script;
        std::string path;
        std::string title;
    };
    // `path` is compared as a prefix of the shown address, so the escaped case passes with
    // "?size=large" still attached. The title is the last part of the path with escapes decoded:
    // "/media/My%20Photo.PNG" gives "My Photo.PNG".
    const std::vector<Case> cases{
        {"a link", "document.getElementById('image').click();", "/media/pic.png", "pic.png"},
        {"a link with a target of its own", "document.getElementById('blank').click();",
         "/media/pic.png", "pic.png"},
        {"window.open", "window.open('/media/pic.png');", "/media/pic.png", "pic.png"},
        {"escapes and an upper-case extension, with a query",
         "document.getElementById('escaped').click();", "/media/My%20Photo.PNG", "My Photo.PNG"},
    };
    // Stored with its escape, as the server compares the path just as it stands in the request
    // line.
    app_.set("/media/My%20Photo.PNG", Answer{.contentType = "image/png", .body = kPng});
    app_.set("/media/%FF.gif", Answer{.contentType = "image/png", .body = kPng});
    app_.setPage("/", page("home", R"(<a id="image" href="/media/pic.png">image</a>
        <a id="blank" href="/media/pic.png" target="_blank">image</a>
        <a id="escaped" href="/media/My%20Photo.PNG?size=large">image</a>
        <a id="bytes" href="/media/%FF.gif">image</a>)"));
    makeHost();
    // The page view is announced on a later turn of the loop. Waiting for that here makes sure
    // that created_.back() means the media view further down.
    ASSERT_TRUE(iterateUntil([&] { return created_.size() == 1; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int goneBefore = pageGone_;
        run(c.script + " return 'ok';");
        ASSERT_TRUE(iterateUntil([&] { return host_->mediaWindows().size() == 1; }));
        // The first and only entry, as the wait above has just made sure.
        GtkWindow* media = host_->mediaWindows().front();
        EXPECT_STREQ(gtk_window_get_title(media), c.title.c_str());
        int width = 0;
        int height = 0;
        gtk_window_get_default_size(media, &width, &height);
        EXPECT_EQ(width, 1000);
        EXPECT_EQ(height, 760);
        // The web view is the window's direct child; the cast depends on nothing being put between
        // them.
        auto* mediaView = WEBKIT_WEB_VIEW(gtk_window_get_child(media));
        const char* shown = webkit_web_view_get_uri(mediaView);
        EXPECT_TRUE(shown != nullptr && std::string(shown).starts_with(app_.url(c.path))) << shown;
        // The media view is announced like the page view.
        EXPECT_TRUE(iterateUntil([&] {
            return created_.back().view == mediaView &&
                   created_.back().role == PageHost::WebViewRole::media;
        }));
        // The page stayed where it was; no navigation of it even started.
        settle();
        EXPECT_EQ(uri(), app_.url("/"));
        EXPECT_EQ(pageGone_, goneBefore);
        // Closed and waited for, so that the next case starts with an empty list and its wait for
        // one window cannot be met by this one.
        gtk_window_close(media);
        EXPECT_TRUE(iterateUntil([&] { return host_->mediaWindows().empty(); }));
    }
    EXPECT_TRUE(opened_.empty());
}

// The counterpart of the test above: the same address, but set by script rather than by a link or
// window.open, loads in the page view itself.
TEST_F(PageHostTest, MediaLoadedByScriptStaysInThePage) {
    makeHost();
    run("location.href = '/media/pic.png'; return 'ok';");
    EXPECT_TRUE(waitForPage(app_.url("/media/pic.png")));
    EXPECT_TRUE(host_->mediaWindows().empty());
}

// Windows are told apart by identity, not by address, so a second click on the same link adds a
// window and closing one must not take the other with it.
TEST_F(PageHostTest, ClosingOneOfTwoMediaWindowsForOneAddressLeavesTheOther) {
    app_.setPage("/", page("home", R"(<a id="image" href="/media/pic.png">image</a>)"));
    makeHost();
    click("image");
    ASSERT_TRUE(iterateUntil([&] { return host_->mediaWindows().size() == 1; }));
    // Clicked after the first window has appeared, so the two requests cannot be taken for one.
    click("image");
    ASSERT_TRUE(iterateUntil([&] { return host_->mediaWindows().size() == 2; }));
    // A copy of the list, so windows[1] can still be compared once the host's own list has become
    // shorter.
    const auto windows = host_->mediaWindows();
    EXPECT_NE(windows[0], windows[1]);

    gtk_window_close(windows[0]);
    ASSERT_TRUE(iterateUntil([&] { return host_->mediaWindows().size() == 1; }));
    EXPECT_EQ(host_->mediaWindows().front(), windows[1]);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(windows[1])));
    // Links in a media window follow the same rules: an app page loads in place there.
    auto* mediaView = WEBKIT_WEB_VIEW(gtk_window_get_child(windows[1]));
    // The window appears before its content has loaded. Waiting for the image makes sure the next
    // navigation starts from a finished page.
    ASSERT_TRUE(waitForPage(app_.url("/media/pic.png"), mediaView));
    run("location.href = '/second'; return 'ok';", mediaView);
    EXPECT_TRUE(waitForPage(app_.url("/second"), mediaView));
    EXPECT_EQ(host_->mediaWindows().size(), 1U);
}

TEST_F(PageHostTest, DestroyingTheHostClosesItsMediaWindowsAndTellsThePageWentAway) {
    app_.setPage("/", page("home", R"(<a id="image" href="/media/pic.png">image</a>)"));
    makeHost();
    click("image");
    ASSERT_TRUE(iterateUntil([&] { return host_->mediaWindows().size() == 1; }));
    GtkWindow* media = host_->mediaWindows().front();
    // An extra reference keeps the widget's memory valid after the host is gone, so that its
    // visibility can still be read.
    g_object_ref(media);
    const int goneBefore = pageGone_;
    host_.reset();
    // Checked without turning the loop: the report has to come from within the host's destructor,
    // and once.
    EXPECT_EQ(pageGone_, goneBefore + 1);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(media)));
    g_object_unref(media);
}

// Each way of leaving the app origin must give the opener exactly one address and leave the page
// alone, without even the start of a navigation.
TEST_F(PageHostTest, OtherOriginsAndSchemesGoToTheOpenerAndThePageStays) {
    struct Case {
        const char* what;
        std::string script;
        std::string expected;
    };
    const std::string elsewhere = other_.url("/elsewhere");
    // The expected address is the whole one. The form uses the default method GET, so its field is
    // appended as "?q=1". The last case differs from the app's address in the port alone, which is
    // enough to make it another origin.
    const std::vector<Case> cases{
        {"a link to another origin", "document.getElementById('external').click();", elsewhere},
        {"the same link with target=_blank", "document.getElementById('externalBlank').click();",
         elsewhere},
        {"window.open", "window.open('" + elsewhere + "');", elsewhere},
        {"a form sent to another origin", "document.getElementById('form').submit();",
         other_.url("/elsewhere?q=1")},
        {"a mailto link", "document.getElementById('mail').click();", "mailto:ada@example.com"},
        {"the app host on another port", "document.getElementById('port').click();",
         "http://127.0.0.1:65535/x"},
    };
    app_.setPage("/", page("home", "<a id='external' href='" + elsewhere + "'>x</a>" +
                                       "<a id='externalBlank' target='_blank' href='" + elsewhere +
                                       "'>x</a>" + "<form id='form' action='" + elsewhere +
                                       "'><input name='q' value='1'></form>" +
                                       "<a id='mail' href='mailto:ada@example.com'>mail</a>" +
                                       "<a id='port' href='http://127.0.0.1:65535/x'>port</a>"));
    makeHost();
    const auto windowsBefore = test::shownWindows(GTK_TYPE_WINDOW).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, so the comparison below also catches an address that is handed
        // over twice.
        opened_.clear();
        const int goneBefore = pageGone_;
        run(c.script + " return 'ok';");
        ASSERT_TRUE(iterateUntil([&] { return !opened_.empty(); }));
        EXPECT_EQ(opened_, std::vector<std::string>{c.expected});
        // Gives a navigation that should not happen the time to show itself before the address and
        // the counter are read.
        settle();
        EXPECT_EQ(uri(), app_.url("/"));
        EXPECT_EQ(pageGone_, goneBefore) << "the page started to navigate";
        EXPECT_EQ(test::shownWindows(GTK_TYPE_WINDOW).size(), windowsBefore);
    }
    // Asked for by a person, the address never reached the web view.
    EXPECT_TRUE(other_.requested().empty());
}

// Other programs get an address only from the app page itself, and only when a person
// asked for it: not from a frame of another origin (whether or not the person clicked
// in it), not from a page script running on its own.
TEST_F(PageHostTest, OnlyAPersonsInputInTheAppPageOpensOtherPrograms) {
    // An empty text means that pointer clicks can be made here; otherwise the comparison prints
    // the text. The test needs real clicks, because a click() from script would not stand for a
    // person's input.
    ASSERT_EQ(test::pointerUnavailable(), "");
    // Each frame reports its own path to the page around it, for example "/mail". The target '*'
    // is needed because the frame and that page have different origins.
    const std::string tell = "parent.postMessage(location.pathname, '*');";
    // Stretches the link or button over the whole frame, so a click in the middle of the iframe is
    // sure to hit it.
    const std::string fill =
        "<style>body { margin: 0; } a, button { display: block; "
        "width: 100%; height: 100vh; }</style>";
    // The message goes out before the address is set, so the test can tell that the script ran
    // even though nothing visible comes of the navigation.
    other_.setPage(
        "/mail",
        page("mail", "<script>" + tell + "location.href = 'mailto:frame@example.com';</script>"));
    other_.setPage(
        "/custom",
        page("custom", "<script>" + tell + "location.href = 'halcyra-test:from-frame';</script>"));
    // Reports twice in its life: once when loaded and once for each click. The test empties the
    // list between the two, so that the same word can stand for both.
    other_.setPage("/link", page("link", fill + "<a href='mailto:clicked@example.com' onclick=\"" +
                                             tell + "\">mail</a><script>" + tell + "</script>"));
    other_.setPage("/button",
                   page("button", fill + "<button onclick=\"" + tell +
                                      " window.open('halcyra-test:from-frame-click');\">open"
                                      "</button><script>" +
                                      tell + "</script>"));
    // Blocks of 200 by 60 without margins put the link and the two clickable frames one below the
    // other at known places. The two small frames just run their scripts. The page also sets an
    // address from a timer, with nobody having clicked anything.
    app_.setPage("/links",
                 page("links",
                      "<style>body { margin: 0; } a, iframe { display: block; width: 200px; "
                      "height: 60px; border: 0; } .hidden { width: 4px; height: 4px; }</style>"
                      "<script>window.told = []; addEventListener('message', "
                      "(e) => window.told.push(e.data));</script>"
                      "<a id='mail' href='mailto:page@example.com'>mail</a>"
                      "<iframe id='link' src='" +
                          other_.url("/link") + "'></iframe><iframe id='button' src='" +
                          other_.url("/button") + "'></iframe><iframe class='hidden' src='" +
                          other_.url("/mail") + "'></iframe><iframe class='hidden' src='" +
                          other_.url("/custom") +
                          "'></iframe>"
                          "<script>setTimeout(() => { location.href = "
                          "'halcyra-test:from-page-script'; }, 0);</script>"));
    makeHost("/links");
    // Asks the page again and again until the list holds `what` at least once. The count comes
    // back as text, hence the comparison with "0".
    const auto told = [&](const std::string& what) {
        return iterateUntil([&] {
            return run("return String(window.told.filter((t) => t === '" + what + "').length);") !=
                   "0";
        });
    };
    // The frames that go for other programs on their own have done so.
    ASSERT_TRUE(told("/mail"));
    ASSERT_TRUE(told("/custom"));
    ASSERT_TRUE(told("/link"));
    ASSERT_TRUE(told("/button"));
    settle();

    // Where the person clicks: the middle of each element, in the view's coordinates.
    const json places = json::parse(
        run("return JSON.stringify(Object.fromEntries(['mail', 'link', 'button'].map((id) => {"
            " const r = document.getElementById(id).getBoundingClientRect();"
            " return [id, [r.left + r.width / 2, r.top + r.height / 2]]; })));"));
    // Takes the middle computed above. The link starts at the top left and is 200 by 60, so its
    // point is (100, 30); the frame below it gives (100, 90) and the button's frame (100, 150).
    const auto clickOn = [&](const std::string& id) {
        const auto& at = places.at(id);
        ASSERT_TRUE(test::clickAt(GTK_WIDGET(view()), at[0].get<double>(), at[1].get<double>()));
    };
    // The person clicks a link and a button inside frames of another origin...
    run("window.told = []; return 'ok';");
    clickOn("link");
    ASSERT_TRUE(told("/link"));
    clickOn("button");
    ASSERT_TRUE(told("/button"));
    // ... and then the app page's own link.
    clickOn("mail");
    // The page's own link comes last because it is the one that must be passed on. Anything the
    // frames had wrongly opened before would then stand in the list beside it, and the exact
    // comparison below would fail.
    ASSERT_TRUE(iterateUntil([&] { return !opened_.empty(); }));
    settle();
    EXPECT_EQ(opened_, std::vector<std::string>{"mailto:page@example.com"});
    EXPECT_EQ(uri(), app_.url("/links"));
}

// Channels belong to the page view. The test follows a media window from its image to a page of
// the app and finds no channels in either.
TEST_F(PageHostTest, MediaWindowsHaveNoChannels) {
    app_.setPage("/", page("home", R"(<a id="image" href="/media/pic.png">image</a>)"));
    makeHost();
    // The same question asked where the answer must be yes; without it, "undefined" below could
    // just as well mean that the channels were not working.
    ASSERT_EQ(run("return typeof window.webkit;"), "object");
    click("image");
    ASSERT_TRUE(iterateUntil([&] { return host_->mediaWindows().size() == 1; }));
    auto* mediaView = WEBKIT_WEB_VIEW(gtk_window_get_child(host_->mediaWindows().front()));
    ASSERT_TRUE(waitForPage(app_.url("/media/pic.png"), mediaView));
    EXPECT_EQ(run("return typeof window.webkit;", mediaView), "undefined");
    // Not even for a page of the app that the media window goes on to show.
    run("location.href = '/second'; return 'ok';", mediaView);
    ASSERT_TRUE(waitForPage(app_.url("/second"), mediaView));
    EXPECT_EQ(run("return typeof window.webkit;", mediaView), "undefined");
    EXPECT_EQ(run("return typeof window.webkit;"), "object");
}

// Subframes may load other origins without the opener hearing of it; the main frame may not leave
// the app origin.
TEST_F(PageHostTest, ScriptNavigationToAnotherOriginIsSentOutWhileFramesOfOtherOriginsStay) {
    other_.setPage("/embedded", page("embedded", "<p id='p'>embedded</p>"));
    app_.setPage("/framed",
                 page("framed", "<iframe id='f' src='" + other_.url("/embedded") + "'></iframe>"));
    makeHost("/framed");
    // A frame's own loading is not a link to follow.
    EXPECT_TRUE(opened_.empty());
    // The server's own record proves that the frame's content was really fetched.
    EXPECT_EQ(other_.requested(), std::vector<std::string>{"/embedded"});
    run("document.getElementById('f').src = '" + other_.url("/elsewhere") + "'; return 'ok';");
    // The second entry is "/elsewhere", fetched by the frame after its new address.
    ASSERT_TRUE(iterateUntil([&] { return other_.requested().size() == 2; }));
    settle();
    EXPECT_TRUE(opened_.empty());

    // The main frame sent to another origin by script: out at its response, the page
    // stays.
    run("location.href = '" + other_.url("/elsewhere?script") + "'; return 'ok';");
    ASSERT_TRUE(iterateUntil([&] { return !opened_.empty(); }));
    // The opener gets the address with its query, while the server's record would show it without.
    EXPECT_EQ(opened_, std::vector<std::string>{other_.url("/elsewhere?script")});
    // The refused load may still be winding down when the opener is called, so the address is read
    // after it has ended.
    EXPECT_TRUE(iterateUntil([&] { return !webkit_web_view_is_loading(view()); }));
    EXPECT_EQ(uri(), app_.url("/framed"));
}

TEST_F(PageHostTest, AboutDataAndBlobAddresses) {
    // inPlace means the page view goes to the address; nowhere means that nothing happens at all:
    // no navigation, no window, no call of the opener.
    enum class Outcome { inPlace, nowhere };
    struct Case {
        const char* what;
        std::string script;
        Outcome outcome;
        std::string shownPrefix;  // for inPlace
    };
    // Addresses are compared by their start, since the rest may vary: a blob address is "blob:",
    // the origin, a slash and an identifier the browser makes up.
    const std::vector<Case> cases{
        {"about:blank by a link", "document.getElementById('about').click();", Outcome::inPlace,
         "about:blank"},
        {"about:blank as a new window", "document.getElementById('aboutBlank').click();",
         Outcome::nowhere, ""},
        {"about:blank by window.open", "window.open('about:blank');", Outcome::nowhere, ""},
        {"a data address as a new window", "document.getElementById('dataBlank').click();",
         Outcome::inPlace, "data:text/html"},
        // (A data address followed by a link of the page is allowed here too, but WebKit
        // itself refuses page-initiated top-level navigations to data addresses.)
        {"a blob address as a new window",
         "window.open(URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'})));",
         Outcome::inPlace, "blob:" + app_.url("/")},
    };
    app_.setPage("/", page("home", R"(<a id="about" href="about:blank">a</a>
        <a id="aboutBlank" href="about:blank" target="_blank">a</a>
        <a id="dataBlank" href="data:text/html,<p>data</p>" target="_blank">d</a>)"));
    makeHost();
    const auto windowsBefore = test::shownWindows(GTK_TYPE_WINDOW).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded at the start of each case because an earlier one may have left the view on
        // about:blank, where the links and scripts of the home page do not exist.
        host_->load(*Url::parse(app_.url("/")));
        ASSERT_TRUE(waitForPage(app_.url("/")));
        // Read after the reload, which raises the counter itself.
        const int goneBefore = pageGone_;
        // Deferred, so that the call answers before the page navigates away from under it.
        run("setTimeout(() => { " + c.script + " }, 0); return 'ok';");
        if (c.outcome == Outcome::inPlace) {
            EXPECT_TRUE(iterateUntil([&] {
                return uri().starts_with(c.shownPrefix) && !webkit_web_view_is_loading(view());
            })) << uri();
        } else {
            // There is no event to wait for when nothing should happen, so a round trip to the
            // page stands in for it.
            settle();
            EXPECT_EQ(uri(), app_.url("/"));
            EXPECT_EQ(pageGone_, goneBefore);
        }
        EXPECT_TRUE(opened_.empty());
        EXPECT_TRUE(host_->mediaWindows().empty());
        EXPECT_EQ(test::shownWindows(GTK_TYPE_WINDOW).size(), windowsBefore);
    }
}

// Starts on "/second" and gives the host "/" as its app address. The host must remember the new
// address without loading it, so the shown page and the counter stay the same.
TEST_F(PageHostTest, ANewAppAddressDoesNotReloadAShownPage) {
    makeHost("/second");
    const int goneBefore = pageGone_;
    host_->setAppURL(*Url::parse(app_.url("/")));
    settle();
    EXPECT_EQ(uri(), app_.url("/second"));
    EXPECT_EQ(pageGone_, goneBefore);
    EXPECT_EQ(host_->appURL().absoluteString(), app_.url("/"));
}

TEST_F(PageHostTest, PageViewIsAnnouncedOnALaterTurn) {
    // Built directly rather than through makeHost, which turns the loop until the page is there.
    // The empty list on the next line can be seen only before the first turn.
    host_ = std::make_unique<PageHost>(*Url::parse(app_.url("/")), window_->get(), options());
    EXPECT_TRUE(created_.empty());
    ASSERT_TRUE(iterateUntil([&] { return !created_.empty(); }));
    ASSERT_EQ(created_.size(), 1U);
    EXPECT_EQ(created_.front().view, host_->webView());
    EXPECT_EQ(created_.front().role, PageHost::WebViewRole::page);
}

TEST_F(PageHostTest, AnEndedWebProcessIsReportedAndThePageReloaded) {
    makeHost();
    // A variable in the page's global object lasts as long as the document. Its absence at the end
    // proves that a new document was loaded, which the address cannot show because it is the same
    // before and after.
    ASSERT_EQ(run("window.marker = 'before'; return window.marker;"), "before");
    const int goneBefore = pageGone_;
    webkit_web_view_terminate_web_process(view());
    // Waited for first: until the end of the process is noticed, the view may still look like a
    // finished page and waitForPage would return too early.
    ASSERT_TRUE(iterateUntil([&] { return pageGone_ > goneBefore; }));
    ASSERT_TRUE(waitForPage(app_.url("/")));
    EXPECT_EQ(run("return typeof window.marker;"), "undefined");
}

// --- background colour -------------------------------------------------------------

TEST_F(PageHostTest, PageBackgroundColourIsGivenToTheViewAndTheWindow) {
    struct Case {
        const char* background;
        std::optional<CSSColor> applied;  // none: the previous colour stays
    };
    // CSS channels run from 0 to 255 and CSSColor's from 0 to 1, so rgb(10, 20, 30) is written as
    // each number divided by 255.
    const CSSColor start{10 / 255.0, 20 / 255.0, 30 / 255.0, 1};
    // The second case shows that transparency is dropped: rgba(0, 0, 255, 0.5) is applied as plain
    // blue with alpha 1. Valid colours in other notations count as unusable here, just like a
    // transparent background.
    const std::vector<Case> cases{
        {"rgb(200, 100, 50)", CSSColor{200 / 255.0, 100 / 255.0, 50 / 255.0, 1}},
        {"rgba(0, 0, 255, 0.5)", CSSColor{0, 0, 1, 1}},
        {"transparent", std::nullopt},
        {"color(display-p3 1 0 0)", std::nullopt},
        {"oklch(70% 0.1 200)", std::nullopt},
        // A colour the page's own style sheet cannot parse: the default (transparent).
        {"rgb(300 nonsense)", std::nullopt},
    };
    app_.setPage("/start", page("start", "<style>html { background: rgb(10, 20, 30); }</style>"));
    // One page for each case, "/case0", "/case1" and so on, all stored before the host exists.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        app_.setPage("/case" + std::to_string(i),
                     page("case", std::string("<style>html { background: ") + cases[i].background +
                                      "; }</style>"));
    }
    makeHost("/start");
    ASSERT_TRUE(iterateUntil([&] { return !colors_.empty(); }));
    EXPECT_EQ(colors_.back(), start);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.background);
        // Every case begins from the same known colour. Without this, "transparent" would be
        // compared with the blue that the case before it left behind.
        host_->load(*Url::parse(app_.url("/start")));
        ASSERT_TRUE(waitForPage(app_.url("/start")));
        // The colour arrives some time after the page has loaded, so it is waited for separately.
        ASSERT_TRUE(
            iterateUntil([&] { return PageHost::windowBackground(window_->get()) == start; }));
        host_->load(*Url::parse(app_.url("/case" + std::to_string(i))));
        ASSERT_TRUE(waitForPage(app_.url("/case" + std::to_string(i))));
        // For a case without a colour of its own the expected one is `start`, which was on the
        // window when the case page began to load.
        const CSSColor expected = c.applied.value_or(start);
        if (c.applied) {
            // A change can be waited for; in the other branch nothing is to change, so the page
            // just gets time to do it wrongly.
            EXPECT_TRUE(iterateUntil(
                [&] { return PageHost::windowBackground(window_->get()) == expected; }));
        } else {
            settle();
        }
        EXPECT_EQ(PageHost::windowBackground(window_->get()), expected);
        EXPECT_EQ(colors_.back(), expected);
        GdkRGBA viewColor{};
        webkit_web_view_get_background_color(view(), &viewColor);
        // GdkRGBA keeps floats, so the expected values are narrowed in the same way before they
        // are compared.
        EXPECT_FLOAT_EQ(viewColor.red, static_cast<float>(expected.red));
        EXPECT_FLOAT_EQ(viewColor.green, static_cast<float>(expected.green));
        EXPECT_FLOAT_EQ(viewColor.blue, static_cast<float>(expected.blue));
        EXPECT_FLOAT_EQ(viewColor.alpha, 1.0F);
    }
}

// The window must follow the page's colour also when it changes within a loaded document. Each
// case reaches the same final colour by another route: a class, a style, a style sheet, a
// transition or the desktop's setting.
TEST_F(PageHostTest, AThemeSwitchedWithoutALoadReachesTheWindow) {
    // A case has either a script or darkPreference set to true; with the latter the script stays
    // empty and is not run.
    struct Case {
        const char* name;
        const char* script;           // run in the page, which then paints rgb(40, 50, 60)
        bool darkPreference = false;  // the desktop's dark preference is turned on instead
    };
    // The transition passes through colours between the two, so this case holds only if the colour
    // at its end is noticed as well. Each script must end with a semicolon, because a return
    // statement is joined straight on to it.
    const std::vector<Case> cases{
        {"a class on the root", "document.documentElement.classList.add('dark');"},
        {"a style on the root", "document.documentElement.style.background = 'rgb(40, 50, 60)';"},
        {"a style sheet added",
         "const sheet = document.createElement('style');"
         "sheet.textContent = 'html { background: rgb(40, 50, 60); }';"
         "document.body.append(sheet);"},
        {"a style sheet's text changed",
         "document.getElementById('base').textContent = 'html { background: rgb(40, 50, 60); }';"},
        {"a linked style sheet loaded",
         "const link = document.createElement('link');"
         "link.rel = 'stylesheet'; link.href = '/dark.css';"
         "document.body.append(link);"},
        {"a transition ended", "document.documentElement.classList.add('fade', 'dark');"},
        {"the desktop's dark preference", "", true},
    };
    app_.set("/dark.css",
             Answer{.contentType = "text/css", .body = "html { background: rgb(40, 50, 60); }"});
    // One style sheet with a rule for each route. It carries an id so that the case which changes
    // a sheet's text can find it.
    app_.setPage("/theme", page("theme",
                                "<style id='base'>html { background: rgb(10, 20, 30); }"
                                "html.dark { background: rgb(40, 50, 60); }"
                                "html.fade { transition: background-color 150ms; }"
                                "@media (prefers-color-scheme: dark) {"
                                "  html { background: rgb(40, 50, 60); } }</style>"));
    const CSSColor before{10 / 255.0, 20 / 255.0, 30 / 255.0, 1};
    const CSSColor after{40 / 255.0, 50 / 255.0, 60 / 255.0, 1};
    // These settings belong to the whole process, not to the window. They are therefore reset
    // before the first load and again after each case, or the dark preference would reach later
    // cases and tests.
    GtkSettings* settings = gtk_settings_get_default();
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    makeHost("/theme");
    // The page cannot reach the shell's watch: it runs in a world of its own.
    EXPECT_EQ(run("return typeof (window.webkit && window.webkit.messageHandlers &&"
                  " window.webkit.messageHandlers.pageBackground);"),
              "undefined");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh document undoes whatever the script of the case before added to the page.
        host_->load(*Url::parse(app_.url("/theme")));
        ASSERT_TRUE(waitForPage(app_.url("/theme")));
        // The light colour must be on the window first; then `after` can come only from the change
        // made below.
        ASSERT_TRUE(
            iterateUntil([&] { return PageHost::windowBackground(window_->get()) == before; }));
        if (c.darkPreference) {
            g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
        } else {
            // The word coming back proves that the script ran to its end, so a missing colour is
            // not down to a mistake in the script.
            EXPECT_EQ(run(std::string(c.script) + "return 'changed';"), "changed");
        }
        EXPECT_TRUE(
            iterateUntil([&] { return PageHost::windowBackground(window_->get()) == after; }));
        EXPECT_EQ(colors_.back(), after);
        // Reached whenever the preference was turned on: from there to here are expectations that
        // record a failure but do not leave the function.
        gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    }
}

// The home page sets no background, so no colour is reported, and there is no earlier one to keep.
TEST_F(PageHostTest, ATransparentFirstPageLeavesTheViewTransparent) {
    makeHost();
    settle();
    EXPECT_TRUE(colors_.empty());
    EXPECT_EQ(PageHost::windowBackground(window_->get()), std::nullopt);
    // Filled with opaque white beforehand, so the alpha of 0 must have come from the view.
    GdkRGBA viewColor{1, 1, 1, 1};
    webkit_web_view_get_background_color(view(), &viewColor);
    EXPECT_FLOAT_EQ(viewColor.alpha, 0.0F);
}

// --- the folder channel ------------------------------------------------------------

// What the page saw of one post on "chooseFolder": the resolved value, or the
// rejection's message.
std::string chooseFolderScript(const std::string& from = "window") {
    // `from` is a script expression for the window whose channel is used; without it, the page's
    // own window. The message is an empty object, as the channel is asked by its name alone.
    return "try { const value = await " + from +
           ".webkit.messageHandlers.chooseFolder.postMessage({});"
           " return JSON.stringify({resolved: value}); }"
           " catch (e) { return JSON.stringify({rejected: String(e && e.message)}); }";
}

// Null when no chooser turned up, so callers check it before they go on. The pointer is borrowed
// from GTK and no reference comes with it.
GtkWindow* fileChooser() {
    return test::waitForWindow(GTK_TYPE_FILE_CHOOSER_DIALOG);
}

// Empty when the chooser has no folder yet and when the folder has no local path. Callers poll it,
// so an empty answer may simply mean "not yet".
std::optional<fs::path> currentFolder(GtkWindow* dialog) {
    // The caller owns the returned reference; it is dropped below, after the path has been copied
    // out.
    GFile* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    if (folder == nullptr) return std::nullopt;
    char* path = g_file_get_path(folder);
    std::optional<fs::path> result;
    if (path != nullptr) result = fs::path(path);
    g_free(path);
    g_object_unref(folder);
    return result;
}

// A missing button and a button without a label both read as "(none)", which keeps the comparison
// in the test free of null checks.
std::string acceptLabel(GtkWindow* dialog) {
    GtkButton* accept = test::buttonFor(dialog, GTK_RESPONSE_ACCEPT);
    const char* label = accept != nullptr ? gtk_button_get_label(accept) : nullptr;
    return label != nullptr ? label : "(none)";
}

// The chooser shows `folder` (it settles on its folder after it is shown).
::testing::AssertionResult startsIn(GtkWindow* dialog, const fs::path& folder) {
    // Polls instead of looking once. On failure the message names the folder that was shown last,
    // which a plain true or false would not tell.
    if (iterateUntil([&] { return currentFolder(dialog) == folder; })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "the chooser shows " << currentFolder(dialog).value_or("nothing");
}

// What the chooser would answer now. For a folder chooser with nothing selected, that is the
// folder it shows, which chooseIn depends on.
std::optional<fs::path> selected(GtkWindow* dialog) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    if (file == nullptr) return std::nullopt;
    char* path = g_file_get_path(file);
    std::optional<fs::path> result;
    if (path != nullptr) result = fs::path(path);
    g_free(path);
    g_object_unref(file);
    return result;
}

// Chooses `item` in the chooser and presses its accept button. A folder is chosen
// by opening it: selecting it in its parent races GTK's asynchronous loading of
// that parent (a selection made before the listing arrives is dropped, and the
// panel then answers the parent), while a folder chooser with nothing selected
// answers the folder it shows.
void chooseIn(GtkWindow* dialog, const fs::path& item) {
    GFile* file = g_file_new_for_path(item.c_str());
    // The two kinds of item take different calls: a folder is entered, a file is selected by its
    // path.
    if (fs::is_directory(item)) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), file, nullptr);
        ASSERT_TRUE(iterateUntil([&] { return currentFolder(dialog) == item; }))
            << "showing: " << currentFolder(dialog).value_or("nothing");
    } else {
        gtk_file_chooser_set_file(GTK_FILE_CHOOSER(dialog), file, nullptr);
    }
    g_object_unref(file);
    // Accept is pressed only once the chooser itself reports `item`. The selection settles while
    // the loop turns, and a press before that could answer something else.
    ASSERT_TRUE(iterateUntil([&] { return selected(dialog) == item; }))
        << "selected: " << selected(dialog).value_or("nothing");
    test::press(test::buttonFor(dialog, GTK_RESPONSE_ACCEPT));
}

// Goes through one full round: the page asks, the panel shows its wording and start folder, the
// page stays alive meanwhile, and the choice comes back.
TEST_F(PageHostTest, ChooseFolderShowsItsPanelOnThePageWindowAndAnswersThePlainPath) {
    // The name has a space on purpose: the page must get a file system path with "My Projects",
    // not an address with "My%20Projects".
    const fs::path projects = desktop_ / "My Projects";
    fs::create_directories(projects);
    makeHost();
    // Started without waiting, since the script ends only when the panel has been answered further
    // down.
    auto pending = start(chooseFolderScript());
    GtkWindow* panel = fileChooser();
    ASSERT_NE(panel, nullptr);
    EXPECT_STREQ(gtk_window_get_title(panel), "Choose a folder with your projects");
    EXPECT_EQ(acceptLabel(panel), "Choose");
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(panel)),
              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(panel)));
    EXPECT_TRUE(startsIn(panel, desktop_));
    // A sheet: modal on the window the page is in.
    EXPECT_EQ(gtk_window_get_transient_for(panel), window_->get());
    EXPECT_TRUE(gtk_window_get_modal(panel));
    // The page keeps running while the panel waits.
    EXPECT_EQ(run("return 'responsive';"), "responsive");
    // Placed after a complete round trip to the page, so an answer that came too early would be
    // visible by now.
    EXPECT_FALSE(pending->result.has_value());

    chooseIn(panel, projects);
    // The whole answer is compared as JSON, so further members would fail the test too.
    EXPECT_EQ(json::parse(finish(pending)), json({{"resolved", projects.string()}}));
    EXPECT_TRUE(test::waitUntilGone(GTK_TYPE_FILE_CHOOSER_DIALOG));
}

TEST_F(PageHostTest, ChooseFolderAnswersNullWhenThePanelIsDismissed) {
    struct Case {
        const char* what;
        // How the person leaves the panel; it is called with the panel that is on screen.
        std::function<void(GtkWindow*)> dismiss;
    };
    const std::vector<Case> cases{
        {"Cancel",
         [](GtkWindow* panel) { test::press(test::buttonFor(panel, GTK_RESPONSE_CANCEL)); }},
        {"Escape", [](GtkWindow* panel) { test::pressEscape(panel); }},
        {"closing the panel", [](GtkWindow* panel) { test::closeWindow(panel); }},
    };
    makeHost();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pending = start(chooseFolderScript());
        GtkWindow* panel = fileChooser();
        ASSERT_NE(panel, nullptr);
        c.dismiss(panel);
        EXPECT_EQ(json::parse(finish(pending)), json({{"resolved", nullptr}}));
        // The next case looks for a chooser by its type, so this one must be off the screen before
        // that.
        ASSERT_TRUE(test::waitUntilGone(GTK_TYPE_FILE_CHOOSER_DIALOG));
    }
}

TEST_F(PageHostTest, ChooseFolderWithoutAWindowIsApplicationModal) {
    // A host whose window went away before its view was put anywhere.
    window_->destroy();
    // The null parent and the view left outside any window give the panel nothing to attach to.
    // makeHost cannot be used, as it passes the window and puts the view into it.
    host_ = std::make_unique<PageHost>(*Url::parse(app_.url("/")), nullptr, options());
    ASSERT_TRUE(waitForPage(app_.url("/")));
    auto pending = start(chooseFolderScript());
    GtkWindow* panel = fileChooser();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(panel), nullptr);
    // Still modal although it has no parent, which for GTK means that it holds back the other
    // windows of the application.
    EXPECT_TRUE(gtk_window_get_modal(panel));
    test::press(test::buttonFor(panel, GTK_RESPONSE_CANCEL));
    EXPECT_EQ(json::parse(finish(pending)), json({{"resolved", nullptr}}));
}

TEST_F(PageHostTest, ChooseFolderIsRefusedToAPageThatIsNotTheAppPage) {
    makeHost();
    // The page was given its channels as the app page; the app has since moved to
    // another origin, so this page is now a page of another origin.
    channels_->setAppUrl(Url::parse(other_.url("/")));
    // The channel object is still there in the page, so the post goes through and is refused by
    // the host. The constant's text must reach the page's error unchanged.
    EXPECT_EQ(json::parse(run(chooseFolderScript())),
              json({{"rejected", PageChannels::kChooseFolderRefusal}}));
    settle();
    EXPECT_TRUE(test::shownWindows(GTK_TYPE_FILE_CHOOSER_DIALOG).empty());
}

// Only the page's own window may carry channels. The page reaches for the object in the frame's
// window; what it meets there depends on the frame's origin.
TEST_F(PageHostTest, FramesHaveNoFolderChannelOfTheirOwn) {
    struct Case {
        const char* what;
        std::string frame;
    };
    other_.setPage("/frame", page("frame", ""));
    app_.setPage("/frame", page("frame", ""));
    // The order counts: the check below singles out index 1, the frame of the app's origin. The
    // sandboxed frame allows scripts but not its own origin, so the browser treats it as foreign
    // although the page wrote it.
    const std::vector<Case> cases{
        {"a frame of another origin",
         "<iframe id='f' src='" + other_.url("/frame") + "'></iframe>"},
        {"a frame of the app origin", "<iframe id='f' src='/frame'></iframe>"},
        {"a sandboxed frame", "<iframe id='f' sandbox='allow-scripts' srcdoc='<p>x</p>'></iframe>"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        app_.setPage("/framed" + std::to_string(i), page("framed", cases[i].frame));
    }
    makeHost();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Two kinds of outcome are possible: a window of the same origin can be read and has no
        // such member, while reading one of another origin throws, and the script turns that into
        // the error's name.
        host_->load(*Url::parse(app_.url("/framed" + std::to_string(i))));
        ASSERT_TRUE(waitForPage(app_.url("/framed" + std::to_string(i))));
        // The frame's own window has no channels at all, and a frame of another
        // origin (or a sandboxed one) cannot even look.
        EXPECT_EQ(run("const frame = document.getElementById('f').contentWindow;"
                      " try { return typeof frame.webkit; } catch (e) { return e.name; }"),
                  i == 1 ? "undefined" : "SecurityError");
    }
    settle();
    EXPECT_TRUE(test::shownWindows(GTK_TYPE_FILE_CHOOSER_DIALOG).empty());
}

// --- downloads -------------------------------------------------------------------

// Follows the downloads of a network session: how each one ended ("finished",
// "cancelled" or "failed: ..."). WebKit also says "finished" after a failure; that
// one is not an ending of its own.
struct DownloadWatch {
    // Called for each new download. The handlers are attached here, at its start, so that no
    // ending can be missed; `self` is the watch whose list they fill.
    static void onStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer self) {
        g_signal_connect(download, "failed",
                         G_CALLBACK(+[](WebKitDownload* failed, GError* error, gpointer watch) {
                             // The mark sits on the download itself, so that several downloads at
                             // once do not get mixed up. "failed" is emitted before "finished",
                             // and the second handler reads the mark to stay silent.
                             g_object_set_data(G_OBJECT(failed), "failed", GINT_TO_POINTER(1));
                             static_cast<DownloadWatch*>(watch)->endings.push_back(
                                 error->code == WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER
                                     ? "cancelled"
                                     : std::string("failed: ") + error->message);
                         }),
                         self);
        g_signal_connect(download, "finished",
                         G_CALLBACK(+[](WebKitDownload* finished, gpointer watch) {
                             if (g_object_get_data(G_OBJECT(finished), "failed") != nullptr) return;
                             static_cast<DownloadWatch*>(watch)->endings.push_back("finished");
                         }),
                         self);
    }
    // One entry per download, in the order in which they ended.
    std::vector<std::string> endings;
};

TEST_F(PageHostTest, DownloadsAskWhereToSaveAndReplaceWhatIsThere) {
    struct Case {
        const char* what;
        std::string path;
        Answer answer;
        std::string suggested;
    };
    // The two cases cover both reasons for a download: a header that asks for it and a type the
    // view cannot show. In the first the name comes from the header, so "/report" is offered as
    // "report.txt"; in the second it is the last part of the path.
    const std::vector<Case> cases{
        {"an attachment (the header in upper case)", "/report",
         Answer{.contentType = "text/plain",
                .headers = {{"Content-Disposition", "ATTACHMENT; filename=\"report.txt\""}},
                .body = "fresh report"},
         "report.txt"},
        {"a type the view cannot show", "/data.bin",
         Answer{.contentType = "application/octet-stream", .body = "fresh bytes"}, "data.bin"},
    };
    DownloadWatch watch;
    // Connected before the host exists, so even the first download of the session is seen.
    g_signal_connect(session_, "download-started", G_CALLBACK(&DownloadWatch::onStarted), &watch);
    for (const auto& c : cases) app_.set(c.path, c.answer);
    makeHost();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path destination = downloads_ / c.suggested;
        // An older file under the suggested name brings up GTK's question further down, and its
        // content shows afterwards whether it was really replaced.
        test::writeFile(destination, "stale");
        // Emptied for each case, or the wait below would be met by the ending of the previous
        // download.
        watch.endings.clear();
        run("location.href = '" + c.path + "'; return 'ok';");
        GtkWindow* panel = fileChooser();
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(panel)),
                  GTK_FILE_CHOOSER_ACTION_SAVE);
        char* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(panel));
        // The name is compared before it is freed; the chooser hands out a copy that belongs to
        // the caller.
        EXPECT_STREQ(name, c.suggested.c_str());
        g_free(name);
        EXPECT_TRUE(startsIn(panel, downloads_));
        EXPECT_TRUE(gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(panel)));
        EXPECT_EQ(gtk_window_get_transient_for(panel), window_->get());
        EXPECT_TRUE(gtk_window_get_modal(panel));

        // Accepted as offered: the suggested name in the downloads folder is the very path where
        // the stale file lies.
        test::press(test::buttonFor(panel, GTK_RESPONSE_ACCEPT));
        // GTK asks before replacing a file; the person says yes.
        GtkWindow* confirm = test::waitForWindow(GTK_TYPE_MESSAGE_DIALOG);
        ASSERT_NE(confirm, nullptr);
        test::press(test::buttonFor(confirm, GTK_RESPONSE_ACCEPT));
        // The file is read only after the download has reported its end, when its content is
        // complete.
        ASSERT_TRUE(iterateUntil([&] { return !watch.endings.empty(); }));
        EXPECT_EQ(watch.endings, std::vector<std::string>{"finished"});
        EXPECT_EQ(test::readFile(destination), c.answer.body);
        // The page stayed.
        EXPECT_EQ(uri(), app_.url("/"));
    }
}

// Nothing was there under the suggested name, so the folder must be empty afterwards: no finished
// file and no partial one either.
TEST_F(PageHostTest, CancellingTheSaveDialogCancelsTheDownload) {
    DownloadWatch watch;
    g_signal_connect(session_, "download-started", G_CALLBACK(&DownloadWatch::onStarted), &watch);
    app_.set("/data.bin", Answer{.contentType = "application/octet-stream", .body = "bytes"});
    makeHost();
    run("location.href = '/data.bin'; return 'ok';");
    GtkWindow* panel = fileChooser();
    ASSERT_NE(panel, nullptr);
    test::press(test::buttonFor(panel, GTK_RESPONSE_CANCEL));
    ASSERT_TRUE(iterateUntil([&] { return !watch.endings.empty(); }));
    EXPECT_EQ(watch.endings, std::vector<std::string>{"cancelled"});
    EXPECT_TRUE(fs::is_empty(downloads_));
}

// The header that makes a download of a main-frame load has no such effect in a frame, so no save
// dialog may appear.
TEST_F(PageHostTest, AnAttachmentInAFrameIsShownInTheFrame) {
    app_.set("/report", Answer{.contentType = "text/plain",
                               .headers = {{"Content-Disposition", "attachment"}},
                               .body = "shown in the frame"});
    app_.setPage("/framed", page("framed", "<iframe id='f' src='/report'></iframe>"));
    makeHost("/framed");
    // The page may read the frame's document because both come from the app's origin.
    EXPECT_EQ(run("return document.getElementById('f').contentDocument.body.textContent;"),
              "shown in the frame");
    settle();
    EXPECT_TRUE(test::shownWindows(GTK_TYPE_FILE_CHOOSER_DIALOG).empty());
}

// --- file inputs -----------------------------------------------------------------

TEST_F(PageHostTest, FileInputsChooseInAChooserOfTheirOwn) {
    // `accept` says whether the test picks the notes file or cancels. `multiple` is what the
    // page's input allows and so what the chooser must offer.
    struct Case {
        const char* what;
        const char* input;
        bool multiple;
        bool accept;
        std::string expected;  // the names the page got
    };
    const fs::path notes = folders_ / "notes.txt";
    test::writeFile(notes, "notes");
    // Cancelling must leave the input without files, which the script below reports as an empty
    // text.
    const std::vector<Case> cases{
        {"one file, chosen", "single", false, true, "notes.txt"},
        {"several allowed, cancelled", "multi", true, false, ""},
    };
    app_.setPage("/", page("home", R"(<input id="single" type="file">
                                      <input id="multi" type="file" multiple accept=".txt">)"));
    makeHost();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Deferred by a timer, so the call is answered before the input opens its chooser.
        run(std::string("setTimeout(() => document.getElementById('") + c.input +
            "').click(), 0); return 'ok';");
        GtkWindow* chooser = fileChooser();
        ASSERT_NE(chooser, nullptr);
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
                  GTK_FILE_CHOOSER_ACTION_OPEN);
        EXPECT_EQ(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)) != FALSE,
                  c.multiple);
        // Neither on the page's window nor blocking the application.
        EXPECT_EQ(gtk_window_get_transient_for(chooser), nullptr);
        EXPECT_FALSE(gtk_window_get_modal(chooser));
        if (c.accept) {
            chooseIn(chooser, notes);
        } else {
            test::press(test::buttonFor(chooser, GTK_RESPONSE_CANCEL));
        }
        ASSERT_TRUE(test::waitUntilGone(GTK_TYPE_FILE_CHOOSER_DIALOG));
        // Joins the names with commas, so one file reads "notes.txt" and none reads "".
        const std::string names = "return Array.from(document.getElementById('" +
                                  std::string(c.input) + "').files).map(f => f.name).join(',');";
        // Polled, since the page may learn of the choice a little after the chooser has gone.
        EXPECT_TRUE(iterateUntil([&] { return run(names) == c.expected; })) << run(names);
    }
}

// --- dictation on the page view ------------------------------------------------------

// An engine whose updates the test writes and whose finish answers a set text.
class ScriptedEngine final : public DictationEngine {
public:
    explicit ScriptedEngine(DictationEnginePlan plan) : plan_(std::move(plan)) {}
    const DictationEnginePlan& plan() const override { return plan_; }
    // Ready at once; the progress callback is not used.
    asio::awaitable<void> prepare(Progress) override { co_return; }
    // Makes the two ends of a stream: the reader goes to whoever started the engine, the writer
    // stays here for yield(). Until this has run there is no writer, and updates given to yield()
    // are dropped.
    asio::awaitable<Updates> start() override {
        auto [reader, writer] = Updates::make();
        writer_.emplace(std::move(writer));
        co_return std::move(reader);
    }
    // Ends the stream first, so that a reader waiting for the next update gets its end, and then
    // answers finalText. A test must therefore set that text before it asks for the stop.
    asio::awaitable<std::string> finish() override {
        if (writer_) writer_->finish();
        co_return finalText;
    }
    // Leaves a mark the tests can read and ends the stream as finish() does, but without a text.
    asio::awaitable<void> cancel() override {
        cancelled = true;
        if (writer_) writer_->finish();
        co_return;
    }
    void yield(DictationUpdate update) {
        if (writer_) writer_->yield(std::move(update));
    }
    // Stays true after finish() and cancel(), as the writer is kept; it tells that the engine was
    // started, not that it is running.
    bool started() const { return writer_.has_value(); }

    std::string finalText;
    bool cancelled = false;

private:
    DictationEnginePlan plan_;
    std::optional<Updates::Continuation> writer_;
};

// US English through the analyzer, nothing else.
class ScriptedSource final : public DictationEngineSource {
public:
    bool hasAnalyzer() const override { return true; }
    asio::awaitable<AnalyzerLocales> analyzerLocales(Locale locale) override {
        AnalyzerLocales found;
        // Any other locale leaves `found` empty, which is how the status test gets its
        // "locale-unsupported" for French.
        if (locale.isEquivalent(Locale("en-US"))) found.speech = Locale("en-US");
        co_return found;
    }
    asio::awaitable<std::vector<Locale>> allAnalyzerLocales() override {
        co_return std::vector<Locale>{Locale("en-US")};
    }
    std::optional<Locale> recognizerLocale(const Locale&) override { return std::nullopt; }
    std::vector<Locale> allRecognizerLocales() override { return {}; }
    // Each engine is kept in `engines` as well as handed out, so a test can drive the one the host
    // is using. The latest is engines.back().
    std::shared_ptr<DictationEngine> makeAnalyzerEngine(const DictationEnginePlan& plan) override {
        auto engine = std::make_shared<ScriptedEngine>(plan);
        engines.push_back(engine);
        return engine;
    }
    // Both kinds of engine are the same scripted one here; the plan it was given still tells them
    // apart.
    std::shared_ptr<DictationEngine> makeRecognizerEngine(
        const DictationEnginePlan& plan) override {
        return makeAnalyzerEngine(plan);
    }
    std::vector<std::shared_ptr<ScriptedEngine>> engines;
};

// Adds scripted dictation to the page tests. The page collects the events sent to it, and the test
// plays the engine, so neither a microphone nor speech recognition is involved.
class PageDictationTest : public PageHostTest {
protected:
    // The base comes first because it stores a home page of its own, which this one replaces.
    // speak() in the page settles both ways as text: JSON for an answer, "refused: ..." for an
    // error.
    void SetUp() override {
        PageHostTest::SetUp();
        app_.setPage("/", page("home", R"(<script>
            window.events = [];
            window.halcyraSpeech = { dispatch: (e) => window.events.push(e) };
            window.speak = (body) => window.webkit.messageHandlers.halcyraSpeech.postMessage(body)
                .then((a) => JSON.stringify(a), (e) => 'refused: ' + e.message);
            </script>)"));
    }

    // Hides the base version rather than overriding it, so it takes effect only where it is called
    // from this class.
    PageHost::Options options() {
        auto o = PageHostTest::options();
        o.dictation = DictationBridge::Services{
            .logsFolder = folders_ / "logs",
            .engines = source_,
            .preferredLanguages = [] { return std::vector<std::string>{"en-US"}; },
            .currentLocale = [] { return Locale("en-US"); }};
        return o;
    }

    // Repeats makeHost for the home page because makeHost, being part of the base, would use the
    // options without dictation.
    void makeDictationHost() {
        host_ = std::make_unique<PageHost>(*Url::parse(app_.url("/")), window_->get(), options());
        gtk_window_set_child(window_->get(), host_->widget());
        ASSERT_TRUE(waitForPage(app_.url("/")));
    }

    // `body` is an object literal in script source. The answer is compact JSON or starts with
    // "refused: "; a script that fails gives "error: " instead.
    std::string speak(const std::string& body) {
        return run("return await window.speak(" + body + ");");
    }
    // The events the page received, as compact JSON, once there are `count` of them.
    std::string events(std::size_t count) {
        // Waits for exactly `count` events, so one too many is noticed too unless it arrives after
        // the wait. The list is never emptied within a document, hence the count runs from the
        // page's load.
        EXPECT_TRUE(iterateUntil(
            [&] { return run("return window.events.length;") == std::to_string(count); }));
        return run("return JSON.stringify(window.events);");
    }
    // Reads the log afresh on each call and gives an empty list while there is no file.
    std::vector<std::string> trail() const {
        std::ifstream file(folders_ / "logs/dictation.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            // Without the time stamp.
            lines.push_back(line.substr(line.find("] ") + 2));
        }
        return lines;
    }

    // Shared between the test and the host's services: the host asks it for engines, and the test
    // finds them here.
    std::shared_ptr<ScriptedSource> source_ = std::make_shared<ScriptedSource>();
};

TEST_F(PageDictationTest, StatusNamesTheEngineAndOnlyThePageMayAsk) {
    makeDictationHost();
    // The list of languages comes only on request, with `locales: true`; the French query below
    // does without it and must not get one.
    const auto status = json::parse(speak("{action: 'status', locales: true}"));
    EXPECT_EQ(status["available"], true);
    EXPECT_EQ(status["engine"], "speech-transcriber");
    EXPECT_EQ(status["locale"], "en-US");
    EXPECT_EQ(status["microphone"], "authorized");
    EXPECT_EQ(status["languages"].size(), 1u);
    EXPECT_FALSE(status.contains("reason"));

    // French is not offered by the scripted source, so the answer is a normal one with a reason,
    // not a rejection.
    const auto french = json::parse(speak("{action: 'status', locale: 'fr-FR'}"));
    EXPECT_EQ(french["available"], false);
    EXPECT_EQ(french["reason"]["code"], "locale-unsupported");
    EXPECT_FALSE(french.contains("languages"));

    EXPECT_EQ(speak("{action: 'sing'}"), "refused: Unknown dictation request.");
    // A page of another origin than the application's is refused.
    channels_->setAppUrl(Url::parse(other_.url("/")));
    EXPECT_EQ(speak("{action: 'status'}"),
              "refused: Only the local Halcyra page can use dictation.");
}

// A session from start to final text: the page hears each phase, the partial and the
// final text; the log keeps word counts, never the words.
TEST_F(PageDictationTest, ASessionReachesThePageAndTheLogKeepsOnlyCounts) {
    makeDictationHost();
    // The answer says that the request was taken, not that the engine runs. That is why the engine
    // and the phase are waited for next.
    EXPECT_EQ(speak("{action: 'start', session: 's1'}"), R"({"ok":true})");
    // The list is checked for being empty before back() is used on it.
    ASSERT_TRUE(iterateUntil(
        [&] { return !source_->engines.empty() && source_->engines.back()->started(); }));
    auto engine = source_->engines.back();
    ASSERT_TRUE(
        iterateUntil([&] { return host_->dictation()->phase() == DictationPhase::listening; }));
    engine->yield(DictationUpdate::transcript("hello wor"));
    // Set ahead of the stop, since the engine reads it when it is asked to finish. It differs from
    // the partial text, so the two cannot be confused in the events.
    engine->finalText = "hello world";
    EXPECT_EQ(speak("{action: 'stop', session: 's1'}"), R"({"ok":true})");
    // Six events make up the whole session: two states, the partial, a third state, the final text
    // and the return to idle.
    const auto received = json::parse(events(6));
    std::vector<std::string> kinds;
    for (const auto& event : received) {
        // Events with a state are written as "state:listening", the others by their type alone.
        kinds.push_back(event["type"].get<std::string>() +
                        (event.contains("state") ? ":" + event["state"].get<std::string>() : ""));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"state:preparing", "state:listening", "partial",
                                               "state:finalizing", "final", "state:idle"}));
    // Index 4 is the final text in the sequence just compared.
    EXPECT_EQ(received[4]["text"], "hello world");
    // Every load of the page counts as the page going away, the first one included.
    EXPECT_EQ(trail(), (std::vector<std::string>{
                           "- page went away (reload, navigation or window closed)",
                           "- start requested (locale system)", "s1 listening",
                           "s1 stop requested by the page", "s1 finished with 2 word(s)"}));
    EXPECT_FALSE(host_->dictation()->hasEngine());
}

// Leaving the page ends the session: the engine is cancelled and nothing more is sent.
TEST_F(PageDictationTest, NavigatingAwayCancelsTheEngine) {
    makeDictationHost();
    speak("{action: 'start', session: 's2'}");
    ASSERT_TRUE(
        iterateUntil([&] { return host_->dictation()->phase() == DictationPhase::listening; }));
    // A reference of the test's own, so that the engine can still be asked after the host has
    // dropped it.
    auto engine = source_->engines.back();
    host_->load(*Url::parse(app_.url("/second")));
    ASSERT_TRUE(waitForPage(app_.url("/second")));
    // The page's address can be there before the cancelling coroutine has run, so this is waited
    // for.
    ASSERT_TRUE(iterateUntil([&] { return engine->cancelled; }));
    EXPECT_EQ(host_->dictation()->phase(), DictationPhase::idle);
    EXPECT_FALSE(host_->dictation()->hasEngine());
    EXPECT_EQ(trail().back(), "s2 page went away (reload, navigation or window closed)");
}

// A navigation the shell refuses (the address goes to the browser instead) changes
// nothing for the page: each channel still answers it, and a dictation session goes on.
TEST_F(PageDictationTest, ARefusedNavigationLeavesThePageItsChannelsAndItsSession) {
    struct Case {
        const char* what;
        std::string script;
        std::string sentOut;
    };
    // A redirect answer needs only its status and a Location header. The request goes to the app's
    // origin, so the other origin comes into play with the response.
    app_.set("/away", Answer{.status = 302, .headers = {{"Location", other_.url("/elsewhere")}}});
    const std::vector<Case> cases{
        {"a script sends the page to another origin",
         "location.href = '" + other_.url("/elsewhere?script") + "';",
         other_.url("/elsewhere?script")},
        {"an app address redirects to another origin", "location.href = '/away';",
         other_.url("/elsewhere")},
    };
    // Declared before the menu that points to it, so that it is destroyed after it.
    testing::FakeUserDefaults defaults;
    makeDictationHost();
    MenuBridge menu(MenuBridge::Services{
        .defaults = &defaults, .logsFolder = folders_ / "logs", .channels = channels_.get()});
    // The menu needs the view, so it is registered once the host has made one; the host by itself
    // sets up no menu here.
    menu.registerWebView(view(), *Url::parse(app_.url("/")));
    ASSERT_EQ(speak("{action: 'start', session: 's1'}"), R"({"ok":true})");
    ASSERT_TRUE(
        iterateUntil([&] { return host_->dictation()->phase() == DictationPhase::listening; }));
    auto engine = source_->engines.back();
    // Taken after the page and the session are up; unlike in other tests it must hold through all
    // cases, as no load of the page may come between them.
    const int goneBefore = pageGone_;
    // Counts across the cases, because the page and its list of events live on from one to the
    // next.
    std::size_t partials = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        opened_.clear();
        run("setTimeout(() => { " + c.script + " }, 0); return 'ok';");
        ASSERT_TRUE(iterateUntil([&] { return !opened_.empty(); }));
        EXPECT_EQ(opened_, std::vector<std::string>{c.sentOut});
        // The opener hears of the address while the refused load may still be under way; the
        // page's state is looked at after that has ended.
        ASSERT_TRUE(iterateUntil([&] { return !webkit_web_view_is_loading(view()); }));
        EXPECT_EQ(uri(), app_.url("/"));

        // From here on each of the three channels, menu, dictation and folder, has to answer the
        // page that stayed.
        EXPECT_EQ(json::parse(run(channelPostScript("halcyraMenu", "{type: 'state', path: '/'}"))),
                  json({{"resolved", {{"ok", true}}}}));
        const json status =
            json::parse(run(channelPostScript("halcyraSpeech", "{action: 'status'}")));
        // Looks into the nested answer with false as the fallback, so a rejected post fails the
        // comparison and prints the answer instead of throwing.
        EXPECT_EQ(status.value("/resolved/available"_json_pointer, false), true) << status;
        // Started without waiting, as the answer depends on the panel being cancelled below.
        auto folder = start(channelPostScript("chooseFolder", "{}"));
        GtkWindow* panel = fileChooser();
        ASSERT_NE(panel, nullptr);
        test::press(test::buttonFor(panel, GTK_RESPONSE_CANCEL));
        EXPECT_EQ(json::parse(finish(folder)), json({{"resolved", nullptr}}));
        ASSERT_TRUE(test::waitUntilGone(GTK_TYPE_FILE_CHOOSER_DIALOG));

        // The session never ended, and its events still reach the page.
        EXPECT_EQ(pageGone_, goneBefore);
        EXPECT_EQ(host_->dictation()->phase(), DictationPhase::listening);
        EXPECT_FALSE(engine->cancelled);
        // The same engine as before the navigation; its update must still find its way into the
        // page's list.
        engine->yield(DictationUpdate::transcript(c.what));
        ++partials;
        EXPECT_TRUE(iterateUntil([&] {
            return run("return String(window.events.filter((e) => e.type === "
                       "'partial').length);") == std::to_string(partials);
        }));
    }
}

}  // namespace
}  // namespace halcyra
