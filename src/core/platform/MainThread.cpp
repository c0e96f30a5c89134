#include "core/platform/MainThread.h"

#include <glib.h>

namespace halcyra {
namespace {

gboolean runTask(gpointer data) noexcept {
    auto* task = static_cast<UniqueFunction*>(data);
    try {
        (*task)();
    } catch (...) {
        // Nothing may unwind into GLib; a task that wants its failure seen logs it.
        g_warning("a main-thread task threw an exception");
    }
    return G_SOURCE_REMOVE;
}

void deleteTask(gpointer data) noexcept {
    delete static_cast<UniqueFunction*>(data);
}

}  // namespace

MainThread::MainThread(GMainContext* context)
    : context_(g_main_context_ref(context != nullptr ? context : g_main_context_default())),
      owner_(std::this_thread::get_id()) {}

MainThread::~MainThread() {
    g_main_context_unref(context_);
}

void MainThread::post(UniqueFunction task) const {
    // An idle source at default priority keeps posted tasks in order with each
    // other and behind input and redraw work already queued.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runTask, new UniqueFunction(std::move(task)), deleteTask);
    g_source_attach(source, context_);
    g_source_unref(source);
}

MainThread& processMainThread() {
    static auto* main = new MainThread(nullptr);
    return *main;
}

bool MainThread::isCurrent() const {
    return std::this_thread::get_id() == owner_;
}

}  // namespace halcyra
