// The page channels end to end: a real web view in a window, real web processes
// loading the built extension through WebKit's sandbox, and pages served over HTTP on
// two loopback origins by a small server in this file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit/webkit.h>
#include "PageHostServer.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/PageChannels.h"
#include "core/base/Url.h"

namespace halcyra {
namespace {

using nlohmann::json;

// Pages on a loopback origin of their own (one server per origin).
using PageServer = test::PageHostServer;

// Turns the GLib main context until `done` holds or the limit passes; true when done.
bool runUntil(const std::function<bool()>& done,
              std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The timer callback writes this flag through a pointer to the stack, so the timer must be
    // gone before the function returns.
    bool expired = false;
    // The loop below blocks until some source has work. This timer is one such source, so the wait
    // ends at the limit even when nothing else happens.
    const guint timer = g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            // Removing the source here is why the id is removed below only when the timer has not
            // fired. Removing an id that no longer exists makes GLib log a critical, which the
            // fixture counts as a failure.
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    // Asked again, not remembered: a condition that came true in the same turn as the timer still
    // counts as success. `done` is therefore called at least twice and must give the same answer
    // when repeated.
    return done();
}

// Script helpers shared by the tests. `settle` turns a post into a plain record, so
// the test reads what the page saw: the resolved value, or the rejection's type and
// message. `undefined` is spelled out because JSON would drop it.
constexpr char kSettle[] = R"JS(
const settle = async (send) => {
    try {
        const value = await send();
        return {resolved: true, value: value === undefined ? '<undefined>' : value};
    } catch (e) {
        return {resolved: false, isError: e instanceof Error, message: String(e && e.message)};
    }
};
)JS";

// Builds the body of an async function that makes one post and returns the settled record as JSON
// text. `bodyExpression` is JavaScript source, not JSON, so it may build dates, functions or
// cycles. It is evaluated outside `settle`: an exception in the expression itself ends the script
// with an error, while a failed post becomes a record.
std::string postScript(const std::string& channel, const std::string& bodyExpression) {
    return std::string(kSettle) + "const body = (" + bodyExpression + ");\n" +
           "return JSON.stringify(await settle(() => "
           "window.webkit.messageHandlers." +
           channel + ".postMessage(body)));";
}

// The record `settle` produces for a resolved promise. Both sides are compared as parsed JSON
// objects, so the order of the keys does not matter.
json resolvedWith(json value) {
    return {{"resolved", true}, {"value", std::move(value)}};
}
// `isError` is part of the expected record, so a promise rejected with a bare string would not
// match even if its text were right.
json rejectedWith(const std::string& sentence) {
    return {{"resolved", false}, {"isError", true}, {"message", sentence}};
}

constexpr char kAppPage[] = "<!doctype html><title>app</title><p>The app page.</p>";
constexpr char kRefusal[] = "Only the test page may post.";

// Each test gets its own servers, web context, view and window, so channels registered in one test
// do not exist in the next. The usual order in a test is to serve a channel, load a page, then
// post. Handlers, load events and script results arrive while `runUntil` turns the main context,
// so nothing settles unless a test waits for something.
class PageChannelsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gtk_init(); }

    // The pages come first because "/framed" embeds an address of the other server. The channels
    // are created before the view, and the view is attached to them before any test can start a
    // load.
    void SetUp() override {
        // A misuse of GLib or WebKit (a signal disconnected from a dead view, say) only
        // logs a critical; count them so that the test fails instead.
        previousLogHandler_ = g_log_set_default_handler(
            [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer count) {
                // The level is a set of flags that can carry extra bits, such as the one for fatal
                // messages, so it is tested by mask and not by equality.
                if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0) {
                    // `count` points at `criticals_` in the fixture, so this handler must not stay
                    // installed after the fixture is gone. TearDown puts the previous one back.
                    ++*static_cast<int*>(count);
                }
                g_log_default_handler(domain, level, message, nullptr);
            },
            &criticals_);
        app_.setPage("/", kAppPage);
        app_.setPage("/second", kAppPage);
        other_.setPage("/", "<!doctype html><title>other</title><p>Another origin.</p>");
        // The frame reports what it could reach to its parent, the only channel a
        // cross-origin frame has.
        app_.setPage("/framed", R"(<!doctype html><script>
            window.frameReport = new Promise(
                resolve => addEventListener('message', event => resolve(event.data)));
            </script><iframe src=")" +
                                    other_.url("/frame") + R"("></iframe>)");
        // Reading `parent.webkit` across origins throws, even under `typeof`, so the first try
        // block ends in `parentError` and neither `parentWebkit` nor `parentPost` is set. The
        // frame then posts for itself only if it has a `webkit` object. A `post` key in the
        // report, whatever its value, therefore means that the frame had channels.
        other_.setPage("/frame", R"(<!doctype html><script>
            (async () => {
                const report = {typeofWebkit: typeof window.webkit};
                try {
                    report.parentWebkit = typeof parent.webkit;
                    await parent.webkit.messageHandlers.halcyraMenu.postMessage({from: 'parent'});
                    report.parentPost = 'resolved';
                } catch (e) { report.parentError = e.name; }
                if (window.webkit) {
                    try {
                        await window.webkit.messageHandlers.halcyraMenu.postMessage({from: 'frame'});
                        report.post = 'resolved';
                    } catch (e) { report.post = 'rejected: ' + e.message; }
                }
                parent.postMessage(JSON.stringify(report), '*');
            })();
            </script>)");

        context_ = webkit_web_context_new();
        // The extension is taken from the app bundle in the build tree, so these tests exercise it
        // as it was last built there.
        channels_ = std::make_unique<PageChannels>(
            context_, PageChannels::Options{
                          .appUrl = Url::parse(app_.url("/")),
                          .extensionDirectory = std::filesystem::path(HALCYRA_BUILD_DIR) /
                                                "Halcyra.app" / "Contents" / "Resources" / "webext",
                      });
        // A new widget starts with a floating reference. Sinking it makes this one the fixture's
        // own, separate from the reference the window takes, so the view outlives the window until
        // `view_` is cleared.
        view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr)));
        g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
        channels_->attach(view_);
        window_ = gtk_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
        gtk_window_set_child(GTK_WINDOW(window_), GTK_WIDGET(view_));
        gtk_window_present(GTK_WINDOW(window_));
    }

    // The order matters. The window goes first and the channels next, while the fixture's
    // reference can still hold the view; the view and the context follow. The log handler is
    // restored last, so criticals raised by any of these steps are counted before the final check.
    void TearDown() override {
        // Null when a test has already destroyed the window itself.
        if (window_ != nullptr) gtk_window_destroy(GTK_WINDOW(window_));
        channels_.reset();
        // Does nothing when a test has already cleared the view.
        g_clear_object(&view_);
        g_object_unref(context_);
        g_log_set_default_handler(previousLogHandler_, nullptr);
        EXPECT_EQ(criticals_, 0) << "GLib reported critical problems";
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        // The signal also reports the start and the commit of a load. The finished event comes
        // after a failed load too, which is why `load` checks the address as well.
        if (event == WEBKIT_LOAD_FINISHED) static_cast<PageChannelsTest*>(self)->loaded_ = true;
    }

    // Loads a page and waits for it to finish. A failed assertion here returns from this helper,
    // not from the test that called it.
    void load(const std::string& url) {
        // Cleared before the request, or the end of the previous load would satisfy the wait at
        // once.
        loaded_ = false;
        webkit_web_view_load_uri(view_, url.c_str());
        ASSERT_TRUE(runUntil([this] { return loaded_; })) << "loading " << url;
        // The comparison is exact, so callers must pass the address as WebKit reports it, for
        // example with the "/" after the port.
        ASSERT_STREQ(webkit_web_view_get_uri(view_), url.c_str());
    }

    // One call into the page's main frame, running while the test turns the loop.
    struct ScriptRun {
        // Stays empty while the script runs, which is how the tests tell a pending promise from a
        // settled one.
        std::optional<std::string> result;  // the returned text, or "error: ..."
    };
    // Starts `body` without waiting for it. WebKit runs it as the body of an async function, so
    // `return` and `await` work at its top level and the callback comes only once the returned
    // promise has settled. A script that awaits an unanswered post therefore stays pending.
    std::shared_ptr<ScriptRun> start(const std::string& body) {
        auto script = std::make_shared<ScriptRun>();
        // No script world is named, so the code runs in the page's own world and sees the same
        // `window.webkit` as the page's scripts.
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back the heap copy of the shared pointer made for this call and frees it
                // on every way out. Because the callback has its own share, a test may drop the
                // returned run while the script is still pending.
                std::unique_ptr<std::shared_ptr<ScriptRun>> run(
                    static_cast<std::shared_ptr<ScriptRun>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                // A null value comes with `error` set, for instance when the script threw. The
                // message is stored as the result so that `finish` can show it.
                if (value == nullptr) {
                    (*run)->result = std::string("error: ") + error->message;
                    g_error_free(error);
                    return;
                }
                // The text is a new allocation and the value an owned reference; both are released
                // here.
                char* text = jsc_value_to_string(value);
                (*run)->result = text;
                g_free(text);
                g_object_unref(value);
            },
            new std::shared_ptr<ScriptRun>(script));
        return script;
    }
    // Turns the loop until the run has a result, then parses it. It uses EXPECT because gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    json finish(const std::shared_ptr<ScriptRun>& run) {
        EXPECT_TRUE(runUntil([&] { return run->result.has_value(); })) << "the script never ended";
        // After a timeout the caller gets JSON null, which matches none of the settled records.
        if (!run->result) return nullptr;
        // Parsing without exceptions yields a discarded value for bad input. Text such as "error:
        // ..." is not JSON, so a failed script is reported below with its own message.
        auto parsed = json::parse(*run->result, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << *run->result;
        return parsed;
    }
    json run(const std::string& body) { return finish(start(body)); }
    json post(const std::string& channel, const std::string& bodyExpression) {
        return run(postScript(channel, bodyExpression));
    }

    // Serves `channel` with a handler that records each message before `answer` runs.
    void serve(const std::string& channel,
               std::function<void(const PageMessage&, PageChannels::Reply)> answer) {
        // The message is recorded before `answer` is called, so `received_` shows that the handler
        // was reached even if `answer` throws or drops the reply.
        channels_->serve(view_, channel, kRefusal,
                         [this, answer](const PageMessage& message, PageChannels::Reply reply) {
                             received_.push_back(message);
                             answer(message, std::move(reply));
                         });
    }
    // Wrapping the body in an object lets a test tell a body that arrived as null, answered with
    // {"echo": null}, from an answer that is itself null.
    void serveEcho(const std::string& channel) {
        serve(channel, [](const PageMessage& message, PageChannels::Reply reply) {
            reply(ChannelResult::success({{"echo", message.body}}));
        });
    }
    std::string appOrigin() const { return app_.url(""); }

    PageServer app_;
    PageServer other_;
    WebKitWebContext* context_ = nullptr;
    std::unique_ptr<PageChannels> channels_;
    // An owned reference. A test that releases the view early must leave this null.
    WebKitWebView* view_ = nullptr;
    GtkWidget* window_ = nullptr;
    bool loaded_ = false;
    // Messages that reached a handler, in order of arrival. Tests of refused posts rely on it
    // staying empty.
    std::vector<PageMessage> received_;
    GLogFunc previousLogHandler_ = nullptr;
    int criticals_ = 0;
};

