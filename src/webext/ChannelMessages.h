#pragma once

// The messages between the shell and its web process extension that carry the page
// channels, each defined once here: a name of the form "Domain.Verb", a typed payload,
// a builder and one parser that rejects malformed input. Both sides include this
// header, so it uses nothing but the C++ standard library and GLib.
//
//   initialisation data  shell → each new web process   (sas)    app origin, channel names
//   Channel.post         page (extension) → web view     (stbss)  channel, frame id,
//                                                                 main frame?, document URI,
//                                                                 body JSON
//   Channel.reply        web view → extension, the reply (bs)     ok, value JSON or error sentence
//   Channel.ready        extension → web view            (s)      the app origin it serves
//   Channel.setOrigin    shell → every web process       (s)      a new app origin
//   Input.locate         web view → page (extension)     ()       where did the person's last
//                                                                 input go?
//   Input.place          extension → web view, the reply (s)      "none", "mainFrame", "subframe"
//
// Thread affinity: none (pure functions over values).

#include <glib.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halcyra::channels {

// The page's channels: "window.webkit.messageHandlers.NAME.postMessage(body)".
inline constexpr std::array<std::string_view, 3> kChannelNames{"chooseFolder", "halcyraMenu",
                                                               "halcyraSpeech"};

inline bool isChannelName(std::string_view name) {
    for (auto known : kChannelNames) {
        if (known == name) return true;
    }
    return false;
}

inline constexpr char kPostName[] = "Channel.post";
inline constexpr char kReplyName[] = "Channel.reply";
inline constexpr char kReadyName[] = "Channel.ready";
inline constexpr char kSetOriginName[] = "Channel.setOrigin";
inline constexpr char kLocateInputName[] = "Input.locate";
inline constexpr char kInputPlaceName[] = "Input.place";

// The origin ("scheme://host:port") of an absolute address, in the form both sides
// compare: scheme and host in lower case, the port always written (a scheme's default
// port filled in, so "http://a/" and "http://a:80/" agree), IPv6 hosts in brackets.
// Empty for an address without a host (about:, data:, blob:, file:) or one that does
// not parse: such a page has an opaque origin and never equals the app origin.
inline std::string originOf(std::string_view uri) {
    const std::string text(uri);
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
    if (parsed == nullptr) return {};
    std::string origin;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    if (scheme != nullptr && host != nullptr && *host != '\0') {
        gchar* lowerScheme = g_ascii_strdown(scheme, -1);
        gchar* lowerHost = g_ascii_strdown(host, -1);
        const bool ipv6 = std::string_view(lowerHost).find(':') != std::string_view::npos;
        origin =
            std::string(lowerScheme) + "://" + (ipv6 ? "[" : "") + lowerHost + (ipv6 ? "]" : "");
        if (const int port = g_uri_get_port(parsed); port >= 0)
            origin += ":" + std::to_string(port);
        g_free(lowerHost);
        g_free(lowerScheme);
    }
    g_uri_unref(parsed);
    return origin;
}

// --- initialisation data ----------------------------------------------------------

struct InitData {
    std::string appOrigin;  // as originOf gives it; empty: no app page yet
    std::vector<std::string> channels;
};

inline GVariant* makeInitData(const InitData& data) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& name : data.channels) g_variant_builder_add(&names, "s", name.c_str());
    return g_variant_new("(sas)", data.appOrigin.c_str(), &names);
}

// None unless the value is "(sas)" naming only non-empty channels.
inline std::optional<InitData> parseInitData(GVariant* value) {
    if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE("(sas)"))) return {};
    InitData data;
    const gchar* origin = nullptr;
    GVariantIter* names = nullptr;
    g_variant_get(value, "(&sas)", &origin, &names);
    data.appOrigin = origin;
    const gchar* name = nullptr;
    bool valid = true;
    while (g_variant_iter_next(names, "&s", &name)) {
        if (*name == '\0') valid = false;
        data.channels.emplace_back(name);
    }
    g_variant_iter_free(names);
    if (!valid) return {};
    return data;
}

// --- Channel.post -----------------------------------------------------------------

