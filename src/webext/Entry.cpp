// The entry point WebKit looks up in every web process extension it loads. It reads
// the shell's initialisation data and hands the process over to ChannelsExtension.
#include <webkit/webkit-web-process-extension.h>

#include <exception>
#include <utility>

#include "webext/ChannelMessages.h"
#include "webext/ChannelsExtension.h"

namespace {

void destroyChannels(gpointer channels) noexcept {
    delete static_cast<halcyra::ChannelsExtension*>(channels);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, const GVariant* userData) noexcept {
    try {
        // GLib's reading functions take a non-const GVariant; none of them changes it.
        auto init = halcyra::channels::parseInitData(const_cast<GVariant*>(userData));
        if (!init) {
            // Without the shell's data there is no app origin to trust: define nothing,
            // and send no "ready", so the shell can tell.
            g_warning("halcyra-webext: unreadable initialisation data; page channels are off");
            return;
        }
        auto* channels = new halcyra::ChannelsExtension(extension, std::move(*init));
        // The process's extension object outlives every page, so it owns the channels.
        g_object_set_data_full(G_OBJECT(extension), "halcyra-channels", channels, &destroyChannels);
        channels->start();
    } catch (const std::exception& e) {
        g_warning("halcyra-webext: starting the page channels failed: %s", e.what());
    } catch (...) {
        g_warning("halcyra-webext: starting the page channels failed");
    }
}
