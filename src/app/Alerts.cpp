#include "app/Alerts.h"

#include <gtk/gtk.h>

#include <cassert>
#include <exception>

#include "app/DialogPlacement.h"
#include "core/platform/MainThread.h"

namespace halcyra {
namespace {

constexpr const char* defaultButtonTitle = "OK";
constexpr const char* cancelTitle = "Cancel";

// Reads the caller's answer from the dialog and its GTK response while the dialog
// still exists; the returned delivery hands it over after the dialog is gone.
using Reader = std::function<std::function<void()>(GtkDialog*, int gtkResponse)>;

// One shown dialog's pending answer. The dialog owns it (object data), so it lives
// exactly as long as the dialog; `read` runs at most once.
struct Session {
    Reader read;
    bool finished = false;
};

void deleteSession(gpointer data) noexcept {
    delete static_cast<Session*>(data);
}

void finishOnce(GtkDialog* dialog, int gtkResponse, Session* session,
                bool alreadyDestroying) noexcept {
    if (session->finished) {
        return;
    }
    session->finished = true;
    try {
        auto deliver = session->read(dialog, gtkResponse);
        // The caller sees the answer only once the dialog is gone, so whatever it
        // shows next is not stacked on this one.
        if (!alreadyDestroying) {
            gtk_window_destroy(GTK_WINDOW(dialog));
        }
        deliver();
    } catch (const std::exception& error) {
        g_warning("an alert's completion threw: %s", error.what());
    } catch (...) {
        g_warning("an alert's completion threw an exception");
    }
}

void onResponse(GtkDialog* dialog, int gtkResponse, gpointer data) noexcept {
    finishOnce(dialog, gtkResponse, static_cast<Session*>(data), false);
}

// Destroyed before any response, e.g. together with its parent window: the caller
// still gets its one answer, as for closing.
void onDestroy(GtkWidget* dialog, gpointer data) noexcept {
    finishOnce(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT, static_cast<Session*>(data), true);
}

// A message dialog with the alert's texts and buttons, not yet shown. Buttons are
// added last to first because a dialog's action area lays them out left to right,
// and the first (default) button belongs on the right, as the desktop expects of
// an affirmative answer.
//
// Alerts are all of one kind, warning, as no caller asks for another; GTK 4 shows
// no icon for the kind, so it changes nothing on screen.
GtkMessageDialog* buildDialog(const Alert& alert, GtkWindow* window) {
    auto* dialog = GTK_MESSAGE_DIALOG(g_object_new(
        GTK_TYPE_MESSAGE_DIALOG, "message-type", GTK_MESSAGE_WARNING, "buttons", GTK_BUTTONS_NONE,
        "text", alert.messageText.c_str(), "secondary-text",
        alert.informativeText.empty() ? nullptr : alert.informativeText.c_str(), nullptr));
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Without a title the window manager names the dialog for itself ("Unnamed
    // Window"); the application's name says whose question it is.
    gtk_window_set_title(GTK_WINDOW(dialog), Alerts::windowTitle);
    if (window != nullptr) {
        gtk_window_set_transient_for(GTK_WINDOW(dialog), window);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    } else {
        dialogPlacement::centreWithoutParent(GTK_WINDOW(dialog));
    }

    const std::vector<std::string> titles =
        alert.buttons.empty() ? std::vector<std::string>{defaultButtonTitle} : alert.buttons;
    GtkWidget* first = nullptr;
    for (auto i = titles.size(); i-- > 0;) {
        // A plain label, not a mnemonic one: titles are shown exactly as given, so
        // an underscore in a title stays visible.
        GtkWidget* button = gtk_button_new_with_label(titles[i].c_str());
        gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button,
                                     Alerts::firstButtonResponse + static_cast<int>(i));
        first = button;
    }
    gtk_widget_add_css_class(first, "suggested-action");
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), Alerts::firstButtonResponse);
    return dialog;
}

