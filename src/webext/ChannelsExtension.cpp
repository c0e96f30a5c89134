#include "webext/ChannelsExtension.h"

#include <exception>
#include <memory>
#include <utility>

#include "core/shell/LinkPolicy.h"

namespace halcyra {
namespace {

// Builds `window.webkit.messageHandlers` in the document's own realm. It runs in
// window-object-cleared, before any page script, so Object, Error and the array it
// walks are still the built-in ones. The page can reach neither `post` nor the captured
// Error constructor: both live only in this closure. Every property is non-writable
// and non-configurable, and the objects are frozen, so the page can neither replace
// nor extend what the shell listens to.
constexpr char kBootstrap[] = R"JS((function (post, names) {
    'use strict';
    const ErrorConstructor = Error;
    const define = Object.defineProperty;
    const freeze = Object.freeze;
    const handlers = {};
    for (let i = 0; i < names.length; i++) {
        const name = names[i];
        const handler = {};
        define(handler, 'postMessage', {
            value: function postMessage(body) { return post(name, body, ErrorConstructor); },
            enumerable: true,
        });
        define(handlers, name, {value: freeze(handler), enumerable: true});
    }
    const webkit = {};
    define(webkit, 'messageHandlers', {value: freeze(handlers), enumerable: true});
    define(globalThis, 'webkit', {value: freeze(webkit)});
}))JS";

// Notes each input of the person's in the frame's document: the events HTML counts as
// a person's activation, seen first of all listeners (capture on the window, added
// before any page script) and only when the browser itself made them. It runs in a
// script world of the extension's own, which page scripts cannot reach.
constexpr char kInputWatch[] = R"JS((function (noteInput) {
    'use strict';
    const types = ['keydown', 'mousedown', 'pointerdown', 'pointerup', 'touchend'];
    for (let i = 0; i < types.length; i++) {
        addEventListener(types[i], function (event) {
            if (event.isTrusted) noteInput();
        }, true);
    }
}))JS";

// Where a page's last input went (a channels::InputPlace), kept on the page object.
constexpr char kLastInputKey[] = "halcyra-last-input";

constexpr char kBodyRefused[] = "The message cannot be sent: ";
constexpr char kPageGone[] = "The page is no longer shown.";
constexpr char kUnreadableAnswer[] = "The shell's answer could not be read.";

// The document a `post` function was made for. Page and frame are held weakly: they
// may go away while the page's script objects (and so this function) live on.
struct Document {
    Document(WebKitWebPage* webPage, WebKitFrame* webFrame, std::string documentAddress)
        : address(std::move(documentAddress)) {
        g_weak_ref_init(&page, webPage);
        g_weak_ref_init(&frame, webFrame);
    }
    ~Document() {
        g_weak_ref_clear(&page);
        g_weak_ref_clear(&frame);
    }
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    GWeakRef page;
    GWeakRef frame;
    const std::string address;
};

void destroyDocument(gpointer data) noexcept {
    delete static_cast<Document*>(data);
}

// The address of the document whose realm `context` is, read while no page script has
// run in it yet; empty when it cannot be read.
std::string documentAddress(JSCContext* context) {
    jsc_context_clear_exception(context);
    JSCValue* url = jsc_context_evaluate(context, "document.URL", -1);
    std::string address;
    if (url != nullptr && jsc_value_is_string(url) &&
        jsc_context_get_exception(context) == nullptr) {
        gchar* text = jsc_value_to_string(url);
        if (text != nullptr) address = text;
        g_free(text);
    }
    jsc_context_clear_exception(context);
    g_clear_object(&url);
    return address;
}

// The frame an input watch was installed in, for its `noteInput` function.
struct InputSource {
    InputSource(WebKitWebPage* webPage, bool isMainFrame) : mainFrame(isMainFrame) {
        g_weak_ref_init(&page, webPage);
    }
    ~InputSource() { g_weak_ref_clear(&page); }
    InputSource(const InputSource&) = delete;
    InputSource& operator=(const InputSource&) = delete;

    GWeakRef page;
    const bool mainFrame;
};

void destroyInputSource(gpointer data) noexcept {
    delete static_cast<InputSource*>(data);
}

void noteInput(gpointer data) noexcept {
    auto* source = static_cast<InputSource*>(data);
    if (auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&source->page))) {
        const auto place =
            source->mainFrame ? channels::InputPlace::mainFrame : channels::InputPlace::subframe;
        g_object_set_data(G_OBJECT(page), kLastInputKey,
                          GINT_TO_POINTER(static_cast<int>(place) + 1));
        g_object_unref(page);
    }
}

