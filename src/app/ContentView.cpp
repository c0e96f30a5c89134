#include "app/ContentView.h"

#include "app/BootView.h"
#include "app/FailedView.h"
#include "app/GtkCallbacks.h"
#include "app/PageHost.h"
#include "app/ShellNoticesView.h"
#include "app/Workspace.h"

namespace halcyra {
namespace {

constexpr const char* kViewKey = "halcyra-content-view";

// How long after its load finished the page is shown even when no sign of its first
// paint came (a page whose script never lets a frame through, a web process that is
// gone): the boot screen must not hide a loaded page for good.
constexpr guint kPaintGraceMs = 3000;

// The page's second animation frame after its load: WebKit draws the next frame only
// once the shell has taken the one before, so by then the loaded page's first frame
// is in the page view. Run in a world of its own: the page cannot see or replace it.
constexpr const char* kPaintWorld = "halcyra-first-paint";
constexpr const char* kTwoFramesScript =
    "await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));"
    "return true;";

}  // namespace

// The page: the notice stack over the page host's web view, which applies the link
// policy, handles downloads and file input and serves the page's channels. It is made
// while the children still start, before its address is known, so that WebKit's
// processes start meanwhile; the address, once given, loads at once.
class ContentView::PageScreen {
public:
    PageScreen(AppState& state, std::function<void(WebKitWebView*, const Url&)> onWebView,
               std::function<void()> loadFinished, PageChannels* channels,
               std::optional<DictationBridge::Services> dictation, GtkWindow* window)
        : notices_(state) {
        root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        g_object_ref_sink(root_);
        gtk_widget_set_hexpand(root_, TRUE);
        gtk_widget_set_vexpand(root_, TRUE);
        gtk_box_append(GTK_BOX(root_), notices_.widget());
        PageHost::Options options;
        options.channels = channels;
        options.dictation = std::move(dictation);
        options.pageLoadFinished = std::move(loadFinished);
        // The host calls this on a later turn of the main loop, not while the content
        // is being rebuilt, and only once the view loads its address.
        options.webViewCreated = [onWebView = std::move(onWebView), this](
                                     WebKitWebView* view, PageHost::WebViewRole role) {
            if (role == PageHost::WebViewRole::page && onWebView && url_) onWebView(view, *url_);
        };
        host_ = std::make_unique<PageHost>(window, std::move(options));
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
    bool hasAddress() const { return url_.has_value(); }

    void update(const Url& url) {
        url_ = url;
        // The first address loads; a page being shown is never reloaded or redirected
        // by an update, and one that never got an address tries again.
        host_->setAppURL(url);
    }

private:
    ShellNoticesView notices_;
    std::optional<Url> url_;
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

    // The page lies under the cover (the boot or the failure screen), which hides it
    // until it has painted. It is mapped all along, so WebKit loads and draws it as
    // a page that is seen.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_widget_set_hexpand(overlay, TRUE);
    gtk_widget_set_vexpand(overlay, TRUE);
    pageSlot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_overlay_set_child(GTK_OVERLAY(overlay), pageSlot_);
    cover_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_name(cover_, coverName);
    // The theme's window background: the cover is opaque over the page.
    gtk_widget_add_css_class(cover_, "background");
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), cover_);
    gtk_box_append(GTK_BOX(root_), overlay);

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
    return page_ && screen_ == Screen::page ? page_->webView() : nullptr;
}

void ContentView::clear() {
    stopWaitingForPaint();
    boot_.reset();
    failed_.reset();
    page_.reset();
}

GtkWindow* ContentView::window() const {
    GtkRoot* root = gtk_widget_get_root(root_);
    return root != nullptr && GTK_IS_WINDOW(root) ? GTK_WINDOW(root) : nullptr;
}

void ContentView::makePage() {
    stopWaitingForPaint();
    page_ = std::make_unique<PageScreen>(
        *options_.state, options_.onWebView, [this] { pageLoaded(); }, options_.channels,
        options_.dictation, window());
    gtk_box_append(GTK_BOX(pageSlot_), page_->widget());
}

