/*
 * Puts up alert and choice dialogs through Alerts, finds them again by widget type, works them by
 * button, Escape, close or destruction of the parent, and checks what the completion receives.
 * Completions append to vectors in the fixture, so a missing, wrong or second answer shows up as a
 * different list. Answers come while the main context runs, which is why a test waits after each
 * action before it compares. Tests that show several dialogs clear the recorded answers and wait
 * for the old dialog to go before the next round, because a lookup by type cannot tell two alerts
 * apart.
 */
#include "app/Alerts.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>

#include "gui/DialogDriver.h"

// Last: Xlib's macros (None, Bool, Status) must not reach the headers above.
#include <gdk/x11/gdkx.h>

namespace halcyra {
namespace {

using test::iterateUntil;
using test::TestWindow;
using Strings = std::vector<std::string>;

// The one key by which these tests find, count and wait for dialogs; a dialog built on another
// widget type would go unnoticed by all those lookups.
const GType alertType = GTK_TYPE_MESSAGE_DIALOG;

// GoogleTest builds a new fixture for each test, so both answer lists start empty; only loops
// inside one test have to clear them.
class AlertsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::gtkTestHome(); }

    void TearDown() override {
        // A failed test may leave its dialog up; the next one must not find it.
        for (GtkWindow* left : test::shownWindows(alertType)) {
            gtk_window_destroy(left);
        }
        // The completions given by present() and choose() capture the fixture, so callbacks left
        // pending by the destruction must run now, while the fixture still exists.
        test::drainMainContext();
    }

    // Presents `alert` and returns the dialog it put up.
    GtkWindow* present(const Alert& alert, GtkWindow* window) {
        // The answer is appended, not assigned, so that a completion called twice leaves two
        // entries and fails the comparison.
        Alerts::present(alert, window, [this](int response) { answers_.push_back(response); });
        return test::waitForWindow(alertType);
    }

    // Counterpart of present() for the dialog with a pop-up; its answers go to choices_, where an
    // empty optional means that nothing was chosen.
    GtkWindow* choose(const Strings& options, GtkWindow* window) {
        Alerts::choose("Which platform is Shop.zip for?", options, window,
                       [this](std::optional<std::size_t> index) { choices_.push_back(index); });
        return test::waitForWindow(alertType);
    }

    // Watches both lists because a test uses one or the other. An entry left from an earlier round
    // would end the wait at once, so loops clear their list first.
    bool waitForAnswer() {
        return iterateUntil([this] { return !answers_.empty() || !choices_.empty(); });
    }

    // The dialog's button labels from right to left, read from where they were laid
    // out, so that the first button is expected first.
    static Strings labelsRightToLeft(GtkWindow* dialog) {
        // Buttons are numbered without gaps from the first response, so the first number with no
        // button ends the search: three buttons starting at 1000 are found at 1000, 1001 and 1002,
        // and 1003 stops the loop.
        std::vector<GtkButton*> buttons;
        for (int response = Alerts::firstButtonResponse;; ++response) {
            GtkButton* button = test::buttonFor(dialog, response);
            if (button == nullptr) {
                break;
            }
            buttons.push_back(button);
        }
        // Until GTK has laid the dialog out, widths are 0 and positions mean nothing, so sorting
        // earlier would give an arbitrary order. With no buttons the condition holds at once and
        // the result is an empty list.
        EXPECT_TRUE(iterateUntil([&] {
            return std::all_of(buttons.begin(), buttons.end(), [](GtkButton* b) {
                return gtk_widget_get_width(GTK_WIDGET(b)) > 0;
            });
        }));
        // Measured in the dialog's coordinates, not the button's parent's, so that the values can
        // be compared whatever containers lie between.
        auto left = [dialog](GtkButton* button) {
            graphene_rect_t bounds;
            EXPECT_TRUE(gtk_widget_compute_bounds(GTK_WIDGET(button), GTK_WIDGET(dialog), &bounds));
            return bounds.origin.x;
        };
        // The larger left edge comes first, which turns the order on screen into right to left.
        std::sort(buttons.begin(), buttons.end(),
                  [&](GtkButton* a, GtkButton* b) { return left(a) > left(b); });
        Strings labels;
        for (GtkButton* button : buttons) {
            labels.emplace_back(gtk_button_get_label(button));
        }
        return labels;
    }

