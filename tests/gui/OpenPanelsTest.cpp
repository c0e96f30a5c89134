/*
 * Drives the GTK file chooser dialogs that OpenPanels shows and checks which path, or none, comes
 * back. Most tests pass a completion that appends to answers_, wait for the dialog, select or
 * dismiss something in it, and then wait for the answer. Where Downloads lies is process-wide
 * state kept in user-dirs.dirs, so the fixture resets it before and after each test. The last test
 * awaits the coroutine forms instead of passing completions.
 */
#include "app/OpenPanels.h"

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>
#include <fstream>
#include <optional>

#include "gui/DialogDriver.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;
using test::iterateUntil;
using test::TestWindow;
using Strings = std::vector<std::string>;
using Answer = std::optional<fs::path>;

// Tells the panels apart from the TestWindow that may be open beside them. The macro is a function
// call that registers the type, so this cannot be constexpr.
const GType panelType = GTK_TYPE_FILE_CHOOSER_DIALOG;

class OpenPanelsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::gtkTestHome(); }

    void SetUp() override {
        // GLib reads its folders once; when another suite in this process came
        // first, user-dirs.dirs here would not be read at all.
        if (fs::path(g_get_user_config_dir()) != test::gtkTestHome().config) {
            // Skipping returns from SetUp at once, so the sample files below are not created;
            // TearDown still runs.
            GTEST_SKIP() << "GLib's folders were read before this suite set them; run it alone";
        }
        // Each test decides where Downloads is; none by default.
        setDownloads(std::nullopt);
        // Shop.app is made a folder, as app bundles are, by creating something inside it.
        for (const char* name : {"Shop.app/Contents", "Projects/Shop", "Projects/Other"}) {
            fs::create_directories(files_ / name);
        }
        // The upper-case extension is deliberate: the build panel has to accept it just like
        // ".zip".
        for (const char* name : {"shop.apk", "Shop.ZIP", "notes.txt"}) {
            std::ofstream(files_ / name) << "build";
        }
    }

    void TearDown() override {
        // A failed ASSERT can leave a panel open, and the next test's wait for a window of this
        // type would then find the wrong one. The drain follows while answers_ still exists, since
        // the completions write to it.
        for (GtkWindow* left : test::shownWindows(panelType)) {
            gtk_window_destroy(left);
        }
        test::drainMainContext();
        setDownloads(std::nullopt);
    }

    // Points the person's Downloads folder at `folder` (none: not configured).
    static void setDownloads(const std::optional<fs::path>& folder) {
        // Truncating means that "none" leaves an empty file, with no entry from an earlier call.
        std::ofstream dirs(test::gtkTestHome().config / "user-dirs.dirs", std::ios::trunc);
        if (folder) {
            dirs << "XDG_DOWNLOAD_DIR=\"" << folder->string() << "\"\n";
        }
        // Closed before the reload, because GLib reads the file from disk and would miss text
        // still in the stream's buffer. Without the reload it would go on using the folders it has
        // cached.
        dirs.close();
        g_reload_user_special_dirs_cache();
    }

    // Appends rather than overwrites, so a completion called twice shows up as two entries when a
    // test compares the whole list. It captures the fixture and must not be called after the test
    // has ended.
    OpenPanels::Completion collect() {
        return [this](Answer answer) { answers_.push_back(std::move(answer)); };
    }

    // Succeeds at once if an answer is left from an earlier round, which is why the loops clear
    // answers_ before opening the next panel.
    bool waitForAnswer() {
        return iterateUntil([this] { return !answers_.empty(); });
    }

    // None when the chooser has no current folder, or when that folder has no local path. Both the
    // GFile and the path string are owned here and released after the copy.
    static std::optional<fs::path> currentFolder(GtkWindow* panel) {
        GFile* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(panel));
        if (folder == nullptr) {
            return std::nullopt;
        }
        char* path = g_file_get_path(folder);
        std::optional<fs::path> result;
        if (path != nullptr) {
            result = fs::path(path);
        }
        g_free(path);
        g_object_unref(folder);
        return result;
    }

    static std::string acceptLabel(GtkWindow* panel) {
        GtkButton* accept = test::buttonFor(panel, GTK_RESPONSE_ACCEPT);
        // The placeholder turns a missing button into a readable mismatch instead of a null
        // string.
        return accept != nullptr ? gtk_button_get_label(accept) : "(none)";
    }

    // Has to stay ahead of files_, which is initialised from its path.
    test::TempDir filesDir_{"halcyra-panels-"};
    fs::path files_ = filesDir_.path();
    std::vector<Answer> answers_;
};