channels::InputPlace lastInput(WebKitWebPage* page) {
    const int stored = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(page), kLastInputKey));
    return stored == 0 ? channels::InputPlace::none : static_cast<channels::InputPlace>(stored - 1);
}

// One posted message waiting for the view's answer: the promise's two functions and
// the Error constructor to reject with, strongly held until the answer settles it.
class PendingPost {
public:
    explicit PendingPost(JSCValue* errorConstructor)
        : errorConstructor_(JSC_VALUE(g_object_ref(errorConstructor))) {}
    ~PendingPost() {
        g_clear_object(&resolve_);
        g_clear_object(&reject_);
        g_clear_object(&errorConstructor_);
    }
    PendingPost(const PendingPost&) = delete;
    PendingPost& operator=(const PendingPost&) = delete;

    static void executor(JSCValue* resolve, JSCValue* reject, gpointer self) noexcept {
        auto* pending = static_cast<PendingPost*>(self);
        pending->resolve_ = JSC_VALUE(g_object_ref(resolve));
        pending->reject_ = JSC_VALUE(g_object_ref(reject));
    }

    void resolveWithJson(const std::string& json) {
        if (resolve_ == nullptr) return;
        JSCContext* context = jsc_value_get_context(resolve_);
        jsc_context_clear_exception(context);
        JSCValue* value = jsc_value_new_from_json(context, json.c_str());
        if (value == nullptr || jsc_context_get_exception(context) != nullptr) {
            jsc_context_clear_exception(context);
            g_clear_object(&value);
            rejectWith(kUnreadableAnswer);
            return;
        }
        g_object_unref(jsc_value_function_call(resolve_, JSC_TYPE_VALUE, value, G_TYPE_NONE));
        g_object_unref(value);
    }

    void rejectWith(const std::string& sentence) {
        if (reject_ == nullptr) return;
        JSCValue* error = nullptr;
        if (jsc_value_is_constructor(errorConstructor_)) {
            error = jsc_value_constructor_call(errorConstructor_, G_TYPE_STRING, sentence.c_str(),
                                               G_TYPE_NONE);
        }
        if (error == nullptr) {
            error = jsc_value_new_string(jsc_value_get_context(reject_), sentence.c_str());
        }
        g_object_unref(jsc_value_function_call(reject_, JSC_TYPE_VALUE, error, G_TYPE_NONE));
        g_object_unref(error);
    }

private:
    JSCValue* resolve_ = nullptr;
    JSCValue* reject_ = nullptr;
    JSCValue* errorConstructor_ = nullptr;
};

// The view's answer to one Channel.post.
void onAnswer(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<PendingPost> pending(static_cast<PendingPost*>(data));
    try {
        GError* error = nullptr;
        WebKitUserMessage* answer =
            webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
        if (answer == nullptr) {
            // The view did not take the message (nobody serves channels on it) or went away.
            pending->rejectWith(error != nullptr ? error->message : kUnreadableAnswer);
            g_clear_error(&error);
            return;
        }
        if (g_object_is_floating(answer)) g_object_ref_sink(answer);
        auto reply = channels::parseReply(webkit_user_message_get_name(answer),
                                          webkit_user_message_get_parameters(answer));
        g_object_unref(answer);
        if (!reply) {
            pending->rejectWith(kUnreadableAnswer);
        } else if (reply->ok) {
            pending->resolveWithJson(reply->text);
        } else {
            pending->rejectWith(reply->text);
        }
    } catch (const std::exception& e) {
        g_warning("halcyra-webext: settling a channel message failed: %s", e.what());
    } catch (...) {
        g_warning("halcyra-webext: settling a channel message failed");
    }
}

