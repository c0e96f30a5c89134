#pragma once

#include <webkit/webkit-web-process-extension.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/Url.h"
#include "webext/ChannelMessages.h"

namespace halcyra {

// The page channels inside one web process, and what the shell asks about its frames.
//
// In every document of the default script world whose frame is the main frame and whose
// address is of the app origin (LinkPolicy's rule, so "localhost" and "127.0.0.1" are
// one machine), it defines the read-only, non-configurable
// `window.webkit.messageHandlers.NAME.postMessage(body)` for each channel name; other
// frames and origins get no `window.webkit` at all. A post serialises the body as JSON
// (a body JSON cannot express, such as a cyclic object or a BigInt, rejects at once) and
// sends Channel.post with the document's own address (read before its scripts ran) and
// its frame's facts to the page's web view, which decides; the promise resolves with the
// view's value or rejects with `new Error(sentence)` (an Error constructor captured
// before page scripts ran, so a page replacing `Error` still gets real errors).
// Each new page tells its view Channel.ready; Channel.setOrigin from the shell replaces
// the app origin for documents created afterwards.
//
// In every frame of every page it notes, from a script world of its own that page
// scripts cannot reach, whether the person's last input went to the main frame or to a
// frame inside it, and answers the view's Input.locate with that.
//
// Limits: a same-origin subframe can call its parent's `window.webkit` functions, and
// the engine does not say which realm called, so such a post carries the main frame's
// facts. Pages keep frames they do not trust cross-origin or sandboxed without
// "allow-same-origin"; those never reach the functions. Input is seen only in frames
// this process shows, which is every frame of a page while the engine keeps a page's
// frames in one process (as this WebKit does).
//
// Thread affinity: the web process's main thread (WebKit calls everything there).
// Lives as long as the process. Failures are logged with g_warning; none escapes into
// WebKit.
class ChannelsExtension {
public:
    ChannelsExtension(WebKitWebProcessExtension* extension, channels::InitData init);
    ~ChannelsExtension();
    ChannelsExtension(const ChannelsExtension&) = delete;
    ChannelsExtension& operator=(const ChannelsExtension&) = delete;

    // Connects the signals; called once, from the entry point.
    void start();

private:
    // Signal trampolines: they catch everything, so no exception reaches WebKit.
    static void onPageCreated(WebKitWebProcessExtension*, WebKitWebPage* page,
                              gpointer self) noexcept;
    static void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                      WebKitFrame* frame, gpointer self) noexcept;
    static void onInputWorldCleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                    WebKitFrame* frame, gpointer self) noexcept;
    static gboolean onContextMessage(WebKitWebProcessExtension*, WebKitUserMessage* message,
                                     gpointer self) noexcept;
    static gboolean onPageMessage(WebKitWebPage* page, WebKitUserMessage* message,
                                  gpointer self) noexcept;

    void pageCreated(WebKitWebPage* page);
    void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame);
    void inputWorldCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame);
    bool messageFromContext(WebKitUserMessage* message);
    bool messageFromView(WebKitWebPage* page, WebKitUserMessage* message);
    void setAppOrigin(const std::string& origin);

    WebKitWebProcessExtension* extension_;
    std::string appOrigin_;      // as announced in Channel.ready; empty: no app page
    std::optional<Url> appUrl_;  // the same origin, for LinkPolicy
    std::vector<std::string> channels_;
    WebKitScriptWorld* inputWorld_ = nullptr;  // strong; lives as long as the process
};

}  // namespace halcyra
