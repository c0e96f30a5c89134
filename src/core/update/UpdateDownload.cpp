/*
 * Runs the two transfers on libcurl's easy interface and turns their failures into sentences. Each
 * one checks the address, initialises libcurl, makes a fresh handle and blocks in
 * curl_easy_perform, while callbacks on that same thread take the bytes: into a capped string for
 * the feed, straight into a new file for an archive. A callback ends a transfer through its return
 * value and leaves the reason in the struct it was handed, so those flags are judged before
 * libcurl's own result code.
 */
#include "core/update/UpdateDownload.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "core/base/CurlSupport.h"
#include "core/base/UniqueFd.h"
#include "core/update/UpdateSettings.h"

namespace halcyra {
namespace {

// A download that sees no byte for this long has stalled; waiting out the whole
// time limit would keep the person looking at a bar that never moves.
constexpr long kStallSeconds = 120;

// The feed's body, refused once it outgrows any plausible feed.
struct FeedBody {
    std::string text;
    bool tooLarge = false;
};

// libcurl takes a return value other than the number of bytes handed over as a write error and
// aborts, which is how both refusals here end the transfer. No exception may pass through
// libcurl's C frames, hence the catch around the append.
std::size_t appendFeed(char* data, std::size_t size, std::size_t count, void* target) noexcept {
    auto* body = static_cast<FeedBody*>(target);
    const std::size_t length = size * count;
    // The subtraction cannot wrap, because the text is not let past maxFeedBytes: with 1,048,000
    // bytes held, a piece of 576 still fits and one of 577 is refused.
    if (length > UpdateDownload::maxFeedBytes - body->text.size()) {
        body->tooLarge = true;
        return 0;
    }
    try {
        body->text.append(data, length);
    } catch (...) {
        // tooLarge stays unset here, so fetch reports libcurl's write error and not an oversized
        // feed.
        return 0;
    }
    return length;
}

// What writeArchive and checkStop share during one download. It owns nothing: the descriptor, the
// progress function and the stop flag must outlive curl_easy_perform. tooLong, writeError and
// stopped record which refusal ended the transfer.
struct ArchiveSink {
    int fd = -1;
    std::int64_t expected = 0;
    std::int64_t received = 0;
    bool tooLong = false;
    int writeError = 0;
    const UpdateDownload::Progress* progress = nullptr;
    const std::atomic<bool>* stop = nullptr;
    bool stopped = false;
};

std::size_t writeArchive(char* data, std::size_t size, std::size_t count, void* target) noexcept {
    auto* sink = static_cast<ArchiveSink*>(target);
    const std::size_t length = size * count;
    // Judged before writing, so the file does not grow past the announced length: with 1000 bytes
    // expected and 900 received, a piece of 101 is refused whole.
    if (static_cast<std::int64_t>(length) > sink->expected - sink->received) {
        sink->tooLong = true;
        return 0;
    }
    // write may take only part of the piece, or be interrupted before taking any; the loop resumes
    // at the first unwritten byte.
    for (std::size_t done = 0; done < length;) {
        const ssize_t wrote = ::write(sink->fd, data + done, length - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            sink->writeError = errno;
            return 0;
        }
        done += static_cast<std::size_t>(wrote);
    }
    sink->received += static_cast<std::int64_t>(length);
    // An empty Progress is allowed and simply skipped.
    if (*sink->progress) {
        try {
            (*sink->progress)(sink->received);
        } catch (...) {
            // Progress is only shown; the download goes on without it.
        }
    }
    return length;
}

// Called by libcurl about once a second even while nothing arrives, so a stop is
// noticed on a stalled connection too.
int checkStop(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* sink = static_cast<ArchiveSink*>(target);
    if (sink->stop->load()) {
        sink->stopped = true;
        // A value other than zero makes libcurl abort the transfer.
        return 1;
    }
    return 0;
}

// Loopback addresses are this computer's own: no proxy may see them, and nothing
// there has a reason to redirect.
void prepare(CURL* easy, const Url& address, std::chrono::milliseconds limit, char* error) {
    // The scheme alone decides, because both callers have already passed the address through
    // isAllowed, which lets http through for loopback hosts only.
    if (address.scheme() == "http") {
        prepareLocalRequest(easy, address.absoluteString(), limit, error);
    } else {
        prepareRequest(easy, address.absoluteString(), limit, error);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
}

UpdateDownload::Feed fetch(const Url& feed, std::chrono::milliseconds limit) {
    UpdateDownload::Feed answer;
    if (!UpdateDownload::isAllowed(feed)) {
        answer.failure =
            "The update feed address " + feed.absoluteString() + " is not an https address.";
        return answer;
    }
    try {
        ensureCurlInitialised();
    } catch (const std::exception& error) {
        answer.failure = std::string("Could not reach the update feed: ") + error.what() + ".";
        return answer;
    }
    CurlEasy easy(curl_easy_init());
    if (!easy) {
        answer.failure = "Could not reach the update feed: the HTTP library is out of memory.";
        return answer;
    }
    char error[CURL_ERROR_SIZE] = {};
    FeedBody body;
    prepare(easy.get(), feed, limit, error);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, appendFeed);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &body);
    const CURLcode result = curl_easy_perform(easy.get());
    // Comes before the result check: the abort from appendFeed also shows up as a libcurl error,
    // which would hide the real reason.
    if (body.tooLarge) {
        answer.failure = "The update feed is larger than 1 MB; it was not read.";
        return answer;
    }
    if (result != CURLE_OK) {
        answer.failure = "Could not reach the update feed: " + curlFailureText(result, error) + ".";
        return answer;
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        answer.failure = "The update feed could not be read (HTTP " + std::to_string(status) + ").";
        return answer;
    }
    answer.body = std::move(body.text);
    return answer;
}

std::optional<std::string> download(const Url& address, std::int64_t length,
                                    const std::filesystem::path& file,
                                    std::chrono::milliseconds limit,
                                    const UpdateDownload::Progress& progress,
                                    const std::atomic<bool>& stop) {
    if (!UpdateDownload::isAllowed(address)) {
        return "The update's address " + address.absoluteString() + " is not an https address.";
    }
    try {
        ensureCurlInitialised();
    } catch (const std::exception& error) {
        return std::string("The update could not be downloaded: ") + error.what() + ".";
    }
    // O_EXCL makes an existing file an error instead of overwriting it, and a symbolic link in its
    // place is not followed. Mode 0600 keeps other users out of the file.
    const UniqueFd fd(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return "The update could not be saved: " + std::generic_category().message(errno) + ".";
    CurlEasy easy(curl_easy_init());
    if (!easy) return "The update could not be downloaded: the HTTP library is out of memory.";

    char error[CURL_ERROR_SIZE] = {};
    ArchiveSink sink{.fd = fd.get(), .expected = length, .progress = &progress, .stop = &stop};
    CURL* h = easy.get();
    prepare(h, address, limit, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeArchive);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkStop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit above: under one byte a second for kStallSeconds ends the transfer
    // as timed out, even when `limit` is far off.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // An error page must not be mistaken for the archive's first bytes: the status
    // is judged before anything is written.
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    const CURLcode result = curl_easy_perform(h);

    // One sentence serves both directions: too many bytes, noticed in writeArchive, and too few,
    // noticed at the end.
    const std::string mismatch = "The update's download does not have the length the feed gives (" +
                                 std::to_string(length) + " bytes); it was not installed.";
    // The callbacks' own reasons go first, since each of them also leaves a generic libcurl error
    // in `result`.
    if (sink.stopped) return std::string("The download was stopped.");
    if (sink.tooLong) return mismatch;
    if (sink.writeError != 0) {
        return "The update could not be saved: " +
               std::generic_category().message(sink.writeError) + ".";
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // CURLOPT_FAILONERROR covers statuses from 400 up; a lower one such as 204 arrives as CURLE_OK
    // and has to be refused here.
    if (result == CURLE_HTTP_RETURNED_ERROR || (result == CURLE_OK && status != 200)) {
        return "The update could not be downloaded (HTTP " + std::to_string(status) + ").";
    }
    if (result != CURLE_OK) {
        return "The update could not be downloaded: " + curlFailureText(result, error) + ".";
    }
    // A transfer can end cleanly and still be short, for instance when the server sends 900 bytes
    // and the feed announced 1000.
    if (sink.received != length) return mismatch;
    return std::nullopt;
}

}  // namespace

bool UpdateDownload::isAllowed(const Url& address) {
    return UpdateSettings::isAllowedFeed(address);
}

UpdateDownload::Feed UpdateDownload::fetchFeed(const Url& feed,
                                               std::chrono::milliseconds limit) noexcept {
    // Expected failures come back from fetch as sentences; what is caught here is an exception
    // such as std::bad_alloc from building a string.
    try {
        return fetch(feed, limit);
    } catch (...) {
        Feed answer;
        answer.failure = "There is not enough memory to check for updates.";
        return answer;
    }
}

std::optional<std::string> UpdateDownload::fetchArchive(const Url& address, std::int64_t length,
                                                        const std::filesystem::path& file,
                                                        std::chrono::milliseconds limit,
                                                        const Progress& progress,
                                                        const std::atomic<bool>& stop) noexcept {
    // A partly written file stays on disk when an exception ends the download, just as after an
    // ordinary failure.
    try {
        return download(address, length, file, limit, progress, stop);
    } catch (...) {
        return std::string("There is not enough memory to download the update.");
    }
}

}  // namespace halcyra