TEST_F(OpenPanelsTest, ProjectFolderPanelChoosesOneFolderOnly) {
    for (const bool withWindow : {true, false}) {
        SCOPED_TRACE(withWindow ? "sheet" : "application-modal");
        answers_.clear();
        // Open in both rounds but passed as the parent only in the first, so in the second a panel
        // that attached itself to whatever window was open would fail the transient check.
        TestWindow window;
        GtkWindow* parent = withWindow ? window.get() : nullptr;
        OpenPanels::chooseProjectFolder(parent, collect());
        GtkWindow* panel = test::waitForWindow(panelType);
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(gtk_window_get_modal(panel));
        EXPECT_EQ(gtk_window_get_transient_for(panel), parent);
        EXPECT_STREQ(gtk_window_get_title(panel),
                     "Choose your app's folder. Halcyra opens its project, or sets up a new one "
                     "from it.");
        EXPECT_EQ(acceptLabel(panel), "Open");
        auto* chooser = GTK_FILE_CHOOSER(panel);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        // One folder only, and no button for making a new one: the panel picks among folders that
        // already exist.
        EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
        EXPECT_FALSE(gtk_file_chooser_get_create_folders(chooser));

        ASSERT_TRUE(test::selectInChooser(panel, files_ / "Projects/Shop"));
        test::press(test::buttonFor(panel, GTK_RESPONSE_ACCEPT));
        ASSERT_TRUE(waitForAnswer());
        EXPECT_TRUE(test::waitUntilGone(panelType));
        // Gives a stray second completion the chance to arrive before the list is compared, so the
        // check below means exactly one answer.
        test::drainMainContext();
        EXPECT_EQ(answers_, std::vector<Answer>{files_ / "Projects/Shop"});
    }
}

// Two panels times three ways of leaving them make six rounds. The trace prints the enum numbers:
// "panel 1 way 2" is the build panel closed by its window.
TEST_F(OpenPanelsTest, CancellingOrClosingEitherPanelGivesNone) {
    enum class Way { cancel, escape, close };
    enum class Panel { projectFolder, build };
    for (const Panel which : {Panel::projectFolder, Panel::build}) {
        for (const Way way : {Way::cancel, Way::escape, Way::close}) {
            SCOPED_TRACE(::testing::Message() << "panel " << static_cast<int>(which) << " way "
                                              << static_cast<int>(way));
            answers_.clear();
            TestWindow window;
            if (which == Panel::projectFolder) {
                OpenPanels::chooseProjectFolder(window.get(), collect());
            } else {
                OpenPanels::chooseBuild(window.get(), {"android"}, "Shop", collect());
            }
            GtkWindow* panel = test::waitForWindow(panelType);
            ASSERT_NE(panel, nullptr);
            // Something is selected, so a panel that read it regardless of the
            // answer would be caught.
            ASSERT_TRUE(test::selectInChooser(panel, which == Panel::projectFolder
                                                         ? files_ / "Projects/Other"
                                                         : files_ / "shop.apk"));
            switch (way) {
                case Way::cancel:
                    test::press(test::buttonFor(panel, GTK_RESPONSE_CANCEL));
                    break;
                case Way::escape:
                    test::pressEscape(panel);
                    break;
                case Way::close:
                    test::closeWindow(panel);
                    break;
            }
            ASSERT_TRUE(waitForAnswer());
            EXPECT_TRUE(test::waitUntilGone(panelType));
            test::drainMainContext();
            // One entry holding none, which differs from an empty list: the completion has to be
            // called even when nothing was chosen.
            EXPECT_EQ(answers_, std::vector<Answer>{std::nullopt});
        }
    }
}