TEST_F(PageChannelsTest, ExtensionAnnouncesItselfFromInsideTheSandbox) {
    load(app_.url("/"));
    // The announcement comes from the web process and may arrive after the load has finished, so
    // it is waited for.
    ASSERT_TRUE(runUntil([this] { return channels_->extensionLoaded(view_); }));
    EXPECT_EQ(
        run("return JSON.stringify(typeof window.webkit.messageHandlers.halcyraMenu.postMessage);"),
        "function");
}

TEST_F(PageChannelsTest, HandlerAnswersSettleThePromise) {
    struct Case {
        const char* what;
        ChannelResult answer;
        json expected;
    };
    // An empty error sentence is replaced by the channel's own, so the page is not given a
    // rejection without a text. The null case must come back as null and not as "<undefined>", the
    // mark `settle` puts in for a missing value.
    const std::vector<Case> cases{
        {"object", ChannelResult::success({{"ok", true}, {"n", 42}}),
         resolvedWith({{"ok", true}, {"n", 42}})},
        {"text outside ASCII", ChannelResult::success("Ordner „Ü“ ✓"),
         resolvedWith("Ordner „Ü“ ✓")},
        {"null", ChannelResult::success(nullptr), resolvedWith(nullptr)},
        {"array", ChannelResult::success({1, "2", false}), resolvedWith({1, "2", false})},
        {"error sentence", ChannelResult::failure("The folder is gone."),
         rejectedWith("The folder is gone.")},
        {"empty error sentence", ChannelResult::failure(""), rejectedWith(PageChannels::kNoAnswer)},
    };
    std::optional<ChannelResult> answer;
    // `answer` is captured by reference, so one registration serves every case: the loop sets the
    // answer, then posts.
    serve("halcyraMenu", [&](const PageMessage&, PageChannels::Reply reply) { reply(*answer); });
    load(app_.url("/"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer = c.answer;
        EXPECT_EQ(post("halcyraMenu", "{type: 'state'}"), c.expected);
    }
    // One message for each post: a failure answer is not sent again and a case is not delivered
    // twice.
    ASSERT_EQ(received_.size(), cases.size());
    EXPECT_EQ(received_.front().origin, appOrigin());
    EXPECT_TRUE(received_.front().isMainFrame);
    EXPECT_EQ(received_.front().body, json({{"type", "state"}}));
}

TEST_F(PageChannelsTest, BodiesArriveAsTheirJson) {
    struct Case {
        const char* body;
        json expected;
    };
    // These are the rules of JSON.stringify: a date becomes its ISO text, `toJSON` decides for its
    // object, and members that are functions or undefined vanish. A bare undefined has no JSON
    // text at all and arrives as null.
    const std::vector<Case> cases{
        {"{kind: 'hello', n: 42, nested: {a: [1, 2, 3]}}",
         {{"kind", "hello"}, {"n", 42}, {"nested", {{"a", {1, 2, 3}}}}}},
        {"undefined", nullptr},
        {"'plain text'", "plain text"},
        {"new Date(0)", "1970-01-01T00:00:00.000Z"},
        {"{keep: 1, dropped: () => 2, gone: undefined}", {{"keep", 1}}},
        {"{toJSON() { return 'custom'; }}", "custom"},
    };
    serveEcho("halcyraSpeech");
    load(app_.url("/"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(post("halcyraSpeech", c.body), resolvedWith({{"echo", c.expected}}));
    }
}

TEST_F(PageChannelsTest, BodiesJsonCannotCarryRejectBeforeReachingTheHandler) {
    struct Case {
        const char* body;
        std::string expectedPrefix;
    };
    // The first two fail while the page turns the body into JSON, and their sentence goes on with
    // the script engine's own wording, so only the start is compared. The last two do become JSON
    // text and are refused by the shell.
    const std::vector<Case> cases{
        {"(() => { const o = {}; o.self = o; return o; })()", "The message cannot be sent: "},
        {"{big: 10n}", "The message cannot be sent: "},
        // Well-formed JSON text that is not Unicode: the shell's parser refuses it.
        {"'\\ud800'", PageChannels::kUnreadableMessage},
        // Nested deeper than any message: every copy of it would recurse that deep.
        {"JSON.parse('['.repeat(600) + ']'.repeat(600))", PageChannels::kUnreadableMessage},
    };
    serveEcho("halcyraMenu");
    load(app_.url("/"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const json result = post("halcyraMenu", c.body);
        // The defaults are the wrong answers on purpose: a record without `resolved` or `isError`
        // fails the check instead of passing it.
        EXPECT_EQ(result.value("resolved", true), false) << result;
        EXPECT_EQ(result.value("isError", false), true) << result;
        EXPECT_TRUE(result.value("message", "").starts_with(c.expectedPrefix)) << result;
    }
    EXPECT_TRUE(received_.empty());
    // The channel still works afterwards.
    EXPECT_EQ(post("halcyraMenu", "1"), resolvedWith({{"echo", 1}}));
}

// A post larger than the limit is answered with the channel's sentence for a request
// it cannot take, and its body never reaches the handler; one just below it does.
TEST_F(PageChannelsTest, PostsAboveTheLimitAreRefusedUnread) {
    // Registered directly because the `serve` helper does not take the last argument, the sentence
    // for a post that is too large.
    channels_->serve(
        view_, "halcyraMenu", kRefusal,
        [this](const PageMessage& message, PageChannels::Reply reply) {
            received_.push_back(message);
            // Answers with the length instead of the text. The reply stays small, and the number
            // still shows that the whole string arrived.
            reply(ChannelResult::success(
                message.body.is_string() ? message.body.get_ref<const std::string&>().size() : 0));
        },
        "Too large for the menu.");
    serveEcho("halcyraSpeech");
    load(app_.url("/"));
    const std::string limit = std::to_string(PageChannels::kMessageLimit);
    // The string alone is as long as the limit, and as JSON it gains two quotes, so it lies just
    // above. The page builds it with `repeat`, which keeps the script itself short.
    EXPECT_EQ(post("halcyraMenu", "'x'.repeat(" + limit + ")"),
              rejectedWith("Too large for the menu."));
    // Without a sentence of its own, a channel answers that it could not read it.
    EXPECT_EQ(post("halcyraSpeech", "'x'.repeat(" + limit + ")"),
              rejectedWith(PageChannels::kUnreadableMessage));
    EXPECT_TRUE(received_.empty());
    // Taking off 4096 leaves room for the quotes and for anything else that travels with the body.
    EXPECT_EQ(post("halcyraMenu", "'x'.repeat(" + limit + " - 4096)"),
              resolvedWith(PageChannels::kMessageLimit - 4096));
    EXPECT_EQ(received_.size(), 1u);
}

TEST_F(PageChannelsTest, HandlersThatDoNotAnswerOnceStillSettleOnce) {
    struct Case {
        const char* what;
        std::function<void(PageChannels::Reply)> handler;
        json expected;
    };
    // Three ways to break the rule of one answer. After a first reply the second is ignored, and a
    // reply that is destroyed unused or lost to an exception still rejects the promise, so the
    // page is not left waiting.
    const std::vector<Case> cases{
        {"answers twice: the first answer counts",
         [](PageChannels::Reply reply) {
             reply(ChannelResult::success(1));
             reply(ChannelResult::failure("too late"));
         },
         resolvedWith(1)},
        {"drops its reply", [](PageChannels::Reply) {}, rejectedWith(PageChannels::kNoAnswer)},
        {"throws", [](PageChannels::Reply) { throw std::runtime_error("handler bug"); },
         rejectedWith(PageChannels::kNoAnswer)},
    };
    std::function<void(PageChannels::Reply)> current;
    serve("halcyraMenu",
          [&](const PageMessage&, PageChannels::Reply reply) { current(std::move(reply)); });
    load(app_.url("/"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The registered handler calls `current` through a reference, so it must be set before the
        // post.
        current = c.handler;
        EXPECT_EQ(post("halcyraMenu", "{}"), c.expected);
    }
}

TEST_F(PageChannelsTest, AnswersMayComeLaterAndEachGoesToItsOwnPost) {
    // Each reply is kept beside its body, because `n` is what ties an answer to its post later.
    std::vector<std::pair<json, PageChannels::Reply>> waiting;
    serve("halcyraMenu", [&](const PageMessage& message, PageChannels::Reply reply) {
        waiting.emplace_back(message.body, std::move(reply));
    });
    load(app_.url("/"));
    constexpr int kPosts = 12;
    // All posts are made in one script without waiting between them. Promise.all returns the
    // records in the order of the posts, whatever order they settle in, so the expected list can
    // be built from 0 upwards.
    auto pending = start(std::string(kSettle) + R"JS(
        const posts = [];
        for (let n = 0; n < )JS" +
                         std::to_string(kPosts) + R"JS(; n++) {
            posts.push(settle(() => window.webkit.messageHandlers.halcyraMenu.postMessage({n})));
        }
        return JSON.stringify(await Promise.all(posts));)JS");
    // No reply is used until all twelve posts are waiting, so they are open at the same time.
    ASSERT_TRUE(runUntil([&] { return waiting.size() == kPosts; }));
    EXPECT_FALSE(pending->result.has_value()) << "settled before any answer";

    // Answered last to first, as dialogs closing out of order would.
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        const int n = it->first.at("n").get<int>();
        // Mixes both kinds of answer: posts 0, 3, 6 and 9 are refused, while post 1 resolves with
        // 10 and post 11 with 110. An answer given to the wrong post would show up as a wrong
        // number or sentence.
        if (n % 3 == 0) {
            it->second(ChannelResult::failure("refused " + std::to_string(n)));
        } else {
            it->second(ChannelResult::success(n * 10));
        }
    }
    json expected = json::array();
    for (int n = 0; n < kPosts; ++n) {
        expected.push_back(n % 3 == 0 ? rejectedWith("refused " + std::to_string(n))
                                      : resolvedWith(n * 10));
    }
    EXPECT_EQ(finish(pending), expected);
}

TEST_F(PageChannelsTest, UnservedChannelsAnswerUnknownHandler) {
    serveEcho("halcyraMenu");
    load(app_.url("/"));
    EXPECT_EQ(post("halcyraSpeech", "{}"), rejectedWith(PageChannels::kUnknownHandler));

    // The page keeps its `postMessage` function after this; the shell is what answers that nobody
    // serves the channel any more.
    channels_->stopServing(view_, "halcyraMenu");
    EXPECT_EQ(post("halcyraMenu", "{}"), rejectedWith(PageChannels::kUnknownHandler));
    EXPECT_TRUE(received_.empty());

    EXPECT_THROW(channels_->serve(view_, "somethingElse", kRefusal, {}), std::invalid_argument);
    EXPECT_THROW(PageChannels(context_, {}), std::logic_error);
}

TEST_F(PageChannelsTest, SenderFailingTheAppOriginRuleGetsTheRefusalOnly) {
    // The extension still defines the channels for this origin; the shell's rule alone
    // refuses, which shows that the view checks every post itself.
    std::vector<std::string> judged;
    channels_->setAppUrl(Url::parse(app_.url("/")), [&](const std::string& frameUri) {
        judged.push_back(frameUri);
        return false;
    });
    bool chooserRan = false;
    channels_->serveChooseFolder(view_, [&](WebKitWebView*, auto) { chooserRan = true; });
    load(app_.url("/"));
    EXPECT_EQ(post("chooseFolder", "{}"), rejectedWith(PageChannels::kChooseFolderRefusal));
    EXPECT_FALSE(chooserRan);
    // The rule is asked once for the one post, and it gets the frame's full address with its path,
    // not just the origin.
    EXPECT_EQ(judged, std::vector<std::string>{app_.url("/")});
}

TEST_F(PageChannelsTest, ChooseFolderAnswersThePathOrNull) {
    struct Case {
        std::optional<std::filesystem::path> chosen;
        json expected;
    };
    const std::vector<Case> cases{
        {std::filesystem::path("/home/ada/My Projects/Ä"), resolvedWith("/home/ada/My Projects/Ä")},
        {std::nullopt, resolvedWith(nullptr)},
    };
    std::optional<std::filesystem::path> chosen;
    WebKitWebView* askedFor = nullptr;
    // The chooser answers through `done` before it returns. The path reaches the page as plain
    // text, with its space and its letter outside ASCII unescaped, and no choice becomes null.
    channels_->serveChooseFolder(view_, [&](WebKitWebView* view, auto done) {
        askedFor = view;
        done(chosen);
    });
    load(app_.url("/"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected.dump());
        chosen = c.chosen;
        // The body is not read: anything JSON can carry will do.
        EXPECT_EQ(post("chooseFolder", "{ignored: true}"), c.expected);
    }
    EXPECT_EQ(askedFor, view_);
}

TEST_F(PageChannelsTest, CrossOriginFrameCannotPost) {
    serveEcho("halcyraMenu");
    load(app_.url("/framed"));
    // The frame has already turned its report into JSON text, so it is returned as it is. The
    // promise was created before the frame element was parsed, so the report cannot arrive too
    // early to be heard.
    const json report = run("return await window.frameReport;");
    EXPECT_EQ(report.value("typeofWebkit", ""), "undefined") << report;
    EXPECT_EQ(report.value("parentError", ""), "SecurityError") << report;
    EXPECT_FALSE(report.contains("post")) << report;
    EXPECT_TRUE(received_.empty());
    // The main frame of the same page can.
    EXPECT_EQ(post("halcyraMenu", "'main'"), resolvedWith({{"echo", "main"}}));
}

TEST_F(PageChannelsTest, PageOfAnotherOriginHasNoChannels) {
    serveEcho("halcyraMenu");
    load(app_.url("/"));
    // Makes sure that the extension is running before the other origin is loaded. Otherwise the
    // missing `webkit` object below could just mean that the extension had not started.
    ASSERT_TRUE(runUntil([this] { return channels_->extensionLoaded(view_); }));
    load(other_.url("/"));
    EXPECT_EQ(run("return JSON.stringify(typeof window.webkit);"), "undefined");
    EXPECT_TRUE(received_.empty());
}

// "localhost" and "127.0.0.1" are the same machine: a page of the app's port under
// either name is the app page, with the same channels.
TEST_F(PageChannelsTest, LocalhostAndTheLoopbackAddressHaveTheSameChannels) {
    serveEcho("halcyraMenu");
    const std::string localhost = "http://localhost:" + std::to_string(app_.port());
    for (const std::string& page : {app_.url("/"), localhost + "/"}) {
        SCOPED_TRACE(page);
        load(page);
        EXPECT_EQ(post("halcyraMenu", "'hello'"), resolvedWith({{"echo", "hello"}}));
    }
    ASSERT_EQ(received_.size(), 2U);
    // Each message carries the origin under the name its page was loaded with; the two names are
    // not folded into one.
    EXPECT_EQ(received_[0].origin, appOrigin());
    EXPECT_EQ(received_[1].origin, localhost);
}

TEST_F(PageChannelsTest, PageCannotReplaceOrExtendTheChannels) {
    serve("halcyraMenu", [](const PageMessage& message, PageChannels::Reply reply) {
        if (message.body == "fail") {
            reply(ChannelResult::failure("As asked."));
        } else {
            reply(ChannelResult::success("from the shell"));
        }
    });
    load(app_.url("/"));
    // The attempts that assign or delete run in strict mode, since otherwise such writes to a
    // read-only property fail silently. `Error` is replaced before the posts, and the original is
    // kept for the final check: `settle` looks up `Error` when it runs and would compare with the
    // fake one.
    const json result = run(std::string(kSettle) + R"JS(
        const original = window.webkit;
        const OriginalError = Error;
        const attempts = {};
        const attempt = (name, f) => { try { f(); attempts[name] = 'no error'; }
                                       catch (e) { attempts[name] = e.name; } };
        attempt('assign', () => { 'use strict'; window.webkit = {messageHandlers: {}}; });
        attempt('define', () => Object.defineProperty(window, 'webkit', {value: 1}));
        attempt('delete', () => { 'use strict'; delete window.webkit; });
        attempt('replaceHandler', () => {
            'use strict'; window.webkit.messageHandlers.halcyraMenu = {postMessage: () => 'fake'}; });
        attempt('replacePost', () => {
            'use strict'; window.webkit.messageHandlers.halcyraMenu.postMessage = () => 'fake'; });
        attempt('addHandler', () => {
            'use strict'; window.webkit.messageHandlers.extra = {postMessage: () => 'fake'}; });
        window.Error = function FakeError() {};
        const ok = await settle(() => window.webkit.messageHandlers.halcyraMenu.postMessage('hi'));
        let rejection;
        try { await window.webkit.messageHandlers.halcyraMenu.postMessage('fail'); }
        catch (e) { rejection = e; }
        return JSON.stringify({
            attempts,
            same: window.webkit === original,
            extra: 'extra' in window.webkit.messageHandlers,
            ok,
            rejectionIsBuiltInError: rejection instanceof OriginalError,
            rejectionMessage: rejection && rejection.message,
        });)JS");
    EXPECT_EQ(result.at("attempts"), json({{"assign", "TypeError"},
                                           {"define", "TypeError"},
                                           {"delete", "TypeError"},
                                           {"replaceHandler", "TypeError"},
                                           {"replacePost", "TypeError"},
                                           {"addHandler", "TypeError"}}))
        << result;
    EXPECT_EQ(result.at("same"), true);
    EXPECT_EQ(result.at("extra"), false);
    EXPECT_EQ(result.at("ok"), resolvedWith("from the shell"));
    EXPECT_EQ(result.at("rejectionIsBuiltInError"), true);
    EXPECT_EQ(result.at("rejectionMessage"), "As asked.");
    // Just 'hi' and 'fail' arrived, so both posts went through the real channel.
    EXPECT_EQ(received_.size(), 2U);
}

TEST_F(PageChannelsTest, AnswerAfterThePageLeftIsDropped) {
    std::vector<PageChannels::Reply> waiting;
    serve("halcyraMenu", [&](const PageMessage&, PageChannels::Reply reply) {
        waiting.push_back(std::move(reply));
    });
    load(app_.url("/"));
    // The promise is left waiting (the extension still holds its functions), so the
    // script run is not awaited: only what happens after the late answer matters.
    start(postScript("halcyraMenu", "'first'"));
    ASSERT_TRUE(runUntil([&] { return waiting.size() == 1; }));
    load(app_.url("/second"));

    // The reply belongs to the first document. Using it now must neither fail nor reach the page
    // that took its place.
    waiting.front()(ChannelResult::success("for a page that is gone"));
    // Emptied so that a size of 1 below means the second page's post and not the old one.
    waiting.clear();
    // The new document is unaffected and posts as usual.
    auto next = start(postScript("halcyraMenu", "'second'"));
    ASSERT_TRUE(runUntil([&] { return waiting.size() == 1; }));
    waiting.front()(ChannelResult::success("for the new page"));
    EXPECT_EQ(finish(next), resolvedWith("for the new page"));
}

TEST_F(PageChannelsTest, AnswerAfterTheViewIsGoneIsDropped) {
    std::vector<PageChannels::Reply> waiting;
    serve("halcyraMenu", [&](const PageMessage&, PageChannels::Reply reply) {
        waiting.push_back(std::move(reply));
    });
    load(app_.url("/"));
    // Fire and forget: a pending script call would keep the view alive.
    webkit_web_view_evaluate_javascript(
        view_, "window.webkit.messageHandlers.halcyraMenu.postMessage('x');", -1, nullptr, nullptr,
        nullptr, nullptr, nullptr);
    ASSERT_TRUE(runUntil([&] { return waiting.size() == 1; }));

    // A second pointer is needed because clearing `view_` sets that one to null at once. GLib sets
    // `gone` to null when the view itself goes away.
    WebKitWebView* gone = view_;
    g_object_add_weak_pointer(G_OBJECT(gone), reinterpret_cast<gpointer*>(&gone));
    gtk_window_destroy(GTK_WINDOW(window_));
    // Tells TearDown that the window no longer exists.
    window_ = nullptr;
    g_clear_object(&view_);
    // Dropping the references may not end the view at once, as WebKit can hold its own for a
    // while, so the loop is turned until it is gone.
    ASSERT_TRUE(runUntil([&] { return gone == nullptr; })) << "the view was never finalized";

    waiting.front()(ChannelResult::success("for nobody"));
    waiting.clear();
    // TearDown then destroys the channels, which must not touch the finalized view.
}

TEST_F(PageChannelsTest, NewAppAddressReachesProcessesAlreadyRunning) {
    serveEcho("halcyraMenu");
    load(app_.url("/"));
    // Proves that a web process is running and has learned the first address before that address
    // changes.
    ASSERT_EQ(post("halcyraMenu", "1"), resolvedWith({{"echo", 1}}));

    // The server moved: the other origin is now the app's. Both origins are the same
    // site, so WebKit may keep using the process that learned the old origin.
    channels_->setAppUrl(Url::parse(other_.url("/")));
    load(other_.url("/"));
    EXPECT_EQ(post("halcyraMenu", "2"), resolvedWith({{"echo", 2}}));
    EXPECT_EQ(received_.back().origin, other_.url(""));

    // The address is replaced, not added to: the origin that had the channels at the start of the
    // test has lost them.
    load(app_.url("/"));
    EXPECT_EQ(run("return JSON.stringify(typeof window.webkit);"), "undefined");
}

}  // namespace
}  // namespace halcyra
