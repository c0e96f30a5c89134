#pragma once

#include <webkit/webkit.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/ThreadAffinity.h"
#include "core/base/Url.h"

namespace halcyra {

// A channel handler's answer: a JSON value the page's promise resolves with, or an
// error sentence it is rejected with (as `new Error(sentence)`).
class ChannelResult {
public:
    static ChannelResult success(nlohmann::json value) {
        return ChannelResult(true, std::move(value), {});
    }
    static ChannelResult failure(std::string sentence) {
        return ChannelResult(false, nullptr, std::move(sentence));
    }

    bool ok() const { return ok_; }
    const nlohmann::json& value() const { return value_; }
    const std::string& sentence() const { return sentence_; }

private:
    ChannelResult(bool ok, nlohmann::json value, std::string sentence)
        : ok_(ok), value_(std::move(value)), sentence_(std::move(sentence)) {}
    bool ok_;
    nlohmann::json value_;
    std::string sentence_;
};

// One message a page posted, as a handler sees it. Only messages from the main frame
// of an app-origin page ever reach a handler. (A same-origin subframe calling its
// parent's functions posts as that main frame; see webext/ChannelsExtension.h.)
struct PageMessage {
    std::string origin;  // the posting frame's origin, e.g. "http://127.0.0.1:8123"
    bool isMainFrame = false;
    nlohmann::json body;
};

// The shell's side of the page channels: `window.webkit.messageHandlers.NAME.postMessage`
// for the names in webext/ChannelMessages.h, served by the web process extension.
//
// Construction installs the extension on a web context: its folder is added to the
// sandbox and every new web process receives the app origin and the channel names.
// No script-message handler is registered in the UI process (that would give every
// frame a `window.webkit` the extension could no longer restrict).
//
// Each post from a watched web view is checked before anything else sees it: a message
// that does not parse, or whose body is not JSON or nests deeper than maxJsonDepth
// (core/base/BoundedJson.h), is rejected with kUnreadableMessage; a
// channel without a handler on that view with kUnknownHandler; a sender that is not the
// main frame, or whose address fails the app-origin predicate, with the channel's
// refusal sentence; a message larger than kMessageLimit, with the channel's sentence for
// a request it cannot take, before its body is copied or parsed. Only then does the
// channel's handler get the message and a Reply, which it may call later (after a
// dialog closes, say). The first call answers; later calls are ignored; a Reply dropped
// without being called answers kNoAnswer.
//
// Thread affinity: main thread (the GLib default main context), for the object, the
// handlers and every Reply. Failures inside WebKit callbacks are logged, never thrown.
class PageChannels {
public:
    using OriginPredicate = std::function<bool(const std::string& frameUri)>;
    using Reply = std::function<void(ChannelResult)>;
    using Handler = std::function<void(const PageMessage& message, Reply reply)>;
    // The folder chooser behind "chooseFolder": shows its panel for `view` and calls
    // `done` with the chosen folder, or with none when the person cancelled.
    using FolderChooser = std::function<void(
        WebKitWebView* view, std::function<void(std::optional<std::filesystem::path>)> done)>;

    static constexpr char kUnknownHandler[] = "Unknown handler.";
    static constexpr char kUnreadableMessage[] = "The message could not be read.";
    static constexpr char kNoAnswer[] = "The shell did not answer.";
    static constexpr char kChooseFolderRefusal[] =
        "Only the local Halcyra page can choose a folder.";
    // The largest post a channel takes, in bytes as the web process sent it. Every
    // message of the page's is far smaller (a state with 500 projects is some tens
    // of kilobytes); parsing a larger one would hold the main thread for as long as
    // the page likes.
    static constexpr std::size_t kMessageLimit = 1'048'576;

    struct Options {
        // The app page's address; none while there is no app page yet.
        std::optional<Url> appUrl;
        // Decides whether a frame address is the app page's; empty: LinkPolicy's
        // app-origin rule against `appUrl`.
        OriginPredicate isAppOrigin;
        // Where halcyra-webext.so is; none: defaultExtensionDirectory().
        std::optional<std::filesystem::path> extensionDirectory;
    };

    // Must run before `context` starts its first web process (before any of its web
    // views loads anything): WebKit refuses sandbox paths after that. Throws
    // std::logic_error when channels are already installed on `context`. A missing
    // extension folder is logged; pages then get no channels.
    PageChannels(WebKitWebContext* context, Options options);
    ~PageChannels();
    PageChannels(const PageChannels&) = delete;
    PageChannels& operator=(const PageChannels&) = delete;

    // "webext" in the main bundle's resources (in the current folder without a bundle).
    static std::filesystem::path defaultExtensionDirectory();

    // A new app page address (the server moved to another port, say): web processes
    // started from now on, and those already running, define channels for pages of
    // this origin only; every post is judged by the new predicate (empty: LinkPolicy's
    // rule against `appUrl`). Load the new address only after this call.
    void setAppUrl(std::optional<Url> appUrl, OriginPredicate isAppOrigin = {});

    // Starts watching `view` for posts (serve does this too). Watch a view before it
    // loads anything, so that the extension's announcement is seen.
    void attach(WebKitWebView* view);
    // True once the extension announced itself in a web process of `view`.
    bool extensionLoaded(WebKitWebView* view) const;

    // Serves `channel` for posts from `view`, replacing an earlier handler; `refusal`
    // is the sentence a sender failing the check gets, `tooLarge` the one for a post
    // above kMessageLimit (the channel's answer to a request it cannot take). Throws
    // std::invalid_argument for a name outside the page channels. The handler is
    // dropped when the view goes away.
    void serve(WebKitWebView* view, std::string_view channel, std::string refusal, Handler handler,
               std::string tooLarge = kUnreadableMessage);
    void stopServing(WebKitWebView* view, std::string_view channel);

    // "chooseFolder" on `view`: the body is not read; the answer is the chosen folder's
    // path as plain text, or null when cancelled; refusal kChooseFolderRefusal.
    void serveChooseFolder(WebKitWebView* view, FolderChooser chooser);

private:
    struct Channel {
        std::string refusal;
        Handler handler;
        std::string tooLarge;
    };
    struct WatchedView {
        gulong messageHandler = 0;
        bool extensionLoaded = false;
        std::map<std::string, Channel, std::less<>> channels;
    };

    static void onInitializeExtensions(WebKitWebContext* context, gpointer self) noexcept;
    static gboolean onMessage(WebKitWebView* view, WebKitUserMessage* message,
                              gpointer self) noexcept;
    static void onViewFinalized(gpointer self, GObject* view) noexcept;

    void initializeExtensions();
    bool received(WebKitWebView* view, WebKitUserMessage* message);
    std::string extensionOrigin() const;

    ThreadAffinity affinity_;
    WebKitWebContext* context_;
    gulong initializeHandler_ = 0;
    std::optional<std::filesystem::path> extensionDirectory_;  // none: not loadable
    std::optional<Url> appUrl_;
    OriginPredicate isAppOrigin_;
    std::map<WebKitWebView*, WatchedView> views_;
};

}  // namespace halcyra