    // Response numbers in order of arrival: 1000 plus the button's index, or
    // Alerts::closedResponse.
    std::vector<int> answers_;
    std::vector<std::optional<std::size_t>> choices_;
};

// Runs the same alert with and without a parent. It is modal in both cases; the parent decides
// whether it is transient for a window and is destroyed along with it.
TEST_F(AlertsTest, SheetIsModalForItsWindowAndWithoutWindowIsApplicationModal) {
    for (const bool withWindow : {true, false}) {
        SCOPED_TRACE(withWindow ? "sheet" : "application-modal");
        answers_.clear();
        TestWindow window;
        GtkWindow* parent = withWindow ? window.get() : nullptr;
        GtkWindow* dialog = present(
            Alerts::alert("Could not upload a build", "The page did not answer.", {"OK"}), parent);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(gtk_window_get_modal(dialog));
        EXPECT_EQ(gtk_window_get_transient_for(dialog), parent);
        EXPECT_EQ(gtk_window_get_destroy_with_parent(dialog), withWindow);
        EXPECT_EQ(test::stringProperty(dialog, "text"), "Could not upload a build");
        EXPECT_EQ(test::stringProperty(dialog, "secondary-text"), "The page did not answer.");

        test::press(test::buttonFor(dialog, 1000));
        ASSERT_TRUE(waitForAnswer());
        EXPECT_EQ(answers_, std::vector<int>{1000});
        // The next round looks for a dialog by type and could pick up this one if it were still
        // shown.
        EXPECT_TRUE(test::waitUntilGone(alertType));
    }
}

// The response is 1000 plus the index in the list, so pressing "Cancel", the third title, must
// give 1002. A press ends the dialog, hence a new one for each button.
TEST_F(AlertsTest, EachButtonAnswersWithItsNumberFromTheFirst) {
    const Strings buttons{"Attach Diagnostics", "Without Diagnostics", "Cancel"};
    for (int pressed = 0; pressed < 3; ++pressed) {
        SCOPED_TRACE(buttons[pressed]);
        answers_.clear();
        TestWindow window;
        GtkWindow* dialog =
            present(Alerts::alert("Attach diagnostics to your report?", "", buttons), window.get());
        ASSERT_NE(dialog, nullptr);
        GtkButton* button = test::buttonFor(dialog, 1000 + pressed);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(gtk_button_get_label(button), buttons[pressed]);
        test::press(button);
        ASSERT_TRUE(waitForAnswer());
        EXPECT_EQ(answers_, std::vector<int>{1000 + pressed});
    }
}

// Checks three separate things about the first title: its place on screen, the initial focus, and
// the default widget that Return triggers.
TEST_F(AlertsTest, FirstButtonIsTheDefaultAndSitsRightmost) {
    TestWindow window;
    GtkWindow* dialog =
        present(Alerts::alert("Attach diagnostics to your report?", "Halcyra can attach a file.",
                              {"Attach Diagnostics", "Without Diagnostics", "Cancel"}),
                window.get());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(labelsRightToLeft(dialog),
              (Strings{"Attach Diagnostics", "Without Diagnostics", "Cancel"}));
    EXPECT_EQ(gtk_window_get_focus(dialog), GTK_WIDGET(test::buttonFor(dialog, 1000)));

    // Return activates the window's default widget.
    EXPECT_TRUE(gtk_widget_activate_action(GTK_WIDGET(dialog), "default.activate", nullptr));
    ASSERT_TRUE(waitForAnswer());
    EXPECT_EQ(answers_, std::vector<int>{1000});
}

