#pragma once

#include <webkit/webkit-web-process-extension.h>

#include <string>
#include <vector>

#include "webext/ChannelMessages.h"

namespace halcyra {

// The page channels inside one web process.
//
// In every document of the default script world whose frame is the main frame and whose
// address has the app origin, it defines the read-only, non-configurable
// `window.webkit.messageHandlers.NAME.postMessage(body)` for each channel name; other
// frames and origins get no `window.webkit` at all. A post serialises the body as JSON
// (a body JSON cannot express, such as a cyclic object or a BigInt, rejects at once),
// reads the posting frame's facts at call time (main frame?, address) and sends
// Channel.post to the page's web view, which decides; the promise resolves with the
// view's value or rejects with `new Error(sentence)` (an Error constructor captured
// before page scripts ran, so a page replacing `Error` still gets real errors).
// Each new page tells its view Channel.ready; Channel.setOrigin from the shell replaces
// the app origin for documents created afterwards.
//
// Limit: a same-origin subframe can call its parent's `window.webkit` functions, and
// the engine does not say which realm called, so such a post carries the main frame's
// facts. Pages keep frames they do not trust cross-origin or sandboxed without
// "allow-same-origin"; those never reach the functions.
//
// Thread affinity: the web process's main thread (WebKit calls everything there).
// Lives as long as the process. Failures are logged with g_warning; none escapes into
// WebKit.
class ChannelsExtension {
public:
    ChannelsExtension(WebKitWebProcessExtension* extension, channels::InitData init);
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
    static gboolean onContextMessage(WebKitWebProcessExtension*, WebKitUserMessage* message,
                                     gpointer self) noexcept;

    void pageCreated(WebKitWebPage* page);
    void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame);
    bool messageFromContext(WebKitUserMessage* message);

    WebKitWebProcessExtension* extension_;
    std::string appOrigin_;
    std::vector<std::string> channels_;
};

}  // namespace halcyra
