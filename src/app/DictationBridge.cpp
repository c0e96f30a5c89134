/*
 * Connects the page's dictation requests to a state machine and carries out what that machine
 * decides. A page message passes receive, becomes an Input for handle, and the effects the machine
 * returns are performed there: events sent into the page, and coroutines started to run, finish or
 * cancel an engine. Those coroutines report back by calling handle again, so every change of
 * session state goes through that one method. They share the bridge's fields on the main thread
 * and call isCurrent after a wait before touching them, because the session or the bridge may have
 * ended meanwhile.
 */
#include "app/DictationBridge.h"

#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "app/Alerts.h"
#include "app/GtkCallbacks.h"
#include "app/MainThreadTask.h"
#include "core/dictation/DictationBridgePolicy.h"
#include "core/dictation/DictationCommand.h"
#include "core/dictation/DictationEngines.h"
#include "core/dictation/DictationJSON.h"
#include "core/dictation/DictationLocale.h"
#include "core/dictation/DictationPermissions.h"
#include "core/dictation/DictationStatus.h"
#include "core/dictation/EngineTask.h"
#include "core/dictation/ListeningLimit.h"
#include "core/dictation/PrivacyPane.h"
#include "core/shell/LinkPolicy.h"
#include "core/supervision/Spawn.h"

namespace halcyra {
namespace {

using Input = DictationStateMachine::Input;
using Effect = DictationStateMachine::Effect;

// Bounds the loop in authorize: a permission whose state stays undecided after it was asked for
// would otherwise be asked for again without end.
constexpr int kMostRequests = 3;

// Counts runs of characters between spaces, so " one  two " gives 2 and an empty text gives 0.
// Only the space separates: "one\ntwo" counts as 1, which is good enough for a log line.
std::size_t wordCount(const std::string& text) {
    std::size_t words = 0;
    bool inWord = false;
    for (const char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words;
}

// What dictation.log says of an input; none for the ones it leaves out. Transcripts
// are never written, only their word counts.
std::optional<std::string> describe(const Input& input) {
    // The visit picks the branch at compile time by the type the input holds. An input type
    // without a branch ends in the last else and leaves no line; a new type that should be logged
    // needs its own branch here.
    return std::visit(
        [](const auto& value) -> std::optional<std::string> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Input::Start>) {
                // A request without a locale reads "start requested (locale system)".
                return "start requested (locale " + value.request.locale.value_or("system") + ")";
            } else if constexpr (std::is_same_v<T, Input::Preparing>) {
                // Progress reports without a text are left out of the log.
                if (!value.detail) return std::nullopt;
                return "preparing: " + *value.detail;
            } else if constexpr (std::is_same_v<T, Input::Stop>) {
                return std::string("stop requested by the page");
            } else if constexpr (std::is_same_v<T, Input::Cancel>) {
                return std::string("cancel requested by the page");
            } else if constexpr (std::is_same_v<T, Input::Finished>) {
                return "finished with " + std::to_string(wordCount(value.text)) + " word(s)";
            } else if constexpr (std::is_same_v<T, Input::Failed>) {
                return "failed: " + std::string(rawValue(value.failure.code)) + ": " +
                       value.failure.message;
            } else if constexpr (std::is_same_v<T, Input::Listening>) {
                return std::string("listening");
            } else if constexpr (std::is_same_v<T, Input::TimeLimit>) {
                return std::string("stopped by the listening limit");
            } else if constexpr (std::is_same_v<T, Input::PageGone>) {
                return std::string("page went away (reload, navigation or window closed)");
            } else {
                // The partial transcripts and levels that listen passes on end here, which keeps
                // spoken text out of the log and the log short.
                return std::nullopt;
            }
        },
        input.value);
}

// Nobody waits for a cancel; the engine lives until it is done.
asio::awaitable<void> cancelEngine(std::shared_ptr<DictationEngine> engine) {
    // The parameter is a shared_ptr held by the coroutine itself, so the engine outlasts the
    // bridge that let go of it.
    auto cancelling = engine->cancel();
    co_await std::move(cancelling);
}

// The settings program opened last, while it runs. A page that asks again (or a
// hundred times in a row) while it is open gets no second one. Main thread only.
GPid openSettingsProgram_ = 0;

void settingsProgramEnded(GPid pid, gint /*status*/, gpointer /*data*/) noexcept {
    // Runs from the main loop once the child has exited. Clearing the variable is what lets
    // openSettingsProgram start a program again.
    g_spawn_close_pid(pid);
    if (openSettingsProgram_ == pid) openSettingsProgram_ = 0;
}

// Opens the desktop's sound settings, when it has a program for them. The program is
// the person's to close; the shell only reaps it, which is how it knows it is gone.
// Answers the sentence telling why the settings could not be opened, or none (also
// when they are open already).
std::optional<std::string> openSettingsProgram(
    const std::optional<std::vector<std::string>>& command) {
    // Checked before the command, so a repeated request counts as done even when this call brought
    // no command.
    if (openSettingsProgram_ != 0) return std::nullopt;
    if (!command || command->empty()) {
        return std::string(
            "This computer has none of the sound settings programs Halcyra knows "
            "(gnome-control-center, systemsettings, cinnamon-settings, mate-volume-control, "
            "budgie-control-center, pavucontrol). You can open your desktop's sound settings "
            "yourself.");
    }
    // GLib wants a null-terminated array of mutable pointers. The pointers borrow the strings in
    // command, which outlive the call, so nothing here is freed.
    std::vector<gchar*> argv;
    for (const auto& part : *command) argv.push_back(const_cast<gchar*>(part.c_str()));
    argv.push_back(nullptr);
    GError* error = nullptr;
    GPid pid = 0;
    // G_SPAWN_SEARCH_PATH lets the command name a program without its folder.
    // G_SPAWN_DO_NOT_REAP_CHILD is what makes the child watch below possible; with it the exit
    // must be collected by that watch, or the ended program would stay behind as a zombie.
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid, &error)) {
        g_warning("Dictation: could not open the sound settings: %s", error->message);
        g_error_free(error);
        return "The sound settings program " + command->front() +
               " could not be started. You can open your desktop's sound settings yourself.";
    }
    // Set only after a successful start, so a failed attempt does not block the next one.
    openSettingsProgram_ = pid;
    g_child_watch_add(pid, settingsProgramEnded, nullptr);
    return std::nullopt;
}

}  // namespace