// An empty title list still needs a way to answer, so one "OK" button stands in and answers 1000
// like any first button.
TEST_F(AlertsTest, NoButtonsGiveOneOkButtonAndEmptyInformativeTextIsLeftOut) {
    GtkWindow* dialog = present(Alerts::alert("Halcyra could not move itself", "", {}), nullptr);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(labelsRightToLeft(dialog), Strings{"OK"});
    // The expected text is "(null)" and not an empty string: the property has to stay unset, not
    // be set to "".
    EXPECT_EQ(test::stringProperty(dialog, "secondary-text"), "(null)");
    test::press(test::buttonFor(dialog, 1000));
    ASSERT_TRUE(waitForAnswer());
    EXPECT_EQ(answers_, std::vector<int>{1000});
}

TEST_F(AlertsTest, TitlesAreShownVerbatimWithoutMnemonics) {
    GtkWindow* dialog = present(Alerts::alert("Message", "", {"Save_As", "Cancel"}), nullptr);
    ASSERT_NE(dialog, nullptr);
    GtkButton* first = test::buttonFor(dialog, 1000);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(gtk_button_get_label(first), "Save_As");
    // gtk_button_get_label returns the underscore whether or not it marks a mnemonic, so the label
    // check alone would miss a button that draws "SaveAs" with an underlined A. This flag settles
    // it.
    EXPECT_FALSE(gtk_button_get_use_underline(first));
    // The answer's value does not matter here; the dialog is dismissed so that its completion runs
    // before the test ends.
    test::pressEscape(dialog);
    ASSERT_TRUE(waitForAnswer());
}

// Escape and closing answer with the number of the button titled exactly "Cancel", wherever it
// stands, and otherwise with closedResponse. Each case is checked twice: on the rule itself
// through cancelResponse, and on a live dialog.
TEST_F(AlertsTest, EscapeAndClosingAnswerAsTheCancelButtonOrWithNoButton) {
    struct Case {
        Strings buttons;
        int expected;
    };
    // The number follows from the position of "Cancel": index 2 gives 1002, index 1 gives 1001,
    // and index 0 gives 1000 even though that is also the default button.
    const Case cases[] = {
        {{"Attach Diagnostics", "Without Diagnostics", "Cancel"}, 1002},
        {{"Open Platforms", "Cancel"}, 1001},
        {{"Cancel", "Retry"}, 1000},
        // No button may be assumed for a way out: the answer is no button's.
        {{"Later", "Install and Relaunch"}, Alerts::closedResponse},
        {{"Move to Applications", "Not Now"}, Alerts::closedResponse},
        {{"OK"}, Alerts::closedResponse},
        {{}, Alerts::closedResponse},
        // Only the exact title counts.
        {{"Upload", "cancel"}, Alerts::closedResponse},
    };
    // The two ways out are separate events in GTK, so each runs through the whole table.
    for (const bool escape : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.buttons) + (escape ? " Escape" : " close"));
            answers_.clear();
            const Alert alert = Alerts::alert("Message", "Informative", c.buttons);
            EXPECT_EQ(Alerts::cancelResponse(alert), c.expected);
            TestWindow window;
            GtkWindow* dialog = present(alert, window.get());
            ASSERT_NE(dialog, nullptr);
            if (escape) {
                test::pressEscape(dialog);
            } else {
                test::closeWindow(dialog);
            }
            ASSERT_TRUE(waitForAnswer());
            EXPECT_EQ(answers_, std::vector<int>{c.expected});
            EXPECT_TRUE(test::waitUntilGone(alertType));
        }
    }
    // If the two were equal, closing an alert that has only "OK" would look the same as pressing
    // "OK".
    EXPECT_NE(Alerts::closedResponse, Alerts::firstButtonResponse);
}

