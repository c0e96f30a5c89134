#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using GtkWindow = struct _GtkWindow;

namespace halcyra {

// One alert's content. Built by Alerts::alert; shown by Alerts::present.
struct Alert {
    // Shown prominently.
    std::string messageText;
    // Shown under the message; left out when empty.
    std::string informativeText;
    // One button per title, in this order: the first is the default (Return) and
    // sits rightmost, later ones follow to its left. None: a single "OK".
    std::vector<std::string> buttons;
};

// The shell's alerts: message dialogs titled `windowTitle`, shown either as a sheet
// on a window (modal and transient for it) or, without a window, application-modal
// and centred on the monitor. Nothing is kept between calls; every call builds a new
// dialog, destroyed once answered.
//
// Answers use fixed numbers: the first button answers 1000, the second 1001, and
// so on. Escape and closing the dialog answer as the button titled exactly
// "Cancel" when there is one, else with `closedResponse`, which is no button's.
//
// Thread affinity: main thread only. Every operation returns at once; the answer
// arrives later on the main thread, after the dialog is gone, exactly once (also
// when the dialog is destroyed unanswered, e.g. with its parent window: then as if
// closed). Exceptions thrown by a completion are caught and logged, never passed
// into GTK.
class Alerts {
public:
    Alerts() = delete;

    // Every alert's window title.
    static constexpr char windowTitle[] = "Halcyra";
    static constexpr int firstButtonResponse = 1000;
    static constexpr int closedResponse = 0;

    using Completion = std::function<void(int response)>;
    using ChoiceCompletion = std::function<void(std::optional<std::size_t> index)>;
    // An answer together with the state of the alert's suppression check box.
    struct SuppressibleAnswer {
        int response = closedResponse;
        bool suppressed = false;
    };
    using SuppressibleCompletion = std::function<void(SuppressibleAnswer)>;
    // The widget name of the suppression check box.
    static constexpr char suppressionBoxName[] = "alert-suppression";

    // An alert with that message text, informative text and buttons (in order).
    static Alert alert(std::string messageText, std::string informativeText,
                       std::vector<std::string> buttons);

    // What Escape or closing answers for `alert` (see the class comment).
    static int cancelResponse(const Alert& alert);

    // Shows `alert` as a sheet on `window`, or application-modal when `window` is
    // null, and completes with the answer.
    static void present(const Alert& alert, GtkWindow* window, Completion done);

    // The choice dialog: `title` as message text, "A build goes to one platform."
    // as informative text, a pop-up (accessible name "Platform") holding `options`
    // in order with the first selected, and the buttons "Upload" (default) and
    // "Cancel". Completes with the selected option's index when Upload is pressed
    // and an option is selected, else (Cancel, Escape, closing) with none.
    static void choose(const std::string& title, const std::vector<std::string>& options,
                       GtkWindow* window, ChoiceCompletion done);

    // `present` with a check box titled `suppressionTitle` under the texts (off at
    // first, e.g. "Do not ask again"); the answer carries its state at the end.
    static void presentWithSuppression(const Alert& alert, const std::string& suppressionTitle,
                                       GtkWindow* window, SuppressibleCompletion done);

    // The same operations as asio asynchronous operations, completing with
    // `void(int)`, `void(SuppressibleAnswer)` and `void(std::optional<std::size_t>)` on the
    // handler's associated executor, e.g.
    //   int answer = co_await Alerts::asyncPresent(alert, window, asio::use_awaitable);
    // Cancelling the awaiting operation does not close the dialog.
    template <typename CompletionToken>
    static auto asyncPresent(Alert alert, GtkWindow* window, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(int)>(
            [](auto handler, const Alert& content, GtkWindow* parent) {
                present(content, parent, completingOn<int>(std::move(handler)));
            },
            token, std::move(alert), window);
    }

    template <typename CompletionToken>
    static auto asyncPresentWithSuppression(Alert alert, std::string suppressionTitle,
                                            GtkWindow* window, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(SuppressibleAnswer)>(
            [](auto handler, const Alert& content, const std::string& title, GtkWindow* parent) {
                presentWithSuppression(content, title, parent,
                                       completingOn<SuppressibleAnswer>(std::move(handler)));
            },
            token, std::move(alert), std::move(suppressionTitle), window);
    }

    template <typename CompletionToken>
    static auto asyncChoose(std::string title, std::vector<std::string> options, GtkWindow* window,
                            CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::optional<std::size_t>)>(
            [](auto handler, std::string text, std::vector<std::string> items, GtkWindow* parent) {
                choose(std::move(text), std::move(items), parent,
                       completingOn<std::optional<std::size_t>>(std::move(handler)));
            },
            token, std::move(title), std::move(options), window);
    }

    // Wraps an asio completion handler as a plain callback that hands its value to
    // the handler through the handler's associated executor, keeping that executor
    // counted as busy until then. Shared with OpenPanels.
    template <typename Value, typename Handler>
    static std::function<void(Value)> completingOn(Handler handler) {
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        // std::function needs a copyable target; the handler is move-only.
        auto state = std::make_shared<std::pair<Handler, decltype(home)>>(std::move(handler),
                                                                          std::move(home));
        return [state](Value value) {
            asio::dispatch(state->second, [state, value = std::move(value)]() mutable {
                std::move(state->first)(std::move(value));
            });
        };
    }
};

}  // namespace halcyra