// `post(name, body, Error)`, reachable only from the bootstrap's postMessage functions.
JSCValue* post(Document& document, const char* channel, JSCValue* body,
               JSCValue* errorConstructor) {
    JSCContext* context = jsc_context_get_current();
    auto pending = std::make_unique<PendingPost>(errorConstructor);
    JSCValue* promise = jsc_value_new_promise(context, &PendingPost::executor, pending.get());

    // JSON, not structured cloning: what JSON.stringify cannot express is refused here,
    // before anything leaves the page.
    jsc_context_clear_exception(context);
    gchar* json = jsc_value_to_json(body, 0);
    if (JSCException* exception = jsc_context_get_exception(context)) {
        const std::string sentence =
            std::string(kBodyRefused) + jsc_exception_get_message(exception);
        jsc_context_clear_exception(context);
        g_free(json);
        pending->rejectWith(sentence);
        return promise;
    }

    auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&document.page));
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&document.frame));
    if (page == nullptr || frame == nullptr) {
        g_clear_object(&page);
        g_clear_object(&frame);
        g_free(json);
        pending->rejectWith(kPageGone);
        return promise;
    }
    // The view judges the document that posts, by its own address: the frame's address
    // is a navigation's as soon as one starts, also one the shell then refuses.
    channels::Post message{
        .channel = channel != nullptr ? channel : "",
        .frameId = webkit_frame_get_id(frame),
        .isMainFrame = webkit_frame_is_main_frame(frame) != FALSE,
        .frameUri = document.address,
        // undefined and functions have no JSON; the page posted "nothing".
        .bodyJson = json != nullptr ? json : "null",
    };
    g_free(json);
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(channels::kPostName, channels::makePost(message)), nullptr,
        &onAnswer, pending.release());
    g_object_unref(frame);
    g_object_unref(page);
    return promise;
}

JSCValue* postTrampoline(const char* channel, JSCValue* body, JSCValue* errorConstructor,
                         gpointer document) noexcept {
    try {
        return post(*static_cast<Document*>(document), channel, body, errorConstructor);
    } catch (const std::exception& e) {
        g_warning("halcyra-webext: posting a channel message failed: %s", e.what());
    } catch (...) {
        g_warning("halcyra-webext: posting a channel message failed");
    }
    return jsc_value_new_undefined(jsc_context_get_current());
}

template <typename F>
void guarded(const char* what, F&& f) noexcept {
    try {
        std::forward<F>(f)();
    } catch (const std::exception& e) {
        g_warning("halcyra-webext: %s failed: %s", what, e.what());
    } catch (...) {
        g_warning("halcyra-webext: %s failed", what);
    }
}

}  // namespace

ChannelsExtension::ChannelsExtension(WebKitWebProcessExtension* extension, channels::InitData init)
    : extension_(extension), channels_(std::move(init.channels)) {
    setAppOrigin(init.appOrigin);
}

ChannelsExtension::~ChannelsExtension() {
    if (inputWorld_ != nullptr) {
        g_signal_handlers_disconnect_by_data(inputWorld_, this);
        g_object_unref(inputWorld_);
    }
}

void ChannelsExtension::start() {
    g_signal_connect(extension_, "page-created", G_CALLBACK(onPageCreated), this);
    g_signal_connect(extension_, "user-message-received", G_CALLBACK(onContextMessage), this);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(onWindowObjectCleared), this);
    // A world of its own: page scripts neither see nor disturb what it adds.
    inputWorld_ = webkit_script_world_new_with_name("halcyra-input");
    g_signal_connect(inputWorld_, "window-object-cleared", G_CALLBACK(onInputWorldCleared), this);
}

void ChannelsExtension::setAppOrigin(const std::string& origin) {
    appOrigin_ = channels::originOf(origin);
    appUrl_ = appOrigin_.empty() ? std::nullopt : Url::parse(appOrigin_);
}

void ChannelsExtension::pageCreated(WebKitWebPage* page) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), this);
    // Lets the view tell that the extension loaded (a sandbox that does not expose its
    // folder makes WebKit skip it without a word).
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(channels::kReadyName, channels::makeOrigin(appOrigin_)),
        nullptr, nullptr, nullptr);
}