// The parent takes the sheet down without any button or key, and the caller must still hear of it.
// The two title lists cover both outcomes: 1001 for the one with "Cancel", closedResponse for the
// other.
TEST_F(AlertsTest, SheetDestroyedWithItsWindowAnswersOnceAsClosed) {
    for (const Strings& buttons :
         {Strings{"Open Platforms", "Cancel"}, Strings{"Later", "Install"}}) {
        SCOPED_TRACE(::testing::PrintToString(buttons));
        answers_.clear();
        TestWindow window;
        GtkWindow* dialog = present(Alerts::alert("Message", "", buttons), window.get());
        ASSERT_NE(dialog, nullptr);
        window.destroy();
        ASSERT_TRUE(waitForAnswer());
        EXPECT_TRUE(test::waitUntilGone(alertType));
        // The wait above ends at the first answer; running what is still pending gives a wrongly
        // repeated answer the chance to arrive before the list is compared.
        test::drainMainContext();
        EXPECT_EQ(answers_,
                  std::vector<int>{Alerts::cancelResponse(Alerts::alert("", "", buttons))});
    }
}

// Lets the completion itself count the alerts on show, since by the time the test looks the dialog
// would be gone either way. A caller may thus put up its next alert from the completion without
// two overlapping.
TEST_F(AlertsTest, AnswerArrivesAfterTheDialogIsGone) {
    std::vector<std::size_t> alertsShownAtAnswer;
    Alerts::present(Alerts::alert("Message", "", {"OK"}), nullptr, [&](int) {
        alertsShownAtAnswer.push_back(test::shownWindows(alertType).size());
    });
    GtkWindow* dialog = test::waitForWindow(alertType);
    ASSERT_NE(dialog, nullptr);
    test::press(test::buttonFor(dialog, 1000));
    ASSERT_TRUE(iterateUntil([&] { return !alertsShownAtAnswer.empty(); }));
    // One entry of 0 states both facts: the completion ran once, and no alert was shown at that
    // moment.
    EXPECT_EQ(alertsShownAtAnswer, std::vector<std::size_t>{0});
}

// An exception must not travel from a completion through GTK's C code, so it has to end as one
// warning that carries its text.
TEST_F(AlertsTest, CompletionThatThrowsIsContainedAndLogged) {
    std::vector<std::string> warnings;
    // The null domain catches messages logged without a domain. The callback is a plain C function
    // pointer, so its lambda captures nothing and gets the vector through the data argument.
    const guint handler = g_log_set_handler(
        nullptr, G_LOG_LEVEL_WARNING,
        [](const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
            static_cast<std::vector<std::string>*>(data)->emplace_back(message);
        },
        &warnings);
    Alerts::present(Alerts::alert("Message", "", {"OK"}), nullptr,
                    [](int) { throw std::runtime_error("caller failed"); });
    GtkWindow* dialog = test::waitForWindow(alertType);
    ASSERT_NE(dialog, nullptr);
    test::press(test::buttonFor(dialog, 1000));
    // This completion throws and records no answer, so the warning is the only sign that it has
    // run.
    EXPECT_TRUE(iterateUntil([&] { return !warnings.empty(); }));
    g_log_remove_handler(nullptr, handler);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("caller failed"), std::string::npos);
    EXPECT_TRUE(test::waitUntilGone(alertType));
}

