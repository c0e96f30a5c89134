#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace halcyra {

// What the desktop does with files and addresses on the shell's behalf. Whether the
// desktop succeeded is not reported, the person sees the result or nothing, except by
// `tryOpen`, for the cases where nothing would be worse than a word.
// Thread affinity: the main thread.
namespace workspace {

// Opens an address (a folder's file: address, a web page) with its default application.
void open(const std::string& uri);
// Opens an address like `open`, answering once, on the main thread, whether an
// application took it: false when none handles its scheme (a "mailto:" link without
// a mail program) or the launch failed.
void tryOpen(const std::string& uri, std::function<void(bool opened)> done);
// Shows a file selected in the file manager (org.freedesktop.FileManager1.ShowItems);
// without a file manager that answers, opens the folder that holds it.
void reveal(const std::filesystem::path& file);
// The file: address of a local path.
std::string fileUri(const std::filesystem::path& path);

}  // namespace workspace
}  // namespace halcyra
