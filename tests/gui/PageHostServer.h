/*
 * Runs a poll loop on a background thread that accepts connections, collects each request up to
 * its blank line, answers it from a table of paths and closes the connection. The test's thread
 * fills the table and reads the record of paths, and one mutex guards both. The constructor
 * listens before it starts the thread, so the port is known and clients can connect once the
 * object exists. The destructor wakes the loop through a pipe and joins it before closing the
 * descriptors the loop polls.
 */
#pragma once

// A small HTTP server for the page host's tests: fixed answers (status, headers,
// body) per path on 127.0.0.1 at a port of its own, served from its own thread, and a
// record of every path asked for. Each answer closes its connection; idle connections
// (WebKit opens some ahead of time) never hold up the others.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halcyra::test {

class PageHostServer {
public:
    // Designated initialisers name just what differs from a plain HTML page, in declaration order.
    struct Answer {
        int status = 200;
        std::string contentType = "text/html; charset=utf-8";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };

    PageHostServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the kernel picks a free one; getsockname reads it back after bind.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 64) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            throw std::runtime_error("the test server cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PageHostServer() {
        const char wake = 0;
        (void)!::write(stop_[1], &wake, 1);
        // Joined before the closes below, since the loop still uses these descriptors.
        thread_.join();
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    PageHostServer(const PageHostServer&) = delete;
    PageHostServer& operator=(const PageHostServer&) = delete;

    // The key is the path as the client sends it, escapes kept and query left out; a second set
    // replaces the first.
    void set(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(answer);
    }
    void setPage(const std::string& path, std::string html) {
        set(path, Answer{.body = std::move(html)});
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The paths asked for so far (without their queries), oldest first.
    std::vector<std::string> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

private:
    void serve() {
        std::map<int, std::string> requests;  // connection → what it sent so far
        for (;;) {
            // Rebuilt each turn: 0 is the stop pipe, 1 the listener, connections start at 2.
            std::vector<pollfd> watched{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (const auto& [fd, text] : requests) watched.push_back({fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0) continue;
            if (watched[0].revents != 0) break;
            if (watched[1].revents & POLLIN) {
                if (int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    client >= 0) {
                    // Entered with empty text, it is polled from the next turn on.
                    requests[client];
                }
            }
            for (std::size_t i = 2; i < watched.size(); ++i) {
                if (watched[i].revents == 0) continue;
                const int fd = watched[i].fd;
                char buffer[4096];
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got > 0) requests[fd].append(buffer, static_cast<std::size_t>(got));
                // A request may arrive in pieces; without the blank line the connection waits for
                // more.
                if (got > 0 && requests[fd].find("\r\n\r\n") == std::string::npos) continue;
                if (got > 0) respond(fd, requests[fd]);
                ::close(fd);
                requests.erase(fd);
            }
        }
        for (const auto& [fd, text] : requests) ::close(fd);
    }

    void respond(int fd, const std::string& request) {
        // "GET /path?query HTTP/1.1"
        const auto start = request.find(' ') + 1;
        // In "GET /second?opened HTTP/1.1" start is 4 and the next space 18, so 14 characters are
        // taken; the cut at '?' leaves "/second".
        auto path = request.substr(start, request.find(' ', start) - start);
        path = path.substr(0, path.find('?'));
        Answer answer{.status = 404, .body = "not here"};
        {
            // The answer is copied under the lock, so the write below does not hold up set().
            std::lock_guard lock(mutex_);
            requested_.push_back(path);
            if (auto found = answers_.find(path); found != answers_.end()) answer = found->second;
        }
        std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                               (answer.status == 200 ? " OK" : " Other") + "\r\n" +
                               "Content-Type: " + answer.contentType + "\r\n" +
                               "Cache-Control: no-store\r\nConnection: close\r\n";
        for (const auto& [name, value] : answer.headers) response += name + ": " + value + "\r\n";
        response += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n";
        response += answer.body;
        // A write may take only part of the response; the loop goes on from there.
        for (std::size_t sent = 0; sent < response.size();) {
            const ssize_t n = ::write(fd, response.data() + sent, response.size() - sent);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requested_;
    std::thread thread_;
};

}  // namespace halcyra::test