// The log path is read from services_, the member, since the parameter has been moved from by
// then. This relies on services_ being declared before trail_ in the class, because members are
// initialised in that order.
DictationBridge::DictationBridge(PageChannels* channels, WebKitWebView* view, Url appURL,
                                 Services services)
    : channels_(channels),
      view_(view),
      appURL_(std::move(appURL)),
      services_(std::move(services)),
      trail_(std::make_shared<LogFile>(services_.logsFolder / "dictation.log")) {
    // GObject sets view_ to null when the view is finalised, which is why later uses test it
    // first. The destructor has to withdraw this registration, or GObject would write into a freed
    // bridge.
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    if (channels_ != nullptr) {
        channels_->serve(
            view_, kChannel, std::string(DictationBridgePolicy::refusal),
            [this, alive = std::weak_ptr<bool>(alive_)](const PageMessage& message,
                                                        PageChannels::Reply reply) {
                // The handler stays with the channels, which outlive the bridge. The weak pointer
                // tells it that the bridge is gone before it uses this, and the page still gets an
                // answer.
                if (alive.expired()) {
                    reply(ChannelResult::failure(std::string(DictationBridgePolicy::refusal)));
                    return;
                }
                receive(message, std::move(reply));
            },
            std::string(DictationCommand::unknownRequest));
    }
}

