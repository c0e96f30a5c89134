#pragma once
// Only for the menu bridge's own sources: what the bridge keeps of each page view.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <optional>
#include <utility>

#include "app/MenuBridge.h"
#include "core/base/Url.h"
#include "core/menu/PageState.h"

namespace halcyra {

// One registered page web view. The view is held weakly: the record dies with it.
struct MenuBridge::Registered {
    WebKitWebView* view = nullptr;  // null once the view is finalized
    Url appURL;
    std::optional<PageState> state;
    WebKitBackForwardList* history = nullptr;
    gulong historyHandler = 0;
    // Told when the view is finalized, so that the menus stop offering its page.
    std::function<void()> gone;

    Registered(WebKitWebView* webView, Url address) : view(webView), appURL(std::move(address)) {
        g_object_weak_ref(G_OBJECT(view), &Registered::viewGone, this);
    }
    ~Registered() {
        if (view == nullptr) return;
        if (historyHandler != 0) g_signal_handler_disconnect(history, historyHandler);
        g_object_weak_unref(G_OBJECT(view), &Registered::viewGone, this);
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;

    WebKitWebView* live() const { return view; }

    static void viewGone(gpointer data, GObject*) noexcept {
        auto* self = static_cast<Registered*>(data);
        self->view = nullptr;
        self->history = nullptr;
        self->historyHandler = 0;
        if (self->gone) self->gone();
    }
};

}  // namespace halcyra