void ChannelsExtension::windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                            WebKitFrame* frame) {
    if (!webkit_frame_is_main_frame(frame) || !appUrl_) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    const std::string address = documentAddress(context);
    if (!LinkPolicy::isAppOrigin(address, *appUrl_)) {
        g_object_unref(context);
        return;
    }

    jsc_context_clear_exception(context);
    JSCValue* bootstrap = jsc_context_evaluate(context, kBootstrap, -1);
    JSCValue* postFunction = jsc_value_new_function(
        context, "post", G_CALLBACK(postTrampoline), new Document(page, frame, address),
        &destroyDocument, JSC_TYPE_VALUE, 3, G_TYPE_STRING, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    GPtrArray* names = g_ptr_array_new();
    for (const auto& name : channels_) g_ptr_array_add(names, const_cast<char*>(name.c_str()));
    g_ptr_array_add(names, nullptr);
    JSCValue* nameArray =
        jsc_value_new_array_from_strv(context, reinterpret_cast<const char* const*>(names->pdata));
    g_ptr_array_free(names, TRUE);

    if (bootstrap != nullptr && jsc_value_is_function(bootstrap)) {
        g_object_unref(jsc_value_function_call(bootstrap, JSC_TYPE_VALUE, postFunction,
                                               JSC_TYPE_VALUE, nameArray, G_TYPE_NONE));
    }
    if (JSCException* exception = jsc_context_get_exception(context)) {
        g_warning("halcyra-webext: the page channels could not be defined for %s: %s",
                  address.c_str(), jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
    }
    g_object_unref(nameArray);
    g_object_unref(postFunction);
    g_clear_object(&bootstrap);
    g_object_unref(context);
}

void ChannelsExtension::inputWorldCleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                          WebKitFrame* frame) {
    const bool mainFrame = webkit_frame_is_main_frame(frame) != FALSE;
    // A new document in the main frame: input that went to the frames of the one before
    // says nothing about this one.
    if (mainFrame) g_object_set_data(G_OBJECT(page), kLastInputKey, nullptr);
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    jsc_context_clear_exception(context);
    JSCValue* watch = jsc_context_evaluate(context, kInputWatch, -1);
    JSCValue* note = jsc_value_new_function(context, "noteInput", G_CALLBACK(noteInput),
                                            new InputSource(page, mainFrame), &destroyInputSource,
                                            G_TYPE_NONE, 0);
    if (watch != nullptr && jsc_value_is_function(watch)) {
        g_object_unref(jsc_value_function_call(watch, JSC_TYPE_VALUE, note, G_TYPE_NONE));
    }
    if (JSCException* exception = jsc_context_get_exception(context)) {
        g_warning("halcyra-webext: the input watch could not be set up: %s",
                  jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
    }
    g_object_unref(note);
    g_clear_object(&watch);
    g_object_unref(context);
}

bool ChannelsExtension::messageFromContext(WebKitUserMessage* message) {
    auto origin =
        channels::parseOrigin(channels::kSetOriginName, webkit_user_message_get_name(message),
                              webkit_user_message_get_parameters(message));
    if (!origin) return false;
    // Documents already shown keep what they have; the view re-judges every post.
    setAppOrigin(*origin);
    return true;
}

bool ChannelsExtension::messageFromView(WebKitWebPage* page, WebKitUserMessage* message) {
    if (std::string_view(webkit_user_message_get_name(message)) != channels::kLocateInputName) {
        return false;
    }
    webkit_user_message_send_reply(
        message, webkit_user_message_new(channels::kInputPlaceName,
                                         channels::makeInputPlace(lastInput(page))));
    return true;
}

void ChannelsExtension::onPageCreated(WebKitWebProcessExtension*, WebKitWebPage* page,
                                      gpointer self) noexcept {
    guarded("announcing the page channels",
            [&] { static_cast<ChannelsExtension*>(self)->pageCreated(page); });
}

void ChannelsExtension::onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                              WebKitFrame* frame, gpointer self) noexcept {
    guarded("defining the page channels", [&] {
        static_cast<ChannelsExtension*>(self)->windowObjectCleared(world, page, frame);
    });
}

void ChannelsExtension::onInputWorldCleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                            WebKitFrame* frame, gpointer self) noexcept {
    guarded("watching the person's input",
            [&] { static_cast<ChannelsExtension*>(self)->inputWorldCleared(world, page, frame); });
}

gboolean ChannelsExtension::onPageMessage(WebKitWebPage* page, WebKitUserMessage* message,
                                          gpointer self) noexcept {
    bool handled = false;
    guarded("answering the shell", [&] {
        handled = static_cast<ChannelsExtension*>(self)->messageFromView(page, message);
    });
    return handled ? TRUE : FALSE;
}

gboolean ChannelsExtension::onContextMessage(WebKitWebProcessExtension*, WebKitUserMessage* message,
                                             gpointer self) noexcept {
    bool handled = false;
    guarded("reading a message from the shell",
            [&] { handled = static_cast<ChannelsExtension*>(self)->messageFromContext(message); });
    return handled ? TRUE : FALSE;
}

}  // namespace halcyra