DictationBridge::~DictationBridge() {
    // Comes first: from here on every task and handler holding a weak copy finds it expired and
    // stops at its next check.
    alive_.reset();
    // The cancel runs in a task of its own, as a destructor cannot wait for it; the task takes
    // over the bridge's reference to the engine.
    if (engine_) {
        auto engine = std::move(engine_);
        spawnOnMainThread(cancelEngine(std::move(engine)), "cancelling dictation");
    }
    // Null when no window was ever found or when it has been finalised; in both cases there is no
    // handler left to disconnect.
    if (watchedWindow_ != nullptr) {
        g_signal_handler_disconnect(watchedWindow_, closeHandler_);
        g_object_remove_weak_pointer(G_OBJECT(watchedWindow_),
                                     reinterpret_cast<gpointer*>(&watchedWindow_));
    }
    if (view_ != nullptr) {
        g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
}

// --- the channel --------------------------------------------------------------------

void DictationBridge::receive(const PageMessage& message, PageChannels::Reply reply) {
    // The sender is judged before the body is parsed, so a page from elsewhere, or a subframe,
    // gets the same refusal whatever it sent.
    if (!DictationBridgePolicy::accepts(message.origin, message.isMainFrame, appURL_)) {
        return reply(ChannelResult::failure(std::string(DictationBridgePolicy::refusal)));
    }
    const auto command = DictationCommand::fromBody(message.body);
    if (!command) {
        return reply(ChannelResult::failure(std::string(DictationCommand::unknownRequest)));
    }
    // The window whose closing ends a session: the view's, once it has one.
    if (watchedWindow_ == nullptr && view_ != nullptr) {
        GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view_));
        if (root != nullptr && GTK_IS_WINDOW(root)) {
            watchedWindow_ = GTK_WINDOW(root);
            g_object_add_weak_pointer(G_OBJECT(watchedWindow_),
                                      reinterpret_cast<gpointer*>(&watchedWindow_));
            closeHandler_ = g_signal_connect(watchedWindow_, "close-request",
                                             G_CALLBACK(&DictationBridge::onWindowClose), this);
        }
    }
    // Each branch either falls through to the acknowledgement at the end or answers in its own way
    // and returns. The acknowledgement only says that the request was taken; how a session goes
    // reaches the page as events.
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, DictationCommand::Status>) {
                auto answering =
                    answerStatus(alive_, value.locale, value.includeLocales, std::move(reply));
                // The reply has moved into the task, which answers after its waits. The return
                // keeps the acknowledgement below from using it a second time.
                spawnOnMainThread(std::move(answering), "answering a dictation status");
                return;
            } else if constexpr (std::is_same_v<T, DictationCommand::Start>) {
                // The machine's immediate effects are carried out inside this call, ahead of the
                // acknowledgement; the engine work runs in a spawned task.
                handle(Input::start(value.request));
            } else if constexpr (std::is_same_v<T, DictationCommand::Stop>) {
                handle(Input::stop(value.session));
            } else if constexpr (std::is_same_v<T, DictationCommand::Cancel>) {
                handle(Input::cancel(value.session));
            } else if constexpr (std::is_same_v<T, DictationCommand::OpenSettings>) {
                // A supplied openSettings returns nothing, so its request is always acknowledged.
                // Only the built-in way can report a failure.
                if (services_.openSettings) {
                    services_.openSettings(value.pane);
                } else if (auto failure = openSettingsProgram(
                               services_.settingsCommand ? services_.settingsCommand(value.pane)
                                                         : settingsCommand(value.pane))) {
                    // The person asked for the settings in the page: the page learns it
                    // failed, and the person reads why and what to open by hand.
                    Alerts::present(
                        Alerts::alert(std::string(settingsFailureMessage), *failure, {}),
                        watchedWindow_, [](int) {});
                    return reply(ChannelResult::failure(std::string(settingsFailureMessage) + ". " +
                                                        *failure));
                }
            }
            reply(ChannelResult::success(DictationCommand::acknowledgement()));
        },
        command->value);
}

