#pragma once

namespace halcyra {

// Everything the enabling rule looks at, gathered by the menu bridge each time
// the menus are validated. A plain value: copy it, compare it, build it with
// designated initializers (fields left out are false, and the zoom is 1.0).
// Thread affinity: none.
struct MenuContext {
    // A page window is registered and is the current one.
    bool hasWindow = false;
    // The current page has reported its state.
    bool hasPage = false;
    // That state names an open project.
    bool hasProject = false;
    // The current web view can go back / forward.
    bool canGoBack = false;
    bool canGoForward = false;
    // The value of the page zoom all windows share: one of the zoom steps from 0.5
    // to 3.0 as the bridge fills it, 1.0 being actual size.
    double zoom = 1.0;
    // A build upload is running.
    bool uploading = false;
    // The updater would start a check now.
    bool canCheckForUpdates = false;

    friend bool operator==(const MenuContext&, const MenuContext&) = default;
};

}  // namespace halcyra
