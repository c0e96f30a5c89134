#pragma once

#include <filesystem>
#include <functional>
#include <string>

using GtkWindow = struct _GtkWindow;

namespace halcyra {

// What the desktop does with files and addresses on the shell's behalf. `open` does
// not report whether the desktop succeeded; the other operations do, and
// `openOrTell` and `revealOrTell` tell the person when it did not, for the places
// where nothing visible would leave them wondering.
// Thread affinity: the main thread.
namespace workspace {

// Opens an address (a folder's file: address, a web page) with its default application.
void open(const std::string& uri);
// Opens an address like `open`, answering once, on the main thread, whether an
// application took it: false when none handles its scheme or type (a "mailto:" link
// without a mail program, a folder without a file manager) or the launch failed.
void tryOpen(const std::string& uri, std::function<void(bool opened)> done);
// Shows a file selected in the file manager (org.freedesktop.FileManager1.ShowItems);
// without a file manager that answers, opens the folder that holds it. Answers once,
// on the main thread, whether either worked.
void tryReveal(const std::filesystem::path& file, std::function<void(bool shown)> done);
// Tells the person in one alert that the desktop could not open `uri`, naming the
// path (for a file: address) or the address, so they can open it by hand. On
// `window`, else on the active window, else application-modal.
void tellCouldNotOpen(const std::string& uri, GtkWindow* window);
// Like `tellCouldNotOpen`, for a file the file manager could not show.
void tellCouldNotReveal(const std::filesystem::path& file, GtkWindow* window);
// `tryOpen`, then `tellCouldNotOpen` when nothing opened it.
void openOrTell(const std::string& uri, GtkWindow* window);
// `tryReveal`, then `tellCouldNotReveal` when nothing showed it.
void revealOrTell(const std::filesystem::path& file, GtkWindow* window);
// The file: address of a local path.
std::string fileUri(const std::filesystem::path& path);

}  // namespace workspace
}  // namespace halcyra