// Works out what dictation could do now without touching the machine or engine_, so it may run
// beside a session. It plans an engine for the requested locale, then reads the permissions, then
// lists languages if asked to. It is static in spirit: its waits are guarded by alive alone, since
// a status belongs to no begin.
asio::awaitable<void> DictationBridge::answerStatus(std::weak_ptr<bool> alive,
                                                    std::optional<std::string> requested,
                                                    bool includeLocales,
                                                    PageChannels::Reply reply) {
    if (alive.expired()) co_return;
    const Locale current = currentLocale();
    const Locale resolved = DictationLocale::resolve(
        requested ? std::optional<std::string_view>(*requested) : std::nullopt,
        preferredLanguages(), current);
    // Stays empty when there is no engine source or when the source has no engine for the locale.
    // Both count as an unsupported locale below.
    std::optional<DictationEnginePlan> plan;
    if (services_.engines) {
        auto planning = DictationEngines::plan(services_.engines, resolved);
        plan = co_await std::move(planning);
        if (alive.expired()) co_return;
    }
    const PrivacyState microphone = authorization().microphone();
    const PrivacyState speech = authorization().speechRecognition();
    // The plan may settle on another locale than the resolved one; the status then names the
    // locale that would really be used.
    const Locale effective = plan ? plan->locale : resolved;
    std::optional<DictationFailure> reason;
    if (!plan) {
        reason = DictationFailure::localeUnsupported(DictationLocale::name(resolved, current));
    } else {
        // Speech recognition permission matters only for the speechRecognizer kind. A step that is
        // ready, or that can still be requested, leaves reason empty, because starting a session
        // would do the asking.
        const auto step = DictationPermissions::nextStep(
            microphone, speech, plan->kind == DictationEngineKind::speechRecognizer);
        if (const auto* blocked = std::get_if<PermissionStep::Blocked>(&step.value)) {
            reason = blocked->failure;
        }
    }
    // Absent and empty mean different things: no value when the page did not ask for languages, an
    // empty list when it asked and there is no engine source.
    std::optional<std::vector<DictationStatus::Language>> languages;
    if (includeLocales && services_.engines) {
        auto listing = DictationEngines::languages(services_.engines, current);
        languages = co_await std::move(listing);
        if (alive.expired()) co_return;
    } else if (includeLocales) {
        languages.emplace();
    }
    // The first value only says whether an engine was found. With a plan and a blocked microphone
    // it is true, and the obstacle shows in reason.
    const DictationStatus status(plan.has_value(), plan ? std::optional(plan->kind) : std::nullopt,
                                 DictationLocale::tag(effective),
                                 DictationLocale::name(effective, current), microphone, speech,
                                 reason, std::move(languages));
    reply(ChannelResult::success(DictationJSON::object(status)));
}

// --- the machine and its effects ------------------------------------------------------

void DictationBridge::handle(const Input& input) {
    // Logged before the machine moves, so the line carries the session the input met. A start with
    // no session running is therefore written under "-", and a finish still under the session it
    // ends.
    if (auto text = describe(input)) trace(*text);
    const std::vector<Effect> effects = machine_.handle(input);
    for (const auto& effect : effects) {
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, Effect::Send>) {
                    send(value.event);
                } else if constexpr (std::is_same_v<T, Effect::Begin>) {
                    // Raising begins_ makes every earlier task stale at once: if it was 4, the new
                    // task carries 5 and a task still holding 4 fails isCurrent.
                    auto session =
                        run(alive_, Begin{++begins_, value.request.session}, value.request);
                    spawnOnMainThread(std::move(session), "running a dictation session");
                } else if constexpr (std::is_same_v<T, Effect::AbortCapture>) {
                    // The old session's task stops at its next check: its session is
                    // no longer the machine's.
                    if (auto engine = std::move(engine_)) {
                        // The field is empty before the cancel has even started, so a following
                        // begin can put its own engine there.
                        engine_ = nullptr;
                        spawnOnMainThread(cancelEngine(std::move(engine)), "cancelling dictation");
                    }
                } else if constexpr (std::is_same_v<T, Effect::FinishCapture>) {
                    const auto& session = machine_.session();
                    // Leaves only this effect; the loop goes on with the next one.
                    if (!session) return;
                    if (engine_) {
                        // Carries the token of the running begin rather than a new one. The engine
                        // is shared, not moved out, so hasEngine stays true and an abort can still
                        // cancel it while it finishes.
                        auto finishing = finishEngine(alive_, Begin{begins_, *session}, engine_);
                        spawnOnMainThread(std::move(finishing), "finishing dictation");
                    } else {
                        // The stop came before run had made an engine, for example while a
                        // permission was awaited. Nothing was heard, so the session finishes with
                        // an empty text.
                        handle(Input::finished(""));
                    }
                }
            },
            effect.value);
    }
}

