#include "app/ContentView.h"

#include "app/BootView.h"
#include "app/FailedView.h"
#include "app/PageHost.h"
#include "app/ShellNoticesView.h"
#include "app/Workspace.h"

namespace halcyra {
namespace {

constexpr const char* kViewKey = "halcyra-content-view";

}  // namespace

// The page: the notice stack over the page host's web view, which applies the link
// policy, handles downloads and file input and serves the page's channels.
class ContentView::PageScreen {
public:
    PageScreen(AppState& state, const Url& url,
               std::function<void(WebKitWebView*, const Url&)> onWebView, PageChannels* channels,
               std::optional<DictationBridge::Services> dictation, GtkWindow* window)
        : notices_(state), url_(url) {
        root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        g_object_ref_sink(root_);
        gtk_box_append(GTK_BOX(root_), notices_.widget());
        PageHost::Options options;
        options.channels = channels;
        options.dictation = std::move(dictation);
        // The host calls this on a later turn of the main loop, not while the content
        // is being rebuilt.
        options.webViewCreated = [onWebView = std::move(onWebView), this](
                                     WebKitWebView* view, PageHost::WebViewRole role) {
            if (role == PageHost::WebViewRole::page && onWebView) onWebView(view, url_);
        };
        host_ = std::make_unique<PageHost>(url, window, std::move(options));
        GtkWidget* view = host_->widget();
        gtk_widget_set_name(view, webViewName);
        gtk_widget_set_hexpand(view, TRUE);
        gtk_widget_set_vexpand(view, TRUE);
        gtk_box_append(GTK_BOX(root_), view);
    }

    ~PageScreen() {
        host_.reset();
        if (GtkWidget* parent = gtk_widget_get_parent(root_)) {
            if (GTK_IS_BOX(parent)) gtk_box_remove(GTK_BOX(parent), root_);
        }
        g_object_unref(root_);
    }

    GtkWidget* widget() const { return root_; }
    WebKitWebView* webView() const { return host_->webView(); }

    void update(const Url& url) {
        url_ = url;
        // A page being shown is never reloaded or redirected by an update; one that
        // never got an address tries again.
        host_->setAppURL(url);
    }

private:
    ShellNoticesView notices_;
    Url url_;
    GtkWidget* root_;
    std::unique_ptr<PageHost> host_;
};

GtkWidget* ContentView::create(Options options) {
    auto* view = new ContentView(std::move(options));
    return view->root_;
}

ContentView* ContentView::from(GtkWidget* widget) {
    return static_cast<ContentView*>(g_object_get_data(G_OBJECT(widget), kViewKey));
}

void ContentView::openWithDefaultApplication(const std::string& uri) {
    workspace::openOrTell(uri, nullptr);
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
            page_ = std::make_unique<PageScreen>(
                *options_.state, *url, options_.onWebView, options_.channels, options_.dictation,
                GTK_IS_WINDOW(gtk_widget_get_root(root_)) ? GTK_WINDOW(gtk_widget_get_root(root_))
                                                          : nullptr);
            shown = page_->widget();
            break;
    }
    gtk_box_append(GTK_BOX(root_), shown);
}

}  // namespace halcyra