// Checks the choice dialog's structure before anything is chosen: texts, buttons, initial focus,
// and the pop-up's options, width and accessible name.
TEST_F(AlertsTest, ChoiceDialogHoldsTheOptionsInAPlatformPopUp) {
    TestWindow window;
    GtkWindow* dialog = choose({"Shop (iOS)", "Shop Mac (desktop)", "Shop TV (iOS)"}, window.get());
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_EQ(gtk_window_get_transient_for(dialog), window.get());
    EXPECT_EQ(test::stringProperty(dialog, "text"), "Which platform is Shop.zip for?");
    EXPECT_EQ(test::stringProperty(dialog, "secondary-text"), "A build goes to one platform.");
    EXPECT_EQ(labelsRightToLeft(dialog), (Strings{"Upload", "Cancel"}));
    // Return must reach Upload, not open the pop-up.
    EXPECT_EQ(gtk_window_get_focus(dialog), GTK_WIDGET(test::buttonFor(dialog, 1000)));

    const auto popUps = test::descendantsOfType(GTK_WIDGET(dialog), GTK_TYPE_DROP_DOWN);
    ASSERT_EQ(popUps.size(), 1u);
    auto* popUp = GTK_DROP_DOWN(popUps[0]);
    GListModel* model = gtk_drop_down_get_model(popUp);
    // Guards the casts in the loop below, which are valid only for a string list.
    ASSERT_TRUE(GTK_IS_STRING_LIST(model));
    Strings options;
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
        options.emplace_back(gtk_string_list_get_string(GTK_STRING_LIST(model), i));
    }
    EXPECT_EQ(options, (Strings{"Shop (iOS)", "Shop Mac (desktop)", "Shop TV (iOS)"}));
    // The first option is selected from the start, so Upload has an answer even if the pop-up is
    // never touched.
    EXPECT_EQ(gtk_drop_down_get_selected(popUp), 0u);
    int width = 0;
    // Reads the requested width, not the laid-out one, so the result does not depend on how much
    // room the dialog happened to get.
    gtk_widget_get_size_request(GTK_WIDGET(popUp), &width, nullptr);
    EXPECT_EQ(width, 280);
    // GTK returns null when the property matches, and otherwise a newly allocated string with the
    // actual value, which the caller frees.
    char* mismatch = gtk_test_accessible_check_property(GTK_ACCESSIBLE(popUp),
                                                        GTK_ACCESSIBLE_PROPERTY_LABEL, "Platform");
    EXPECT_EQ(mismatch, nullptr) << mismatch;
    g_free(mismatch);
    test::pressEscape(dialog);
    ASSERT_TRUE(waitForAnswer());
}

// Only Upload hands over the selected index; the other ways out give no index even after a
// selection was made.
TEST_F(AlertsTest, ChoiceAnswersTheSelectedIndexOnlyForUpload) {
    enum class Way { upload, cancel, escape, close };
    struct Case {
        const char* name;
        Strings options;
        // Empty means the pop-up is left as it opened, with its first option selected.
        std::optional<guint> select;
        Way way;
        std::optional<std::size_t> expected;
    };
    const Strings three{"A (iOS)", "B (desktop)", "C (iOS)"};
    // "upload the last" selects index 2 of three and expects 2, while "cancel after selecting"
    // makes the same selection and expects nothing. With no options there is no selection, so even
    // Upload answers with an empty optional.
    const Case cases[] = {
        {"untouched upload", three, std::nullopt, Way::upload, 0},
        {"upload the last", three, 2u, Way::upload, 2},
        {"upload the middle", three, 1u, Way::upload, 1},
        {"cancel after selecting", three, 2u, Way::cancel, std::nullopt},
        {"escape", three, 1u, Way::escape, std::nullopt},
        {"close", three, std::nullopt, Way::close, std::nullopt},
        {"single option", {"Only (Android)"}, std::nullopt, Way::upload, 0},
        {"nothing to choose", {}, std::nullopt, Way::upload, std::nullopt},
    };
    for (const bool withWindow : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withWindow ? " (sheet)" : " (modal)"));
            choices_.clear();
            TestWindow window;
            GtkWindow* dialog = choose(c.options, withWindow ? window.get() : nullptr);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(gtk_window_get_transient_for(dialog), withWindow ? window.get() : nullptr);
            // at() throws if the dialog has no pop-up, which GoogleTest reports as a failure,
            // where plain indexing would be undefined behaviour.
            auto* popUp = GTK_DROP_DOWN(
                test::descendantsOfType(GTK_WIDGET(dialog), GTK_TYPE_DROP_DOWN).at(0));
            if (c.select) {
                gtk_drop_down_set_selected(popUp, *c.select);
            }
            switch (c.way) {
                case Way::upload:
                    test::press(test::buttonFor(dialog, 1000));
                    break;
                case Way::cancel:
                    test::press(test::buttonFor(dialog, 1001));
                    break;
                case Way::escape:
                    test::pressEscape(dialog);
                    break;
                case Way::close:
                    test::closeWindow(dialog);
                    break;
            }
            ASSERT_TRUE(waitForAnswer());
            // Gives a second answer time to show up before the count is checked, for example one
            // from the button and another from the closing that follows.
            test::drainMainContext();
            ASSERT_EQ(choices_.size(), 1u);
            EXPECT_EQ(choices_[0], c.expected);
            EXPECT_TRUE(test::waitUntilGone(alertType));
        }
    }
}

