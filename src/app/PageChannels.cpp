#include "app/PageChannels.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/base/BoundedJson.h"
#include "core/platform/Bundle.h"
#include "core/shell/LinkPolicy.h"
#include "webext/ChannelMessages.h"

namespace halcyra {
namespace {

// Marks a context as having channels: two installations would give every web process
// two sets of initialisation data, and only one of them would win.
constexpr char kContextKey[] = "halcyra-page-channels";

template <typename F>
void guarded(const char* what, F&& f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (const std::exception& e) {
        g_warning("Page channels: %s failed: %s", what, e.what());
    } catch (...) {
        g_warning("Page channels: %s failed", what);
    }
}

PageChannels::OriginPredicate ruleFor(const std::optional<Url>& appUrl) {
    if (!appUrl) return [](const std::string&) { return false; };
    return [appUrl = *appUrl](const std::string& frameUri) {
        return LinkPolicy::isAppOrigin(frameUri, appUrl);
    };
}

// The answer to one received Channel.post. Shared by every copy of the Reply handed to
// the handler, so that the last copy to go can answer for a handler that never did:
// the page's promise must not wait forever.
class PendingReply {
public:
    explicit PendingReply(WebKitUserMessage* message)
        : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
    ~PendingReply() {
        if (!answered_) send(ChannelResult::failure(PageChannels::kNoAnswer));
        g_object_unref(message_);
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void send(const ChannelResult& result) noexcept {
        affinity_.assertOwnerThread();
        if (answered_) return;
        answered_ = true;
        guarded("answering the page", [&] {
            channels::Reply reply;
            if (result.ok()) {
                // A handler's text may hold bytes that are not UTF-8 (a file name, say);
                // they become U+FFFD rather than making the answer unsendable.
                reply = {true, result.value().dump(-1, ' ', false,
                                                   nlohmann::json::error_handler_t::replace)};
            } else {
                // The page's Error needs a message; an empty one would explain nothing.
                reply = {false,
                         result.sentence().empty() ? PageChannels::kNoAnswer : result.sentence()};
            }
            webkit_user_message_send_reply(
                message_,
                webkit_user_message_new(channels::kReplyName, channels::makeReply(reply)));
        });
    }

private:
    ThreadAffinity affinity_;
    WebKitUserMessage* message_;
    bool answered_ = false;
};

// A Channel.post's members but its body (left empty), for a post too large to copy;
// none unless it has the shape parsePost requires.
std::optional<channels::Post> postWithoutBody(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(stbss)"))) return std::nullopt;
    const gchar* channel = nullptr;
    guint64 frameId = 0;
    gboolean isMainFrame = FALSE;
    const gchar* frameUri = nullptr;
    g_variant_get_child(parameters, 0, "&s", &channel);
    g_variant_get_child(parameters, 1, "t", &frameId);
    g_variant_get_child(parameters, 2, "b", &isMainFrame);
    g_variant_get_child(parameters, 3, "&s", &frameUri);
    if (*channel == '\0') return std::nullopt;
    return channels::Post{channel, frameId, isMainFrame != FALSE, frameUri, {}};
}

}  // namespace

PageChannels::PageChannels(WebKitWebContext* context, Options options)
    : context_(WEBKIT_WEB_CONTEXT(g_object_ref(context))),
      appUrl_(std::move(options.appUrl)),
      isAppOrigin_(options.isAppOrigin ? std::move(options.isAppOrigin) : ruleFor(appUrl_)) {
    if (g_object_get_data(G_OBJECT(context_), kContextKey) != nullptr) {
        g_object_unref(context_);
        throw std::logic_error("page channels are already installed on this web context");
    }
    g_object_set_data(G_OBJECT(context_), kContextKey, this);

    const auto directory =
        options.extensionDirectory ? *options.extensionDirectory : defaultExtensionDirectory();
    std::error_code error;
    if (std::filesystem::is_directory(directory, error)) {
        extensionDirectory_ = std::filesystem::absolute(directory, error);
        // The web processes run in a sandbox that shows them little beyond /usr; a
        // folder it does not mount makes WebKit skip the extension without a word.
        webkit_web_context_add_path_to_sandbox(context_, extensionDirectory_->c_str(), TRUE);
    } else {
        // Mounting a missing path would stop every web process from starting; pages
        // without channels are the lesser harm.
        g_warning("Page channels: no extension folder at %s; pages get no channels",
                  directory.c_str());
    }
    initializeHandler_ = g_signal_connect(context_, "initialize-web-process-extensions",
                                          G_CALLBACK(onInitializeExtensions), this);
}

PageChannels::~PageChannels() {
    affinity_.assertOwnerThread();
    for (auto& [view, watched] : views_) {
        g_signal_handler_disconnect(view, watched.messageHandler);
        g_object_weak_unref(G_OBJECT(view), &PageChannels::onViewFinalized, this);
    }
    g_signal_handler_disconnect(context_, initializeHandler_);
    g_object_set_data(G_OBJECT(context_), kContextKey, nullptr);
    g_object_unref(context_);
}

std::filesystem::path PageChannels::defaultExtensionDirectory() {
    if (auto resources = mainBundle().resourcesPath()) return *resources / "webext";
    std::error_code error;
    return std::filesystem::current_path(error) / "webext";
}

void PageChannels::setAppUrl(std::optional<Url> appUrl, OriginPredicate isAppOrigin) {
    affinity_.assertOwnerThread();
    appUrl_ = std::move(appUrl);
    isAppOrigin_ = isAppOrigin ? std::move(isAppOrigin) : ruleFor(appUrl_);
    // Processes already running (a spare one among them) were told the old origin when
    // they started; WebKit may hand them the new page.
    webkit_web_context_send_message_to_all_extensions(
        context_,
        webkit_user_message_new(channels::kSetOriginName, channels::makeOrigin(extensionOrigin())));
}

void PageChannels::attach(WebKitWebView* view) {
    affinity_.assertOwnerThread();
    if (views_.contains(view)) return;
    WatchedView watched;
    watched.messageHandler =
        g_signal_connect(view, "user-message-received", G_CALLBACK(onMessage), this);
    g_object_weak_ref(G_OBJECT(view), &PageChannels::onViewFinalized, this);
    views_.emplace(view, std::move(watched));
}

bool PageChannels::extensionLoaded(WebKitWebView* view) const {
    affinity_.assertOwnerThread();
    auto found = views_.find(view);
    return found != views_.end() && found->second.extensionLoaded;
}

void PageChannels::serve(WebKitWebView* view, std::string_view channel, std::string refusal,
                         Handler handler, std::string tooLarge) {
    affinity_.assertOwnerThread();
    if (!channels::isChannelName(channel)) {
        throw std::invalid_argument("not a page channel: " + std::string(channel));
    }
    attach(view);
    views_.at(view).channels.insert_or_assign(
        std::string(channel), Channel{std::move(refusal), std::move(handler), std::move(tooLarge)});
}

void PageChannels::stopServing(WebKitWebView* view, std::string_view channel) {
    affinity_.assertOwnerThread();
    if (auto found = views_.find(view); found != views_.end()) {
        if (auto served = found->second.channels.find(channel);
            served != found->second.channels.end()) {
            found->second.channels.erase(served);
        }
    }
}

void PageChannels::serveChooseFolder(WebKitWebView* view, FolderChooser chooser) {
    serve(view, "chooseFolder", kChooseFolderRefusal,
          [view, chooser = std::move(chooser)](const PageMessage&, Reply reply) {
              chooser(view,
                      [reply = std::move(reply)](std::optional<std::filesystem::path> folder) {
                          // Cancelling is an answer too: null, not an error.
                          reply(ChannelResult::success(folder ? nlohmann::json(folder->string())
                                                              : nlohmann::json(nullptr)));
                      });
          });
}

std::string PageChannels::extensionOrigin() const {
    return appUrl_ ? channels::originOf(appUrl_->absoluteString()) : std::string();
}

void PageChannels::initializeExtensions() {
    if (!extensionDirectory_) return;
    webkit_web_context_set_web_process_extensions_directory(context_, extensionDirectory_->c_str());
    channels::InitData init{extensionOrigin(), {}};
    for (auto name : channels::kChannelNames) init.channels.emplace_back(name);
    webkit_web_context_set_web_process_extensions_initialization_user_data(
        context_, channels::makeInitData(init));
}

bool PageChannels::received(WebKitWebView* view, WebKitUserMessage* message) {
    affinity_.assertOwnerThread();
    const std::string_view name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    auto watched = views_.find(view);
    if (watched == views_.end()) return false;

    if (channels::parseOrigin(channels::kReadyName, name, parameters)) {
        watched->second.extensionLoaded = true;
        return true;
    }
    if (name != channels::kPostName) return false;  // someone else's message

    auto pending = std::make_shared<PendingReply>(message);
    Reply reply = [pending](ChannelResult result) { pending->send(result); };

    // The size is known on receipt. An oversized post is judged by its small members
    // alone: its body is neither copied nor parsed.
    const bool oversized = parameters != nullptr && g_variant_get_size(parameters) > kMessageLimit;
    auto post = oversized ? postWithoutBody(parameters) : channels::parsePost(name, parameters);
    if (!post) {
        reply(ChannelResult::failure(kUnreadableMessage));
        return true;
    }
    auto served = watched->second.channels.find(post->channel);
    if (served == watched->second.channels.end()) {
        reply(ChannelResult::failure(kUnknownHandler));
        return true;
    }
    // The sender first: nothing from a subframe or a page of another origin, not even
    // its body, goes further.
    if (!post->isMainFrame || post->frameUri.empty() || !isAppOrigin_ ||
        !isAppOrigin_(post->frameUri)) {
        reply(ChannelResult::failure(served->second.refusal));
        return true;
    }
    if (oversized) {
        reply(ChannelResult::failure(served->second.tooLarge));
        return true;
    }
    // Nested deeper than any message of the page's, a body is refused as unreadable:
    // every copy of such a value would recurse that deep on the main thread's stack.
    auto body = parseBoundedJson(post->bodyJson);
    if (!body) {
        reply(ChannelResult::failure(kUnreadableMessage));
        return true;
    }
    // A copy: the handler may stop serving its own channel while it runs.
    Handler handler = served->second.handler;
    PageMessage page{channels::originOf(post->frameUri), post->isMainFrame, std::move(*body)};
    // Should the handler throw, the Reply it was given is destroyed on the way out and
    // answers kNoAnswer; the page is not left waiting.
    guarded("a channel handler", [&] { handler(page, std::move(reply)); });
    return true;
}

void PageChannels::onInitializeExtensions(WebKitWebContext*, gpointer self) noexcept {
    guarded("preparing a web process",
            [&] { static_cast<PageChannels*>(self)->initializeExtensions(); });
}

gboolean PageChannels::onMessage(WebKitWebView* view, WebKitUserMessage* message,
                                 gpointer self) noexcept {
    bool handled = false;
    guarded("handling a page message",
            [&] { handled = static_cast<PageChannels*>(self)->received(view, message); });
    return handled ? TRUE : FALSE;
}

void PageChannels::onViewFinalized(gpointer self, GObject* view) noexcept {
    guarded("forgetting a web view", [&] {
        static_cast<PageChannels*>(self)->views_.erase(reinterpret_cast<WebKitWebView*>(view));
    });
}

}  // namespace halcyra