void show(GtkMessageDialog* dialog, Reader read) {
    auto* session = new Session{std::move(read)};
    g_object_set_data_full(G_OBJECT(dialog), "halcyra-alert-session", session, deleteSession);
    g_signal_connect(dialog, "response", G_CALLBACK(onResponse), session);
    g_signal_connect(dialog, "destroy", G_CALLBACK(onDestroy), session);
    // Return must press the default button even when another control (the choice
    // dialog's pop-up) would otherwise take the focus first.
    gtk_window_set_focus(GTK_WINDOW(dialog), gtk_dialog_get_widget_for_response(
                                                 GTK_DIALOG(dialog), Alerts::firstButtonResponse));
    gtk_window_present(GTK_WINDOW(dialog));
}

// Our buttons answer with their own numbers; every other GTK response (Escape,
// closing, destruction) is a way out without a button.
int answerFor(const Alert& alert, int gtkResponse) {
    const auto count = static_cast<int>(alert.buttons.empty() ? 1 : alert.buttons.size());
    if (gtkResponse >= Alerts::firstButtonResponse &&
        gtkResponse < Alerts::firstButtonResponse + count) {
        return gtkResponse;
    }
    return Alerts::cancelResponse(alert);
}

}  // namespace

Alert Alerts::alert(std::string messageText, std::string informativeText,
                    std::vector<std::string> buttons) {
    return Alert{std::move(messageText), std::move(informativeText), std::move(buttons)};
}

int Alerts::cancelResponse(const Alert& alert) {
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        if (alert.buttons[i] == cancelTitle) {
            return firstButtonResponse + static_cast<int>(i);
        }
    }
    return closedResponse;
}

void Alerts::present(const Alert& alert, GtkWindow* window, Completion done) {
    assert(processMainThread().isCurrent());
    GtkMessageDialog* dialog = buildDialog(alert, window);
    show(dialog, [alert, done = std::move(done)](GtkDialog*, int gtkResponse) mutable {
        // The delivery owns the completion: it outlives the dialog, this does not.
        return [answer = answerFor(alert, gtkResponse), done = std::move(done)] { done(answer); };
    });
}

void Alerts::choose(const std::string& title, const std::vector<std::string>& options,
                    GtkWindow* window, ChoiceCompletion done) {
    assert(processMainThread().isCurrent());
    const Alert content = alert(title, "A build goes to one platform.", {"Upload", cancelTitle});
    GtkMessageDialog* dialog = buildDialog(content, window);

    std::vector<const char*> strings;
    strings.reserve(options.size() + 1);
    for (const auto& option : options) {
        strings.push_back(option.c_str());
    }
    strings.push_back(nullptr);
    GtkWidget* popUp = gtk_drop_down_new_from_strings(strings.data());
    // A pop-up showing the chosen option, as wide as a typical platform label.
    gtk_widget_set_size_request(popUp, 280, -1);
    gtk_widget_set_halign(popUp, GTK_ALIGN_CENTER);
    gtk_accessible_update_property(GTK_ACCESSIBLE(popUp), GTK_ACCESSIBLE_PROPERTY_LABEL, "Platform",
                                   -1);
    gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(dialog)), popUp);

    show(dialog, [content, popUp, done = std::move(done)](GtkDialog*, int gtkResponse) mutable {
        std::optional<std::size_t> index;
        if (answerFor(content, gtkResponse) == firstButtonResponse) {
            const guint selected = gtk_drop_down_get_selected(GTK_DROP_DOWN(popUp));
            if (selected != GTK_INVALID_LIST_POSITION) {
                index = selected;
            }
        }
        return [index, done = std::move(done)] { done(index); };
    });
}

void Alerts::presentWithSuppression(const Alert& alert, const std::string& suppressionTitle,
                                    GtkWindow* window, SuppressibleCompletion done) {
    assert(processMainThread().isCurrent());
    GtkMessageDialog* dialog = buildDialog(alert, window);
    GtkWidget* box = gtk_check_button_new_with_label(suppressionTitle.c_str());
    gtk_widget_set_name(box, suppressionBoxName);
    gtk_box_append(GTK_BOX(gtk_message_dialog_get_message_area(dialog)), box);
    show(dialog, [alert, box, done = std::move(done)](GtkDialog*, int gtkResponse) mutable {
        const SuppressibleAnswer answer{answerFor(alert, gtkResponse),
                                        gtk_check_button_get_active(GTK_CHECK_BUTTON(box)) != 0};
        return [answer, done = std::move(done)] { done(answer); };
    });
}

}  // namespace halcyra