struct Post {
    std::string channel;
    std::uint64_t frameId = 0;
    bool isMainFrame = false;
    // The address of the document that posted, as it was committed: not the frame's
    // current address, which WebKit moves to a navigation as soon as one starts (and
    // leaves there when the shell refuses it). Empty when the document has none.
    std::string frameUri;
    std::string bodyJson;  // JSON text of the body ("null" for undefined)
};

inline GVariant* makePost(const Post& post) {
    return g_variant_new("(stbss)", post.channel.c_str(), static_cast<guint64>(post.frameId),
                         post.isMainFrame ? TRUE : FALSE, post.frameUri.c_str(),
                         post.bodyJson.c_str());
}

// None unless the name is Channel.post and the value "(stbss)" with a channel name and
// a body. The body is JSON text the receiver still parses; whether the channel exists
// and the sender may post are the receiver's decisions, not malformation.
inline std::optional<Post> parsePost(std::string_view name, GVariant* value) {
    if (name != kPostName || value == nullptr ||
        !g_variant_is_of_type(value, G_VARIANT_TYPE("(stbss)"))) {
        return {};
    }
    const gchar* channel = nullptr;
    guint64 frameId = 0;
    gboolean isMainFrame = FALSE;
    const gchar* frameUri = nullptr;
    const gchar* body = nullptr;
    g_variant_get(value, "(&stb&s&s)", &channel, &frameId, &isMainFrame, &frameUri, &body);
    if (*channel == '\0' || *body == '\0') return {};
    return Post{channel, frameId, isMainFrame != FALSE, frameUri, body};
}

// --- Channel.reply ----------------------------------------------------------------

struct Reply {
    bool ok = false;
    std::string text;  // ok: the value as JSON text; otherwise the error sentence
};

inline GVariant* makeReply(const Reply& reply) {
    return g_variant_new("(bs)", reply.ok ? TRUE : FALSE, reply.text.c_str());
}

// None unless the name is Channel.reply and the value "(bs)" with non-empty text (a
// value is at least "null"; a refusal always says why).
inline std::optional<Reply> parseReply(std::string_view name, GVariant* value) {
    if (name != kReplyName || value == nullptr ||
        !g_variant_is_of_type(value, G_VARIANT_TYPE("(bs)"))) {
        return {};
    }
    gboolean ok = FALSE;
    const gchar* text = nullptr;
    g_variant_get(value, "(b&s)", &ok, &text);
    if (*text == '\0') return {};
    return Reply{ok != FALSE, text};
}

// --- Channel.ready and Channel.setOrigin ------------------------------------------

inline GVariant* makeOrigin(const std::string& origin) {
    return g_variant_new("(s)", origin.c_str());
}

// The origin carried by Channel.ready or Channel.setOrigin (named by `expectedName`);
// none for any other name or shape.
inline std::optional<std::string> parseOrigin(std::string_view expectedName, std::string_view name,
                                              GVariant* value) {
    if (name != expectedName || value == nullptr ||
        !g_variant_is_of_type(value, G_VARIANT_TYPE("(s)"))) {
        return {};
    }
    const gchar* origin = nullptr;
    g_variant_get(value, "(&s)", &origin);
    return std::string(origin);
}

// --- Input.locate and Input.place --------------------------------------------------

// Where the person's last input in a page went (the events HTML counts as activation:
// a key or button pressed, a touch ended): to no frame yet, to the main frame, or to
// a frame inside it. Page scripts cannot produce or hide such input.
enum class InputPlace { none, mainFrame, subframe };

inline GVariant* makeInputPlace(InputPlace place) {
    const char* text = place == InputPlace::mainFrame  ? "mainFrame"
                       : place == InputPlace::subframe ? "subframe"
                                                       : "none";
    return g_variant_new("(s)", text);
}

// None unless the name is Input.place and the value "(s)" naming one of the places.
inline std::optional<InputPlace> parseInputPlace(std::string_view name, GVariant* value) {
    if (name != kInputPlaceName || value == nullptr ||
        !g_variant_is_of_type(value, G_VARIANT_TYPE("(s)"))) {
        return {};
    }
    const gchar* text = nullptr;
    g_variant_get(value, "(&s)", &text);
    const std::string_view place(text);
    if (place == "none") return InputPlace::none;
    if (place == "mainFrame") return InputPlace::mainFrame;
    if (place == "subframe") return InputPlace::subframe;
    return {};
}

}  // namespace halcyra::channels