// Awaits two dialogs in a row from one coroutine, while the test body plays the person and runs
// the main context in its waits.
TEST_F(AlertsTest, CoroutinesAwaitTheAnswerOnTheMainThread) {
    MainThread& main = processMainThread();
    TestWindow window;
    std::optional<int> response;
    // The outer optional tells whether the coroutine has got this far, the inner one whether an
    // option was chosen; with a single level, a cancelled choice would look like no answer yet.
    std::optional<std::optional<std::size_t>> choice;
    bool answeredOnMain = false;
    asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<void> {
            // Built before the awaits: GCC 12 cannot initialize from string literals
            // inside a co_await expression.
            Alert question = Alerts::alert("Open Platforms?", "", {"Open Platforms", "Cancel"});
            Strings options{"A", "B"};
            std::string title = "Which platform?";
            response = co_await Alerts::asyncPresent(question, window.get(), asio::use_awaitable);
            choice =
                co_await Alerts::asyncChoose(title, options, window.get(), asio::use_awaitable);
            // Nothing suspends between storing the choice and this line, so once the coroutine has
            // resumed on the main thread, the test's wait for the choice covers this flag too.
            answeredOnMain = main.isCurrent();
        },
        asio::detached);

    GtkWindow* first = test::waitForWindow(alertType);
    ASSERT_NE(first, nullptr);
    // Cancel is an ordinary answer for the coroutine: it resumes with 1001 and goes on to the
    // second dialog, with no exception.
    test::press(test::buttonFor(first, 1001));
    ASSERT_TRUE(iterateUntil([&] { return response.has_value(); }));
    EXPECT_EQ(*response, 1001);

    // The first dialog is gone before its answer arrives, so the lookup by type finds the second
    // one here.
    GtkWindow* second = test::waitForWindow(alertType);
    ASSERT_NE(second, nullptr);
    // Selects "B", index 1, because index 0 would also come back from an untouched pop-up and
    // prove nothing.
    gtk_drop_down_set_selected(
        GTK_DROP_DOWN(test::descendantsOfType(GTK_WIDGET(second), GTK_TYPE_DROP_DOWN).at(0)), 1);
    test::press(test::buttonFor(second, 1000));
    ASSERT_TRUE(iterateUntil([&] { return choice.has_value(); }));
    EXPECT_EQ(*choice, std::optional<std::size_t>(1));
    EXPECT_TRUE(answeredOnMain);
}