TEST_F(OpenPanelsTest, BuildMessageNamesTheProjectTheExtensionsAndTheLimit) {
    struct Case {
        Strings kinds;
        const char* project;
        const char* expected;
    };
    // The extensions of all kinds are merged, sorted and listed once, whatever the order of the
    // kinds. "ios" and "android" give five; "desktop" adds nothing that "ios" has not already
    // brought, and "web" has none, so it leaves android's two unchanged.
    const Case cases[] = {
        {{"ios", "android"},
         "Shop",
         "Choose a build for Shop (.aab, .apk, .app, .ipa, .zip, up to 200 MB)."},
        {{"android"}, "Shop", "Choose a build for Shop (.aab, .apk, up to 200 MB)."},
        {{"desktop", "ios"},
         "My Shop",
         "Choose a build for My Shop (.app, .ipa, .zip, up to 200 MB)."},
        {{"android", "web"}, "Shop", "Choose a build for Shop (.aab, .apk, up to 200 MB)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.kinds));
        EXPECT_EQ(OpenPanels::buildMessage(c.kinds, c.project), c.expected);
    }
}

TEST_F(OpenPanelsTest, BuildPanelListsOnlyAllowedFilesAndChoosesOne) {
    for (const bool withWindow : {true, false}) {
        SCOPED_TRACE(withWindow ? "sheet" : "application-modal");
        answers_.clear();
        TestWindow window;
        GtkWindow* parent = withWindow ? window.get() : nullptr;
        // The kinds are given with ios first, yet the title and the filter name below list
        // android's extensions first, because the order is alphabetical.
        OpenPanels::chooseBuild(parent, {"ios", "android"}, "Shop", collect());
        GtkWindow* panel = test::waitForWindow(panelType);
        ASSERT_NE(panel, nullptr);
        EXPECT_TRUE(gtk_window_get_modal(panel));
        EXPECT_EQ(gtk_window_get_transient_for(panel), parent);
        EXPECT_STREQ(gtk_window_get_title(panel),
                     "Choose a build for Shop (.aab, .apk, .app, .ipa, .zip, up to 200 MB).");
        EXPECT_EQ(acceptLabel(panel), "Upload");
        auto* chooser = GTK_FILE_CHOOSER(panel);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
        EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));

        // The list and the item taken from it are both new references, released after the name
        // checks. The filter that gtk_file_chooser_get_filter returns is only borrowed.
        GListModel* filters = gtk_file_chooser_get_filters(chooser);
        ASSERT_EQ(g_list_model_get_n_items(filters), 1u);
        auto* filter = static_cast<GtkFileFilter*>(g_list_model_get_item(filters, 0));
        // The filter must also be the current one, not merely on offer.
        EXPECT_EQ(gtk_file_chooser_get_filter(chooser), filter);
        EXPECT_STREQ(gtk_file_filter_get_name(filter), "Builds (.aab, .apk, .app, .ipa, .zip)");
        // The filter itself decides what is listed; ask it about names as the
        // chooser would.
        struct Name {
            const char* name;
            bool listed;
        };
        // The extension counts in any case, but it needs its dot ("apk" is refused), must come
        // last ("shop.apk.txt" is refused) and must match in full ("shop.zipx" is refused).
        const Name names[] = {
            {"shop.apk", true}, {"Shop.ZIP", true},      {"Shop.app", true},
            {"shop.aab", true}, {"build.IPA", true},     {"notes.txt", false},
            {"apk", false},     {"shop.apk.txt", false}, {"shop.zipx", false},
        };
        for (const auto& n : names) {
            // The info is made up from a name alone, with no file behind it. The generic content
            // type says nothing about the format, so the name has to decide the match.
            GFileInfo* info = g_file_info_new();
            g_file_info_set_display_name(info, n.name);
            g_file_info_set_content_type(info, "application/octet-stream");
            // gtk_filter_match returns a gboolean, which is an int, so it is cast before being
            // compared with a bool.
            EXPECT_EQ(static_cast<bool>(gtk_filter_match(GTK_FILTER(filter), info)), n.listed)
                << n.name;
            g_object_unref(info);
        }
        g_object_unref(filter);
        g_object_unref(filters);

        ASSERT_TRUE(test::selectInChooser(panel, files_ / "Shop.ZIP"));
        test::press(test::buttonFor(panel, GTK_RESPONSE_ACCEPT));
        ASSERT_TRUE(waitForAnswer());
        EXPECT_TRUE(test::waitUntilGone(panelType));
        test::drainMainContext();
        EXPECT_EQ(answers_, std::vector<Answer>{files_ / "Shop.ZIP"});
    }
}

TEST_F(OpenPanelsTest, BuildPanelWithoutAnyExtensionHidesNothing) {
    // "web" contributes no extensions. A GtkFileFilter without rules matches nothing and would
    // leave the panel empty, so there must be no filter at all.
    OpenPanels::chooseBuild(nullptr, {"web"}, "Shop", collect());
    GtkWindow* panel = test::waitForWindow(panelType);
    ASSERT_NE(panel, nullptr);
    GListModel* filters = gtk_file_chooser_get_filters(GTK_FILE_CHOOSER(panel));
    EXPECT_EQ(g_list_model_get_n_items(filters), 0u);
    g_object_unref(filters);
    // Dismissed and answered before the test ends, because the completion refers to the fixture.
    test::pressEscape(panel);
    ASSERT_TRUE(waitForAnswer());
}