void ContentView::cover(GtkWidget* screen) {
    pageShown_ = false;
    // Nothing under the cover takes the pointer or the keyboard.
    gtk_widget_set_can_target(pageSlot_, FALSE);
    gtk_widget_set_can_focus(pageSlot_, FALSE);
    gtk_box_append(GTK_BOX(cover_), screen);
    gtk_widget_set_visible(cover_, TRUE);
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
    // Ready without an address shows the boot screen without the boot message; so does
    // the boot screen that stays in front of a page still loading.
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
                if (boot_) boot_->setPortNotice(state.portNotice.get());
                break;
        }
        return;
    }

    built_ = true;
    screen_ = wanted;
    switch (wanted) {
        case Screen::boot:
            clear();
            // The page view starts now, while the children start; the boot screen
            // stays in front of it until it has painted its page.
            makePage();
            boot_ = std::make_unique<BootView>(options_.logsURL, state.portNotice.get(),
                                               bootMessage, options_.pollInterval);
            cover(boot_->widget());
            break;
        case Screen::failed:
            clear();
            failed_ = std::make_unique<FailedView>(
                status.message(), options_.logsURL, state.portNotice.get(),
                FailedView::Actions{.onRetry = options_.onRetry,
                                    .onExportDiagnostics = options_.onExportDiagnostics,
                                    .openUri = options_.openUri});
            cover(failed_->widget());
            break;
        case Screen::page:
            failed_.reset();
            if (!page_ || page_->hasAddress()) makePage();
            if (!boot_) {
                // A page shown without a boot before it (a developer address) reads no
                // server log: there is no server of the shell's.
                boot_ = std::make_unique<BootView>(options_.logsURL, state.portNotice.get(),
                                                   std::nullopt, std::nullopt);
                cover(boot_->widget());
            } else {
                boot_->setMessage(std::nullopt);
                boot_->setPortNotice(state.portNotice.get());
            }
            page_->update(*url);
            break;
    }
}

void ContentView::pageLoaded() {
    if (pageShown_ || screen_ != Screen::page || waitingForPaint_) return;
    WebKitWebView* view = page_->webView();
    waitingForPaint_ = true;
    graceSource_ = g_timeout_add(kPaintGraceMs, &ContentView::graceEnded, this);
    auto* waiter = new std::weak_ptr<ContentView*>(alive_);
    webkit_web_view_call_async_javascript_function(
        view, kTwoFramesScript, -1, nullptr, kPaintWorld, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) noexcept {
            std::unique_ptr<std::weak_ptr<ContentView*>> weak(
                static_cast<std::weak_ptr<ContentView*>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) g_object_unref(value);
            g_clear_error(&error);
            // A failed script (the page went, its process ended) shows the page too:
            // whatever WebKit shows now is all there is to wait for.
            guarded("showing the page after its first paint", [&] {
                auto alive = weak->lock();
                if (!alive) return;
                ContentView* self = *alive;
                if (!self->waitingForPaint_ || self->page_ == nullptr ||
                    self->page_->webView() != WEBKIT_WEB_VIEW(source)) {
                    return;
                }
                self->framesPainted();
            });
        },
        waiter);
}

void ContentView::framesPainted() {
    // The page view has its frame; two ticks of the window's frame clock later the
    // window has drawn it too.
    if (tickCallback_ != 0) return;
    ticks_ = 0;
    tickCallback_ = gtk_widget_add_tick_callback(root_, &ContentView::tick, this, nullptr);
}

gboolean ContentView::tick(GtkWidget*, GdkFrameClock*, gpointer data) noexcept {
    auto* self = static_cast<ContentView*>(data);
    if (++self->ticks_ < 2) return G_SOURCE_CONTINUE;
    self->tickCallback_ = 0;
    guarded("showing the page", [&] { self->showPage(true); });
    return G_SOURCE_REMOVE;
}

gboolean ContentView::graceEnded(gpointer data) noexcept {
    auto* self = static_cast<ContentView*>(data);
    self->graceSource_ = 0;
    guarded("showing the page", [&] { self->showPage(false); });
    return G_SOURCE_REMOVE;
}

void ContentView::stopWaitingForPaint() {
    waitingForPaint_ = false;
    if (graceSource_ != 0) g_source_remove(graceSource_);
    graceSource_ = 0;
    if (tickCallback_ != 0) gtk_widget_remove_tick_callback(root_, tickCallback_);
    tickCallback_ = 0;
}

void ContentView::showPage(bool painted) {
    if (screen_ != Screen::page || pageShown_) return;
    stopWaitingForPaint();
    pageShown_ = true;
    boot_.reset();
    gtk_widget_set_visible(cover_, FALSE);
    gtk_widget_set_can_target(pageSlot_, TRUE);
    gtk_widget_set_can_focus(pageSlot_, TRUE);
    if (options_.onPageShown) options_.onPageShown(painted);
}

}  // namespace halcyra