// Every kind of alert carries the application's name as its title, for the window
// manager to show; without one the manager names it "Unnamed Window".
TEST_F(AlertsTest, EveryAlertIsTitled) {
    using Show = std::function<void(GtkWindow*)>;
    // One entry for each way of putting up an alert, so that all three pass through the same
    // check. The completions ignore their answer and capture nothing.
    const std::pair<const char*, Show> kinds[] = {
        {"alert",
         [](GtkWindow* window) {
             Alerts::present(Alerts::alert("Message", "", {}), window, [](int) {});
         }},
        {"choice",
         [](GtkWindow* window) {
             Alerts::choose("Which platform?", {"A (iOS)"}, window,
                            [](std::optional<std::size_t>) {});
         }},
        {"with a check box",
         [](GtkWindow* window) {
             Alerts::presentWithSuppression(Alerts::alert("Message", "", {}), "Do not ask again",
                                            window, [](Alerts::SuppressibleAnswer) {});
         }},
    };
    for (const bool withWindow : {true, false}) {
        for (const auto& [name, show] : kinds) {
            SCOPED_TRACE(std::string(name) + (withWindow ? " (sheet)" : " (modal)"));
            TestWindow window;
            show(withWindow ? window.get() : nullptr);
            GtkWindow* dialog = test::waitForWindow(alertType);
            ASSERT_NE(dialog, nullptr);
            EXPECT_STREQ(gtk_window_get_title(dialog), Alerts::windowTitle);
            test::closeWindow(dialog);
            // No answer is recorded in this test, so the end of a round is seen from the dialog's
            // disappearance.
            ASSERT_TRUE(test::waitUntilGone(alertType));
        }
    }
}

// An alert that belongs to no window shows in the middle of its monitor, not where
// new windows happen to go (the corner, with no window manager to place it).
TEST_F(AlertsTest, WithoutAWindowTheAlertIsCentredOnItsMonitor) {
    GdkDisplay* display = gdk_display_get_default();
    // The measurement below uses Xlib calls on the dialog's X window, which exists only on this
    // backend.
    if (!GDK_IS_X11_DISPLAY(display)) GTEST_SKIP() << "placement is checked on X11 only";
    // The dialog is left open at the end; TearDown destroys it.
    GtkWindow* dialog =
        present(Alerts::alert("Move Halcyra to ~/Applications?",
                              "Halcyra starts faster from there.", {"Move", "Not Now"}),
                nullptr);
    ASSERT_NE(dialog, nullptr);
    Display* xdisplay = gdk_x11_display_get_xdisplay(display);
    // Writes the dialog's centre in root window coordinates and returns true once it can be
    // measured. False means try again: there is no surface yet, an X call failed, or the width is
    // still 1 or less.
    const auto centre = [&](int& x, int& y) {
        GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(dialog));
        if (surface == nullptr) return false;
        const Window xid = gdk_x11_surface_get_xid(surface);
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(xdisplay, xid, &attributes) == 0) return false;
        Window child = 0;
        // A window's own x and y are relative to its parent, which may be a window manager's
        // frame, so its corner (0, 0) is translated to the root window instead.
        if (!XTranslateCoordinates(xdisplay, xid, DefaultRootWindow(xdisplay), 0, 0, &x, &y,
                                   &child)) {
            return false;
        }
        // Moves from the top left corner to the centre: a dialog 400 wide whose left edge is at
        // 760 has its centre at 960.
        x += attributes.width / 2;
        y += attributes.height / 2;
        return attributes.width > 1;
    };
    // g_list_model_get_item returns a new reference, which is released below once the geometry has
    // been copied out.
    auto* monitor = GDK_MONITOR(g_list_model_get_item(gdk_display_get_monitors(display), 0));
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    g_object_unref(monitor);
    // The monitor's own offset counts: one that starts at x 1920 and is 1280 wide has its centre
    // at 2560, not 640.
    const int wantedX = area.x + area.width / 2;
    const int wantedY = area.y + area.height / 2;
    // Declared outside the wait so that the failure message can show the last measured centre.
    int x = 0;
    int y = 0;
    // Size and place may settle only some time after the dialog appears, so the measurement is
    // repeated until it fits. Two pixels either way absorb the rounding when odd sizes are halved.
    EXPECT_TRUE(iterateUntil([&] {
        return centre(x, y) && std::abs(x - wantedX) <= 2 && std::abs(y - wantedY) <= 2;
    })) << "centre at "
        << x << "," << y << ", monitor centre at " << wantedX << "," << wantedY;
}

}  // namespace
}  // namespace halcyra