// Drops the event unless the view exists and now shows a page of the application's origin. The
// address is read at each send, since the view may have moved elsewhere since the session began.
void DictationBridge::send(const DictationEvent& event) {
    if (view_ == nullptr) return;
    const char* address = webkit_web_view_get_uri(view_);
    if (address == nullptr) return;
    const auto current = Url::parse(address);
    if (!current || !LinkPolicy::isAppOrigin(*current, appURL_)) return;
    const std::string json = event.json();
    // The event travels as an argument named json rather than as part of the script text, so
    // quotes or line breaks in a transcript need no escaping.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "json", g_variant_new_string(json.c_str()));
    const std::string script(DictationEvent::dispatchScript);
    // -1 stands for a null-terminated script. The null world runs it among the page's own scripts,
    // and without a callback its result or error is not looked at.
    webkit_web_view_call_async_javascript_function(view_, script.c_str(), -1,
                                                   g_variant_builder_end(&arguments), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

void DictationBridge::pageGone() {
    handle(Input::pageGone());
}

gboolean DictationBridge::onWindowClose(GtkWindow*, gpointer self) noexcept {
    guarded("ending dictation with its window", [&] {
        auto* bridge = static_cast<DictationBridge*>(self);
        if (bridge->view_ != nullptr) bridge->pageGone();
    });
    // FALSE lets the close go on; TRUE would keep the window open.
    return FALSE;
}

// --- a session ----------------------------------------------------------------------

bool DictationBridge::isCurrent(const std::weak_ptr<bool>& alive, const Begin& begin) const {
    // The order matters: alive is tested first because the other two read the bridge's own fields.
    // A machine without a session matches no begin. Had the same session name been begun twice,
    // with tokens 1 and 2, only the second would pass.
    return !alive.expired() && begins_ == begin.token && machine_.session() == begin.session;
}

// One session from start to end: choose an engine, get the permissions, prepare, start, listen.
// After each wait it leaves without a word if it is no longer current, and an error becomes a
// failed input only while it is, so an old session cannot fail a new one.
asio::awaitable<void> DictationBridge::run(std::weak_ptr<bool> alive, Begin begin,
                                           DictationRequest request) {
    if (alive.expired()) co_return;
    const Locale current = currentLocale();
    const Locale resolved = DictationLocale::resolve(
        request.locale ? std::optional<std::string_view>(*request.locale) : std::nullopt,
        preferredLanguages(), current);
    std::optional<DictationEnginePlan> plan;
    if (services_.engines) {
        auto planning = DictationEngines::plan(services_.engines, resolved);
        plan = co_await std::move(planning);
    }
    // Tested before the missing plan is reported, as the planning may have outlasted the session.
    if (!isCurrent(alive, begin)) co_return;
    if (!plan) {
        handle(Input::failed(
            DictationFailure::localeUnsupported(DictationLocale::name(resolved, current))));
        co_return;
    }

    try {
        auto authorizing =
            authorize(alive, begin, plan->kind == DictationEngineKind::speechRecognizer);
        co_await std::move(authorizing);
    } catch (...) {
        // An error that arrives after the session was replaced or cancelled is dropped.
        if (isCurrent(alive, begin))
            handle(Input::failed(DictationFailure::from(std::current_exception())));
        co_return;
    }
    if (!isCurrent(alive, begin)) co_return;

    // A plan exists only if services_.engines does, so the source can be dereferenced. The local
    // pointer keeps the engine alive through the waits below even after an abort has emptied
    // engine_.
    std::shared_ptr<DictationEngine> engine = DictationEngines::make(*services_.engines, *plan);
    engine_ = engine;
    try {
        // The engine may report progress at a moment when the session is already over, so the
        // callback makes the same check as the task.
        auto preparing = engine->prepare([this, alive, begin](std::optional<double> progress) {
            if (!isCurrent(alive, begin)) return;
            handle(Input::preparing("Installing the on-device speech model\u2026", progress));
        });
        co_await std::move(preparing);
    } catch (...) {
        if (isCurrent(alive, begin))
            handle(Input::failed(DictationFailure::from(std::current_exception())));
        co_return;
    }
    if (!isCurrent(alive, begin)) co_return;

    // An optional, because the stream is made inside the try block but used after it.
    std::optional<DictationEngine::Updates> updates;
    try {
        auto starting = engine->start();
        updates.emplace(co_await std::move(starting));
    } catch (...) {
        if (isCurrent(alive, begin))
            handle(Input::failed(DictationFailure::from(std::current_exception())));
        co_return;
    }
    if (!isCurrent(alive, begin)) co_return;
    // Must come before the limit task is spawned: enforceLimit ends at its first look unless the
    // phase is already listening.
    handle(Input::listening());
    spawnOnMainThread(enforceLimit(alive, begin, uptime()), "timing the dictation");
    auto listening = listen(alive, begin, std::move(*updates));
    co_await std::move(listening);
}

// Asks for one permission at a time and looks at the states afresh after each answer, until
// nothing is missing. It throws when a permission is blocked or cannot be asked for. A normal
// return means either ready or no longer current, so the caller has to check which.
asio::awaitable<void> DictationBridge::authorize(std::weak_ptr<bool> alive, Begin begin,
                                                 bool needsSpeechRecognition) {
    int requests = 0;
    while (true) {
        const PermissionStep step = DictationPermissions::nextStep(
            authorization().microphone(), authorization().speechRecognition(),
            needsSpeechRecognition);
        if (std::holds_alternative<PermissionStep::Ready>(step.value)) co_return;
        if (const auto* blocked = std::get_if<PermissionStep::Blocked>(&step.value)) {
            throw blocked->failure;
        }
        const PrivacyPane pane = std::get<PermissionStep::Request>(step.value).pane;
        std::string lowerTitle(title(pane));
        // Lowered for use in the middle of a sentence. Only ASCII letters change; other bytes of
        // the title stay as they are.
        for (char& c : lowerTitle) c = static_cast<char>(g_ascii_tolower(c));
        const Bundle& bundle = services_.bundle != nullptr ? *services_.bundle : mainBundle();
        // Checked before the page is told that a permission is awaited, so a build that cannot ask
        // fails at once instead of appearing to wait.
        if (!DictationAuthorization::canAsk(pane, bundle)) {
            throw DictationFailure::engineFailed(
                "this build of Halcyra can't ask for " + lowerTitle +
                " access (its Info.plist has no usage description).");
        }
        handle(Input::preparing("Waiting for " + std::string(title(pane)) + " permission\u2026",
                                std::nullopt));
        auto asking = authorization().request(pane);
        co_await std::move(asking);
        if (!isCurrent(alive, begin)) co_return;
        // After the first and second answer the loop goes round again; the third throws without
        // another look at the states.
        if (++requests >= kMostRequests) throw DictationFailure::microphoneDenied();
    }
}

// Turns the engine's updates into inputs until the stream ends or the session is over. An
// exhausted stream feeds nothing to the machine; an engine that ends by itself says so with an
// update of its own, handled in the last branch.
asio::awaitable<void> DictationBridge::listen(std::weak_ptr<bool> alive, Begin begin,
                                              DictationEngine::Updates updates) {
    const ListeningLimit limit(uptime());
    while (true) {
        auto waiting = updates.next(asio::use_awaitable);
        const std::optional<DictationUpdate> update = co_await std::move(waiting);
        if (!update || !isCurrent(alive, begin)) co_return;
        std::visit(
            [&](const auto& value) {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, DictationUpdate::Transcript>) {
                    handle(Input::partial(value.text));
                } else if constexpr (std::is_same_v<T, DictationUpdate::Level>) {
                    handle(Input::level(value.value));
                } else if constexpr (std::is_same_v<T, DictationUpdate::Note>) {
                    trace(value.text);
                } else {
                    trace("engine ended on its own: " + (value.failure
                                                             ? value.failure->message
                                                             : std::string("no reason given")));
                    if (value.failure) {
                        // An end with a failure fails the session; one without a reason is treated
                        // just like a stop from the page.
                        handle(Input::failed(*value.failure));
                    } else {
                        handle(Input::stop(begin.session));
                    }
                }
            },
            update->value);
        // The phase is read after the update was handled, since that may itself have ended the
        // listening.
        if (machine_.phase() == DictationPhase::listening && limit.isReached(uptime())) {
            handle(Input::timeLimit());
        }
    }
}

// Shares the limit with listen, which looks only when an update arrives. This one also covers a
// silent engine, and it leaves as soon as the phase is no longer listening.
asio::awaitable<void> DictationBridge::enforceLimit(std::weak_ptr<bool> alive, Begin begin,
                                                    double startedAt) {
    const ListeningLimit limit(startedAt);
    for (;;) {
        if (alive.expired() || !isCurrent(alive, begin) ||
            machine_.phase() != DictationPhase::listening) {
            co_return;
        }
        const double now = uptime();
        if (limit.isReached(now)) {
            handle(Input::timeLimit());
            co_return;
        }
        // Looks again at least every second rather than sleeping out the whole rest:
        // the clock is the uptime, which a timer does not follow.
        const double left = std::min(limit.maximum - (now - limit.startedAt), 1.0);
        co_await sleepFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(left)));
    }
}

