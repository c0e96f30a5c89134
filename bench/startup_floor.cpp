// The floor of the stack for startup_bench: the least a GTK 4 + WebKitGTK program
// can do to show the stand-in page. It starts the bundle's web server, asks its
// health endpoint every 250 ms from a worker thread (as the shell's supervisor
// does), then loads the page in a 1440 by 900 window and appends "page loaded" to
// LOG when WebKit reports the load finished. SIGTERM or SIGINT stop the server and
// end the program.
//
// Usage: startup_floor RESOURCES DATA_FOLDER PORT LOG
#include <curl/curl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Main owns the one instance on its stack and passes its address as user data to the GTK callbacks
// and the poller thread. It must therefore outlive both the main loop and that thread, which main
// ensures by joining before it returns.
struct Floor {
    std::string resources;
    std::string data;
    std::string port;
    std::string log;
    // Stays -1 until a spawn succeeds, so main signals and waits for a server only when one
    // exists.
    pid_t server = -1;
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    std::thread poller;
    // The one member written while the poller may be running, hence atomic.
    std::atomic<bool> stopping{false};
    bool logged = false;
};

// libcurl treats a return value other than the number of bytes offered as a write error and aborts
// the transfer, so the full size is returned after appending. A body may arrive in several calls.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// True only for a completed transfer with status 200 whose body holds "ok":true written without a
// space. A refused connection, usual while the server is still starting, just counts as not yet
// healthy.
bool healthy(const std::string& url) {
    CURL* curl = curl_easy_init();
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps proxy variables in the environment from diverting a loopback request.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Also limits how long main can wait for the poller at exit: one probe of up to 2 s plus one
    // 250 ms sleep.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    long status = 0;
    const bool done = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return done && status == 200 && body.find("\"ok\":true") != std::string::npos;
}

// Returns the child's process id, or -1 when it could not be spawned. The child gets just the four
// variables listed here and inherits nothing else from this program's environment.
pid_t startServer(const Floor& floor) {
    const std::string web = floor.resources + "/web";
    const std::string node = floor.resources + "/node";
    std::vector<std::string> environment = {
        "PORT=" + floor.port, "HALCYRA_HOME=" + floor.data,
        "PATH=" + floor.resources + "/node-bin:/usr/local/bin:/usr/bin:/bin", "HOME=" + floor.data};
    // These pointers borrow the strings' own buffers, so the environment vector must stay
    // unchanged until posix_spawn returns.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string script = web + "/server.js";
    char* argv[] = {const_cast<char*>(node.c_str()), script.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string serverLog = floor.data + "/web.log";
    posix_spawn_file_actions_addopen(&actions, 1, serverLog.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // The child applies the actions in the order they were added: descriptor 1 must already be the
    // log file when it is copied to 2, or errors would go elsewhere.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, web.c_str());
    pid_t pid = -1;
    // posix_spawn returns the error number itself, with 0 for success.
    const int error = posix_spawn(&pid, node.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// Opening and closing the file for each line flushes it at once, so a program polling the log sees
// the line without delay.
void appendLine(const std::string& path, const std::string& line) {
    if (FILE* file = std::fopen(path.c_str(), "a")) {
        std::fputs((line + "\n").c_str(), file);
        std::fclose(file);
    }
}

// WebKit emits this signal for several stages of one load. Only the finished stage counts, and the
// flag keeps a later load from adding a second line.
void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    if (event != WEBKIT_LOAD_FINISHED || floor->logged) return;
    floor->logged = true;
    appendLine(floor->log, "page loaded");
}

// Runs on the main thread as an idle callback, because the web view may not be touched from the
// poller. G_SOURCE_REMOVE makes it run once.
gboolean loadPage(gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    const std::string url = "http://127.0.0.1:" + floor->port + "/";
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(floor->view), url.c_str());
    return G_SOURCE_REMOVE;
}

void activate(GtkApplication* app, gpointer data) {
    auto* floor = static_cast<Floor*>(data);
    floor->window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(floor->window), 1440, 900);
    floor->view = webkit_web_view_new();
    // Connected before the poller can request a load, so the finished event cannot be missed.
    g_signal_connect(floor->view, "load-changed", G_CALLBACK(onLoadChanged), floor);
    gtk_window_set_child(GTK_WINDOW(floor->window), floor->view);
    gtk_window_present(GTK_WINDOW(floor->window));

    // The window is already presented here, so its set-up and the server's start overlap.
    floor->server = startServer(*floor);
    if (floor->server < 0) {
        std::fprintf(stderr, "startup_floor: could not start the web server\n");
        g_application_quit(G_APPLICATION(app));
        return;
    }
    floor->poller = std::thread([floor] {
        const std::string health = "http://127.0.0.1:" + floor->port + "/api/health";
        while (!floor->stopping) {
            if (healthy(health)) {
                // Queues the load on the main loop and ends the thread; the first healthy answer
                // is the last probe.
                g_idle_add(loadPage, floor);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
}

// GLib calls this from the main loop, not in signal context, so quitting the application here is
// allowed.
gboolean onSignal(gpointer data) {
    g_application_quit(G_APPLICATION(data));
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: startup_floor RESOURCES DATA_FOLDER PORT LOG\n");
        return 2;
    }
    // Done before the poller exists, since global set-up belongs ahead of threads that use
    // libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Floor floor{argv[1], argv[2], argv[3], argv[4]};
    // Non-unique, so each launch activates its own window instead of handing over to an instance
    // already running.
    GtkApplication* app = gtk_application_new("com.halcyra.startupfloor", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), &floor);
    g_unix_signal_add(SIGTERM, onSignal, app);
    g_unix_signal_add(SIGINT, onSignal, app);
    // Passes on the program name alone; otherwise GApplication would try to interpret the four
    // positional arguments itself.
    char* noArguments[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, noArguments);
    // The flag must be set before the join, or a poller still waiting for a healthy answer would
    // never end. The thread may also not be joinable, when the server failed to start.
    floor.stopping = true;
    if (floor.poller.joinable()) floor.poller.join();
    if (floor.server > 0) {
        kill(floor.server, SIGTERM);
        // Reaps the server and holds back the exit until it has ended.
        waitpid(floor.server, nullptr, 0);
    }
    g_object_unref(app);
    return status;
}