TEST_F(OpenPanelsTest, BuildPanelStartsInDownloadsOnlyWhenThatFolderExists) {
    // Not named "Downloads", so a panel that starts here can only have got the folder from
    // user-dirs.dirs, not by guessing a usual name.
    const fs::path downloads = files_ / "Transfers";
    fs::create_directories(downloads);
    struct Case {
        const char* name;
        std::optional<fs::path> configured;
        bool startsThere;
    };
    // "Missing" is configured but never created, so only its absence from disk sets the second
    // case apart from the first.
    const Case cases[] = {
        {"configured and present", downloads, true},
        {"configured but missing", files_ / "Missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answers_.clear();
        // Set before the panel is opened, since the starting folder is settled as the panel is
        // being shown.
        setDownloads(c.configured);
        OpenPanels::chooseBuild(nullptr, {"android"}, "Shop", collect());
        GtkWindow* panel = test::waitForWindow(panelType);
        ASSERT_NE(panel, nullptr);
        // The chooser takes up a folder asynchronously, so pending work runs before the folder is
        // read.
        test::drainMainContext();
        if (c.startsThere) {
            EXPECT_EQ(currentFolder(panel), c.configured);
        } else {
            // Only rules out the missing folder; where the chooser starts instead is left to GTK,
            // and having no current folder passes too.
            EXPECT_NE(currentFolder(panel), c.configured);
        }
        test::pressEscape(panel);
        ASSERT_TRUE(waitForAnswer());
        EXPECT_TRUE(test::waitUntilGone(panelType));
    }
}

TEST_F(OpenPanelsTest, ProjectFolderPanelKeepsTheChoosersOwnStartingFolder) {
    // Downloads is where builds come from, not projects.
    const fs::path downloads = files_ / "Transfers";
    fs::create_directories(downloads);
    // The folder exists and is configured, so the build panel would start in it; only then does
    // the check below show that this panel leaves it alone.
    setDownloads(downloads);
    OpenPanels::chooseProjectFolder(nullptr, collect());
    GtkWindow* panel = test::waitForWindow(panelType);
    ASSERT_NE(panel, nullptr);
    test::drainMainContext();
    EXPECT_NE(currentFolder(panel), std::optional<fs::path>(downloads));
    test::pressEscape(panel);
    ASSERT_TRUE(waitForAnswer());
}

TEST_F(OpenPanelsTest, CoroutinesAwaitThePanelsOnTheMainThread) {
    MainThread& main = processMainThread();
    TestWindow window;
    // Two layers of optional: the outer one is empty until the coroutine has stored a result, and
    // the inner one is empty when the panel was cancelled. A plain Answer could not tell "still
    // waiting" from "cancelled".
    std::optional<Answer> folder;
    std::optional<Answer> build;
    // The coroutine uses the test's locals by reference and runs detached, so the test has to stay
    // until `build` is set, which is the coroutine's last step.
    asio::co_spawn(
        main.executor(),
        [&]() -> asio::awaitable<void> {
            // Built before the awaits: GCC 12 cannot initialize from string literals
            // inside a co_await expression.
            Strings kinds{"android"};
            std::string project = "Shop";
            folder =
                co_await OpenPanels::asyncChooseProjectFolder(window.get(), asio::use_awaitable);
            build = co_await OpenPanels::asyncChooseBuild(window.get(), kinds, project,
                                                          asio::use_awaitable);
        },
        asio::detached);

    GtkWindow* first = test::waitForWindow(panelType);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(test::selectInChooser(first, files_ / "Projects/Other"));
    test::press(test::buttonFor(first, GTK_RESPONSE_ACCEPT));
    ASSERT_TRUE(iterateUntil([&] { return folder.has_value(); }));
    EXPECT_EQ(*folder, Answer(files_ / "Projects/Other"));

    // The build panel follows once the coroutine has resumed; told apart from the
    // folder panel by its action, not its address, which may be reused.
    GtkWindow* second = nullptr;
    // Holds out for a single shown panel whose action is OPEN. While the folder panel is still on
    // screen, alone or beside the new one, `second` stays null and the wait goes on.
    ASSERT_TRUE(iterateUntil([&] {
        auto shown = test::shownWindows(panelType);
        second = shown.size() == 1 && gtk_file_chooser_get_action(GTK_FILE_CHOOSER(shown[0])) ==
                                          GTK_FILE_CHOOSER_ACTION_OPEN
                     ? shown[0]
                     : nullptr;
        return second != nullptr;
    }));
    test::press(test::buttonFor(second, GTK_RESPONSE_CANCEL));
    ASSERT_TRUE(iterateUntil([&] { return build.has_value(); }));
    // The outer optional is set and the inner one empty: cancelling resumes the coroutine with
    // none rather than leaving it suspended.
    EXPECT_EQ(*build, Answer(std::nullopt));
}

}  // namespace
}  // namespace halcyra