// Waits for the final text. The bridge's engine is let go only while this begin is current,
// because engine_ may by then hold the engine of a later one.
asio::awaitable<void> DictationBridge::finishEngine(std::weak_ptr<bool> alive, Begin begin,
                                                    std::shared_ptr<DictationEngine> engine) {
    std::string text;
    try {
        auto finishing = engine->finish();
        text = co_await std::move(finishing);
    } catch (...) {
        if (isCurrent(alive, begin)) {
            // Emptied before the input is handled, so the effects that follow find no engine to
            // abort or finish.
            engine_ = nullptr;
            handle(Input::failed(DictationFailure::from(std::current_exception())));
        }
        co_return;
    }
    // The text of a session that was cancelled or replaced meanwhile is thrown away.
    if (!isCurrent(alive, begin)) co_return;
    engine_ = nullptr;
    handle(Input::finished(std::move(text)));
}

// --- small things ---------------------------------------------------------------------

double DictationBridge::uptime() const {
    // Only differences between two readings are used, so the point the clock counts from does not
    // matter.
    if (services_.uptime) return services_.uptime();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void DictationBridge::trace(const std::string& text) {
    // Each line begins with the session's name, or "-" when none is running.
    trail_->line(machine_.session().value_or("-") + " " + text);
}

Locale DictationBridge::currentLocale() const {
    return services_.currentLocale ? services_.currentLocale() : Locale::current();
}

std::vector<std::string> DictationBridge::preferredLanguages() const {
    return services_.preferredLanguages ? services_.preferredLanguages()
                                        : Locale::preferredLanguages();
}

DictationAuthorization& DictationBridge::authorization() const {
    // The supplied object is borrowed; whoever made the bridge has to keep it alive as long as the
    // bridge.
    return services_.authorization != nullptr ? *services_.authorization
                                              : DictationAuthorization::live();
}

}  // namespace halcyra
