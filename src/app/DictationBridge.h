#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/PageChannels.h"
#include "core/base/Url.h"
#include "core/dictation/DictationAuthorization.h"
#include "core/dictation/DictationEngine.h"
#include "core/dictation/DictationEngineSource.h"
#include "core/dictation/DictationStateMachine.h"
#include "core/dictation/Locale.h"
#include "core/platform/Bundle.h"
#include "core/supervision/LogFile.h"

namespace halcyra {

// The page's dictation endpoint: answers the "halcyraSpeech" channel, runs the session
// state machine, performs its effects (events into the page, starting, finishing or
// aborting capture), owns the one running engine and writes dictation.log. One per
// page host, for as long as the host lives; the host tells it when its page goes.
//
// Thread affinity: the main thread. A session's steps run in a main-thread task that
// re-checks, after every wait, that it is still the current session's: each begin
// has a token of its own, so a task of an earlier begin never passes for a later
// one with the same session name. The engines do their work elsewhere.
class DictationBridge {
public:
    static constexpr char kChannel[] = "halcyraSpeech";
    // The message of the alert shown, and the start of the failure the page gets, when
    // the sound settings the page asked for cannot be opened.
    static constexpr std::string_view settingsFailureMessage =
        "Halcyra could not open the sound settings";

    struct Services {
        // dictation.log goes here.
        std::filesystem::path logsFolder;
        // Where engines and their languages come from; null: no on-device engine.
        std::shared_ptr<DictationEngineSource> engines;
        // The permission states and requests; null: the system's.
        DictationAuthorization* authorization = nullptr;
        // Whether this build may ask for a permission; null: the main bundle.
        const Bundle* bundle = nullptr;
        // The system's preferred languages and current locale; empty: the process's.
        std::function<std::vector<std::string>()> preferredLanguages;
        std::function<Locale()> currentLocale;
        // Opens the desktop's settings for a permission; empty: its settings program,
        // one at a time. Without one, or when it cannot start, an alert says so and
        // the page's request fails.
        std::function<void(PrivacyPane pane)> openSettings;
        // That settings program, with its arguments; empty: settingsCommand(pane).
        std::function<std::optional<std::vector<std::string>>(PrivacyPane pane)> settingsCommand;
        // Seconds since boot, monotonic; empty: the steady clock.
        std::function<double()> uptime;
    };

    // Serves the channel on `view` through `channels` (both must outlive the bridge).
    DictationBridge(PageChannels* channels, WebKitWebView* view, Url appURL, Services services);
    ~DictationBridge();
    DictationBridge(const DictationBridge&) = delete;
    DictationBridge& operator=(const DictationBridge&) = delete;

    // The page host renews the application address on every view update.
    void setAppURL(Url appURL) { appURL_ = std::move(appURL); }
    // The page went away: navigation, the web process's end, the view's window closing.
    void pageGone();

    DictationPhase phase() const { return machine_.phase(); }
    const std::optional<std::string>& session() const { return machine_.session(); }
    bool hasEngine() const { return engine_ != nullptr; }

private:
    void receive(const PageMessage& message, PageChannels::Reply reply);
    asio::awaitable<void> answerStatus(std::weak_ptr<bool> alive, std::optional<std::string> locale,
                                       bool includeLocales, PageChannels::Reply reply);
    void handle(const DictationStateMachine::Input& input);
    void send(const DictationEvent& event);
    // Which begin a session task serves, and for which session.
    struct Begin {
        std::uint64_t token = 0;
        std::string session;
    };

    asio::awaitable<void> run(std::weak_ptr<bool> alive, Begin begin, DictationRequest request);
    asio::awaitable<void> authorize(std::weak_ptr<bool> alive, Begin begin,
                                    bool needsSpeechRecognition);
    asio::awaitable<void> listen(std::weak_ptr<bool> alive, Begin begin,
                                 DictationEngine::Updates updates);
    // Ends the listening at the limit even when no update arrives to notice it.
    asio::awaitable<void> enforceLimit(std::weak_ptr<bool> alive, Begin begin, double startedAt);
    asio::awaitable<void> finishEngine(std::weak_ptr<bool> alive, Begin begin,
                                       std::shared_ptr<DictationEngine> engine);
    // The bridge still exists, `begin` is the latest begin and the machine is still
    // in its session.
    bool isCurrent(const std::weak_ptr<bool>& alive, const Begin& begin) const;
    double uptime() const;
    void trace(const std::string& text);
    Locale currentLocale() const;
    std::vector<std::string> preferredLanguages() const;
    DictationAuthorization& authorization() const;

    static gboolean onWindowClose(GtkWindow* window, gpointer self) noexcept;

    PageChannels* channels_;
    WebKitWebView* view_;  // weak
    Url appURL_;
    Services services_;
    DictationStateMachine machine_;
    std::shared_ptr<DictationEngine> engine_;
    std::uint64_t begins_ = 0;  // the token of the latest begin
    std::shared_ptr<LogFile> trail_;
    GtkWindow* watchedWindow_ = nullptr;  // weak
    gulong closeHandler_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halcyra
