/*
 * Exercises the menu bar in real GTK windows: tests open menus through their popovers, then check
 * the tracking callbacks, item sensitivity, label texts and rendered pictures. The fixture puts
 * the bar's model on the application before a test opens a window, and keeps those windows so that
 * they can be destroyed afterwards. GTK maps, closes and paints from its main loop, so test bodies
 * run the loop until a condition holds before they check a result. The About texts are checked
 * twice, once in the dialog against the built bundle and once from a table that needs no window.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/KeyboardShortcutsView.h"
#include "app/MenuBar.h"
#include "core/platform/Bundle.h"
#include "gui/MenuTestSupport.h"
#include "gui/shell/ShellHarness.h"

namespace halcyra {
namespace {

using namespace std::chrono_literals;
using C = MenuCommand;
using test::menuItem;
using test::menuPopover;

// A main window showing the menu bar, as the application's windows do.
class MenuBarWindowTest : public test::MenuBarFixture {
protected:
    // The base fixture goes first because application_ and bar_ come from it. Windows opened later
    // take the menu bar from the application, so the model has to be set before openWindow runs.
    void SetUp() override {
        MenuBarFixture::SetUp();
        gtk_application_set_menubar(application_, bar_->model());
    }

    void TearDown() override {
        for (GtkWidget*& window : windows_) {
            // A slot is null when the test has already destroyed its window: the weak pointer
            // registered at opening clears it. Without the check the window would be destroyed
            // twice.
            if (window != nullptr) gtk_window_destroy(GTK_WINDOW(window));
        }
        // Work queued by the destruction, such as a last callback into this fixture, runs here,
        // before the base class tears down.
        test::drainMainContext();
        MenuBarFixture::TearDown();
    }

    // Returns once the window is mapped. A wait that runs out is recorded with EXPECT, since
    // ASSERT cannot be used in a function that returns a value, and the window is returned all the
    // same.
    GtkWindow* openWindow(bool showMenubar = true) {
        GtkWidget* window = gtk_application_window_new(application_);
        windows_.push_back(window);
        g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&windows_.back()));
        gtk_window_set_title(GTK_WINDOW(window), "Halcyra");
        gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
        gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), showMenubar);
        GtkWidget* content = gtk_label_new("Halcyra");
        gtk_widget_set_vexpand(content, TRUE);
        gtk_window_set_child(GTK_WINDOW(window), content);
        gtk_window_present(GTK_WINDOW(window));
        EXPECT_TRUE(test::iterateUntil([&] { return gtk_widget_get_mapped(window); }));
        return GTK_WINDOW(window);
    }

    void track(GtkWindow* window) {
        bar_->trackMenus(
            window, [this] { ++began_; }, [this] { ++ended_; });
    }

    // Collects the labels at any depth below root, so a menu item gives its title and its shortcut
    // as separate entries. Callers therefore look for one text among several instead of comparing
    // the whole list.
    static std::vector<std::string> labelTexts(GtkWidget* root) {
        std::vector<std::string> texts;
        for (GtkWidget* label : test::descendantsOfType(root, GTK_TYPE_LABEL)) {
            texts.emplace_back(gtk_label_get_text(GTK_LABEL(label)));
        }
        return texts;
    }

    // Where screenshots go: $HALCYRA_SCREENSHOT_DIR when set, else the test's folder.
    std::filesystem::path screenshot(const std::string& name) const {
        // An empty variable counts as unset; taken as a folder, it would put the pictures in the
        // working directory.
        const char* folder = std::getenv("HALCYRA_SCREENSHOT_DIR");
        return (folder != nullptr && *folder != '\0' ? std::filesystem::path(folder)
                                                     : folder_.path() / "shots") /
               name;
    }

    // Lets the frame clock paint what the last changes asked for.
    static void settle() {
        // The condition is never true, so the loop runs for the full 500 ms. Running out of time
        // is the expected end here, which is why the result is ignored.
        test::iterateUntil([] { return false; }, 500ms);
    }

    // These count stretches of menu use, not single popovers: going from File straight to Edit
    // leaves began_ at 1 and ended_ at 0.
    int began_ = 0;
    int ended_ = 0;
    std::vector<GtkWidget*> windows_;
};

// The window with its open popover drawn where the display shows it: the popup's
// position is relative to the window's surface, whose content may be inset (client-side
// decorations), as may the popover's.
bool saveWindowWithPopover(GtkWindow* window, GtkPopover* popover,
                           const std::filesystem::path& file) {
    // A popover has a surface of its own and is missing from a picture of its window, so the two
    // are rendered apart and then put together.
    GdkTexture* windowTexture = test::renderWidget(GTK_WIDGET(window));
    GdkTexture* popoverTexture = test::renderWidget(GTK_WIDGET(popover));
    if (windowTexture == nullptr || popoverTexture == nullptr) return false;
    double windowX = 0, windowY = 0, popoverX = 0, popoverY = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(window), &windowX, &windowY);
    gtk_native_get_surface_transform(GTK_NATIVE(popover), &popoverX, &popoverY);
    GdkSurface* popup = gtk_native_get_surface(GTK_NATIVE(popover));
    // Adding the popover's inset gives where its content starts on the window's surface; taking
    // off the window's inset makes that relative to the window's content. For example, a popup at
    // 20 with insets of 10 and 14 is drawn at 20 + 10 - 14 = 16.
    const float x =
        static_cast<float>(gdk_popup_get_position_x(GDK_POPUP(popup)) + popoverX - windowX);
    const float y =
        static_cast<float>(gdk_popup_get_position_y(GDK_POPUP(popup)) + popoverY - windowY);
    const auto width = static_cast<float>(gdk_texture_get_width(windowTexture));
    const auto height = static_cast<float>(gdk_texture_get_height(windowTexture));
    GtkSnapshot* snapshot = gtk_snapshot_new();
    const graphene_rect_t windowBounds = GRAPHENE_RECT_INIT(0, 0, width, height);
    gtk_snapshot_append_texture(snapshot, windowTexture, &windowBounds);
    const graphene_rect_t popoverBounds =
        GRAPHENE_RECT_INIT(x, y, static_cast<float>(gdk_texture_get_width(popoverTexture)),
                           static_cast<float>(gdk_texture_get_height(popoverTexture)));
    // Appended after the window, so it is painted on top of it.
    gtk_snapshot_append_texture(snapshot, popoverTexture, &popoverBounds);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    // The window's bounds are also the viewport: the picture gets the window's size, and any part
    // of the popover beyond its edge is cut off.
    GdkTexture* composite = gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(window)),
                                                        node, &windowBounds);
    gsk_render_node_unref(node);
    // Saving does not create folders, and the default "shots" folder may not exist yet.
    std::filesystem::create_directories(file.parent_path());
    const bool saved = gdk_texture_save_to_png(composite, file.c_str());
    g_object_unref(composite);
    g_object_unref(windowTexture);
    g_object_unref(popoverTexture);
    return saved;
}

bool savePopover(GtkPopover* popover, const std::filesystem::path& file) {
    GdkTexture* texture = test::renderWidget(GTK_WIDGET(popover));
    if (texture == nullptr) return false;
    std::filesystem::create_directories(file.parent_path());
    const bool saved = gdk_texture_save_to_png(texture, file.c_str());
    g_object_unref(texture);
    return saved;
}

TEST_F(MenuBarWindowTest, OpeningAndClosingMenusIsTold) {
    GtkWindow* window = openWindow();
    track(window);
    GtkPopover* file = menuPopover(window, "File");
    GtkPopover* edit = menuPopover(window, "Edit");
    ASSERT_NE(file, nullptr);
    ASSERT_NE(edit, nullptr);

    gtk_popover_popup(file);
    ASSERT_TRUE(test::iterateUntil([&] { return began_ == 1; }));
    // Moving to the next menu closes one and opens the other in one turn of the loop.
    gtk_popover_popdown(file);
    gtk_popover_popup(edit);
    // Runs whatever closing File has queued, so an end reported between the two menus would show
    // in the counts below.
    test::drainMainContext();
    EXPECT_EQ(began_, 1);
    EXPECT_EQ(ended_, 0);
    gtk_popover_popdown(edit);
    ASSERT_TRUE(test::iterateUntil([&] { return ended_ == 1; }));
    EXPECT_EQ(began_, 1);
}

TEST_F(MenuBarWindowTest, AMenuBarShownLaterAndAWindowClosedWithAMenuOpen) {
    GtkWindow* window = openWindow(false);
    // Tracking starts while the window has no menu bar, so the callbacks must also work for
    // popovers that are created later.
    track(window);
    EXPECT_EQ(menuPopover(window, "File"), nullptr);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
    GtkPopover* view = nullptr;
    ASSERT_TRUE(
        test::iterateUntil([&] { return (view = menuPopover(window, "View")) != nullptr; }));
    gtk_popover_popup(view);
    ASSERT_TRUE(test::iterateUntil([&] { return began_ == 1; }));
    // The menu is never closed by itself here; destroying its window has to count as the end. The
    // view pointer must not be used after this.
    gtk_window_destroy(window);
    ASSERT_TRUE(test::iterateUntil([&] { return ended_ == 1; }));
}

TEST_F(MenuBarWindowTest, TheFileMenuShowsStatesAndLinuxShortcuts) {
    GtkWindow* window = openWindow();
    GtkPopover* file = menuPopover(window, "File");
    ASSERT_NE(file, nullptr);
    gtk_popover_popup(file);
    ASSERT_TRUE(test::iterateUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(file)); }));

    // No window registered with the bridge: page commands are greyed, New Window is not.
    GtkWidget* newProject = menuItem(file, "New Project\u2026");
    GtkWidget* newWindow = menuItem(file, "New Window");
    GtkWidget* openRecent = menuItem(file, "Open Recent");
    ASSERT_NE(newProject, nullptr);
    ASSERT_NE(newWindow, nullptr);
    ASSERT_NE(openRecent, nullptr);
    EXPECT_FALSE(gtk_widget_is_sensitive(newProject));
    EXPECT_TRUE(gtk_widget_is_sensitive(newWindow));
    EXPECT_FALSE(gtk_widget_is_sensitive(openRecent));
    EXPECT_THAT(labelTexts(newWindow), ::testing::Contains("Ctrl+Alt+N"));
    EXPECT_THAT(labelTexts(menuItem(file, "New Run\u2026")), ::testing::Contains("Shift+Ctrl+R"));

    // The menu stays open, and the same item widget has to become sensitive without being opened
    // again.
    bridge_->hasWindow.set(true);
    ASSERT_TRUE(test::iterateUntil([&] { return gtk_widget_is_sensitive(newProject); }));

    const auto shot = screenshot("menu-bar-file-menu.png");
    settle();
    ASSERT_TRUE(saveWindowWithPopover(window, file, shot)) << shot;
    ASSERT_TRUE(savePopover(file, screenshot("menu-bar-file-popover.png")));
    // Reading the file back shows that it is a picture GTK can load and that it has the window's
    // width.
    GdkTexture* saved = gdk_texture_new_from_filename(shot.c_str(), nullptr);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(gdk_texture_get_width(saved), gtk_widget_get_width(GTK_WIDGET(window)));
    g_object_unref(saved);
}

TEST_F(MenuBarWindowTest, KeyboardShortcutsWindowScreenshot) {
    GtkWidget* window = gtk_application_window_new(application_);
    // Registered as in openWindow, so TearDown destroys this window too.
    windows_.push_back(window);
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&windows_.back()));
    gtk_window_set_title(GTK_WINDOW(window), "Keyboard Shortcuts");
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 720);
    gtk_window_set_child(GTK_WINDOW(window), KeyboardShortcutsView::create());
    gtk_window_present(GTK_WINDOW(window));
    ASSERT_TRUE(test::iterateUntil([&] { return gtk_widget_get_mapped(window); }));
    settle();
    ASSERT_TRUE(test::saveWindowPng(GTK_WINDOW(window), screenshot("keyboard-shortcuts.png")));

    // The list is taller than the window: its end, with the page's own keys.
    auto* scrolled =
        GTK_SCROLLED_WINDOW(test::descendantsOfType(window, GTK_TYPE_SCROLLED_WINDOW).at(0));
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(scrolled);
    // If everything fitted, scrolling would change nothing and the second picture would repeat the
    // first.
    EXPECT_GT(gtk_adjustment_get_upper(adjustment), gtk_adjustment_get_page_size(adjustment));
    // The furthest scroll position is the content's height less the visible part: 1500 with 700
    // visible gives 800.
    gtk_adjustment_set_value(adjustment, gtk_adjustment_get_upper(adjustment) -
                                             gtk_adjustment_get_page_size(adjustment));
    settle();
    ASSERT_TRUE(test::saveWindowPng(GTK_WINDOW(window), screenshot("keyboard-shortcuts-end.png")));
}

// About Halcyra shows what the built bundle records: the name, the version with its
// build number, and the copyright line.
TEST_F(MenuBarWindowTest, AboutShowsTheBundlesVersionAndCopyright) {
    // Needs the application bundle to be built already, as its property list supplies the expected
    // texts.
    const auto info = readPropertyListDictionary(std::filesystem::path(HALCYRA_BUILD_DIR) /
                                                 "Halcyra.app" / "Contents" / "Info.plist");
    ASSERT_TRUE(info.contains("CFBundleShortVersionString")) << info.dump();
    ASSERT_TRUE(info.contains("NSHumanReadableCopyright")) << info.dump();
    // With "1.2" and "45" this gives "Version 1.2 (45)". The two values must differ, since equal
    // ones are shown only once.
    const std::string version = "Version " + info["CFBundleShortVersionString"].get<std::string>() +
                                " (" + info["CFBundleVersion"].get<std::string>() + ")";
    const std::string copyright = info["NSHumanReadableCopyright"].get<std::string>();
    EXPECT_THAT(copyright, ::testing::StartsWith("Copyright \u00a9 "));

    GtkWindow* window = openWindow();
    MenuBar::presentAbout(window, info);
    GtkWindow* about = test::waitForWindow(GTK_TYPE_ABOUT_DIALOG);
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(about), window);
    EXPECT_STREQ(gtk_window_get_title(about), "About Halcyra");
    const auto texts = labelTexts(GTK_WIDGET(about));
    EXPECT_THAT(texts, ::testing::Contains("Halcyra"));
    EXPECT_THAT(texts, ::testing::Contains(version));
    EXPECT_THAT(texts, ::testing::Contains(copyright));
    settle();
    ASSERT_TRUE(test::saveWindowPng(about, screenshot("about.png")));
    // The dialog is not in windows_, so the test destroys it itself.
    gtk_window_destroy(about);
}

TEST(MenuBarAboutTextTest, VersionAndBuildAsTheStandardPanelShowsThem) {
    struct Case {
        const char* name;
        nlohmann::json info;
        std::string version;
        std::string copyright;
    };
    // A build number equal to the version is dropped, and a build alone takes the version's place.
    // Values that are not strings, such as the number 1.2 or true, count as absent, and a null
    // document gives two empty texts.
    const Case cases[] = {
        {"version and build",
         {{"CFBundleShortVersionString", "1.2"},
          {"CFBundleVersion", "45"},
          {"NSHumanReadableCopyright", "Copyright \u00a9 2026 Someone."}},
         "Version 1.2 (45)",
         "Copyright \u00a9 2026 Someone."},
        {"the same twice",
         {{"CFBundleShortVersionString", "3"}, {"CFBundleVersion", "3"}},
         "Version 3",
         ""},
        {"version only", {{"CFBundleShortVersionString", "1.2"}}, "Version 1.2", ""},
        {"build only", {{"CFBundleVersion", "45"}}, "Version 45", ""},
        {"nothing readable",
         {{"CFBundleShortVersionString", 1.2}, {"NSHumanReadableCopyright", true}},
         "",
         ""},
        {"no dictionary", nlohmann::json(), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto about = MenuBar::aboutText(c.info);
        EXPECT_EQ(about.version, c.version);
        EXPECT_EQ(about.copyright, c.copyright);
    }
}

}  // namespace
}  // namespace halcyra
