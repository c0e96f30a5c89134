#include "app/ContentView.h"

#include "app/BootView.h"
#include "app/FailedView.h"
#include "app/ShellNoticesView.h"

namespace halcyra {
namespace {

constexpr const char* kViewKey = "halcyra-content-view";

void launchedDefault(GObject*, GAsyncResult* result, gpointer) noexcept {
    // Nothing is reported when the desktop cannot open the address.
    g_app_info_launch_default_for_uri_finish(result, nullptr);
}

}  // namespace

// The page: the notice stack over a plain web view loading the page address. The full
// page host (link policy, downloads, page channels) replaces the web view part.
class ContentView::PageScreen {
public:
    PageScreen(AppState& state, const Url& url,
               std::function<void(WebKitWebView*, const Url&)> onWebView)
        : notices_(state), url_(url), onWebView_(std::move(onWebView)) {
        root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        g_object_ref_sink(root_);
        gtk_box_append(GTK_BOX(root_), notices_.widget());
        webView_ = webkit_web_view_new();
        gtk_widget_set_name(webView_, webViewName);
        gtk_widget_set_hexpand(webView_, TRUE);
        gtk_widget_set_vexpand(webView_, TRUE);
        gtk_box_append(GTK_BOX(root_), webView_);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(webView_), url.absoluteString().c_str());
        // Handed over on the next turn, not while the content is being rebuilt.
        if (onWebView_) handOver_ = g_idle_add(handOver, this);
    }

    ~PageScreen() {
        if (handOver_ != 0) g_source_remove(handOver_);
        if (GtkWidget* parent = gtk_widget_get_parent(root_)) {
            if (GTK_IS_BOX(parent)) gtk_box_remove(GTK_BOX(parent), root_);
        }
        g_object_unref(root_);
    }

    GtkWidget* widget() const { return root_; }
    WebKitWebView* webView() const { return WEBKIT_WEB_VIEW(webView_); }

    void update(const Url& url) {
        url_ = url;
        // A web view showing any page is never reloaded or redirected by an update;
        // one that never got an address tries again.
        if (webkit_web_view_get_uri(webView()) == nullptr) {
            webkit_web_view_load_uri(webView(), url.absoluteString().c_str());
        }
    }

private:
    static gboolean handOver(gpointer data) noexcept {
        auto* self = static_cast<PageScreen*>(data);
        self->handOver_ = 0;
        try {
            self->onWebView_(self->webView(), self->url_);
        } catch (...) {
            g_warning("registering the page's web view failed");
        }
        return G_SOURCE_REMOVE;
    }

    ShellNoticesView notices_;
    Url url_;
    std::function<void(WebKitWebView*, const Url&)> onWebView_;
    GtkWidget* root_;
    GtkWidget* webView_;
    guint handOver_ = 0;
};

GtkWidget* ContentView::create(Options options) {
    auto* view = new ContentView(std::move(options));
    return view->root_;
}

ContentView* ContentView::from(GtkWidget* widget) {
    return static_cast<ContentView*>(g_object_get_data(G_OBJECT(widget), kViewKey));
}

void ContentView::openWithDefaultApplication(const std::string& uri) {
    g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, launchedDefault,
                                            nullptr);
}

ContentView::ContentView(Options options) : options_(std::move(options)) {
    if (!options_.openUri) options_.openUri = openWithDefaultApplication;
    root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_hexpand(root_, TRUE);
    gtk_widget_set_vexpand(root_, TRUE);
    g_object_set_data(G_OBJECT(root_), kViewKey, this);
    // The screens hold observers and timers: they go when the widget is destroyed,
    // not whenever the last reference to it happens to drop.
    g_signal_connect(root_, "destroy", G_CALLBACK(destroyed), this);

    AppState& state = *options_.state;
    status_ = state.status.observe([this](const ShellStatus&) { update(); });
    url_ = state.url.observe([this](const std::optional<Url>&) { update(); });
    portNotice_ = state.portNotice.observe([this](const std::optional<std::string>&) { update(); });
    bootMessage_ =
        state.bootMessage.observe([this](const std::optional<std::string>&) { update(); });
    update();
}

ContentView::~ContentView() {
    clear();
}

void ContentView::destroyed(GtkWidget* widget, gpointer data) noexcept {
    g_object_set_data(G_OBJECT(widget), kViewKey, nullptr);
    delete static_cast<ContentView*>(data);
}

WebKitWebView* ContentView::webView() const {
    return page_ ? page_->webView() : nullptr;
}

void ContentView::clear() {
    boot_.reset();
    failed_.reset();
    page_.reset();
}

void ContentView::update() {
    const AppState& state = *options_.state;
    const ShellStatus& status = state.status.get();
    const auto& url = state.url.get();
    Screen wanted = Screen::boot;
    if (status.kind() == ShellStatus::Kind::failed) {
        wanted = Screen::failed;
    } else if (status.kind() == ShellStatus::Kind::ready && url) {
        wanted = Screen::page;
    }
    // Ready without an address shows the boot screen without the boot message.
    const auto bootMessage = status.kind() == ShellStatus::Kind::booting
                                 ? state.bootMessage.get()
                                 : std::optional<std::string>();

    if (built_ && wanted == screen_) {
        switch (screen_) {
            case Screen::boot:
                boot_->setMessage(bootMessage);
                boot_->setPortNotice(state.portNotice.get());
                break;
            case Screen::failed:
                failed_->setReason(status.message());
                failed_->setPortNotice(state.portNotice.get());
                break;
            case Screen::page:
                page_->update(*url);
                break;
        }
        return;
    }

    clear();
    built_ = true;
    screen_ = wanted;
    GtkWidget* shown = nullptr;
    switch (wanted) {
        case Screen::boot:
            boot_ = std::make_unique<BootView>(options_.logsURL, state.portNotice.get(),
                                               bootMessage, options_.pollInterval);
            shown = boot_->widget();
            break;
        case Screen::failed:
            failed_ = std::make_unique<FailedView>(
                status.message(), options_.logsURL, state.portNotice.get(),
                FailedView::Actions{.onRetry = options_.onRetry,
                                    .onExportDiagnostics = options_.onExportDiagnostics,
                                    .openUri = options_.openUri});
            shown = failed_->widget();
            break;
        case Screen::page:
            page_ = std::make_unique<PageScreen>(*options_.state, *url, options_.onWebView);
            shown = page_->widget();
            break;
    }
    gtk_box_append(GTK_BOX(root_), shown);
}

}  // namespace halcyra
