#include "core/menu/BuildUploader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/base/ByteCount.h"
#include "core/base/CurlSupport.h"
#include "core/base/FolderZip.h"
#include "core/base/RandomUuid.h"
#include "core/base/UniqueFd.h"
#include "core/base/Utf8.h"
#include "core/base/WorkFolder.h"
#include "core/menu/BuildFile.h"
#include "core/menu/MultipartForm.h"

namespace halcyra {
namespace {

namespace fs = std::filesystem;

// The folder the working folder goes into. The standard lookup refuses a TMPDIR
// that does not exist yet; that folder is then made with the working folder, and a
// failure to make it names it.
fs::path temporaryFolder() {
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    if (!error) return folder;
    if (const char* named = std::getenv("TMPDIR"); named != nullptr && named[0] != '\0') {
        return named;
    }
    return "/tmp";
}

std::string systemReason(int error) {
    return std::generic_category().message(error);
}

struct SentBody {
    int fd = -1;
    int readError = 0;
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* data) noexcept {
    auto* body = static_cast<SentBody*>(data);
    for (;;) {
        const ssize_t got = ::read(body->fd, buffer, size * count);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        body->readError = errno;
        return CURL_READFUNC_ABORT;
    }
}

// libcurl rewinds the body when it has to send the request again.
int seekBody(void* data, curl_off_t offset, int origin) noexcept {
    const auto* body = static_cast<const SentBody*>(data);
    return ::lseek(body->fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL
                                                                     : CURL_SEEKFUNC_OK;
}

// Keeps the start of the answer and drops the rest: only a short error object is
// ever looked for in it, and a misbehaving server must not fill the memory.
std::size_t keepAnswerStart(char* data, std::size_t size, std::size_t count,
                            void* answer) noexcept {
    auto* kept = static_cast<std::string*>(answer);
    const std::size_t length = size * count;
    try {
        kept->append(data, std::min(length, BuildUploader::answerLimit - kept->size()));
    } catch (...) {
        return 0;
    }
    return length;
}

struct HeaderListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

void appendHeader(HeaderList& list, const std::string& header) {
    // The list's head stays the same once there is one; on failure the list is
    // left as it was.
    curl_slist* head = curl_slist_append(list.get(), header.c_str());
    if (head == nullptr) throw std::bad_alloc();
    if (head != list.get()) list.reset(head);
}

std::string refusal(long status, const std::string& answer) {
    const nlohmann::json object =
        nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    if (object.is_object()) {
        const auto error = object.find("error");
        // An empty text would be no sentence at all.
        if (error != object.end() && error->is_string() &&
            !error->get_ref<const std::string&>().empty()) {
            return error->get<std::string>();
        }
    }
    return "The upload failed (HTTP " + std::to_string(status) + ").";
}

// Watches a transfer for progress: libcurl calls this at least once a second, also
// while nothing moves.
struct Progress {
    std::chrono::milliseconds idle;
    std::chrono::steady_clock::time_point lastMoved = std::chrono::steady_clock::now();
    curl_off_t sent = 0;
    curl_off_t received = 0;
    bool stalled = false;
};

int watchProgress(void* data, curl_off_t, curl_off_t receivedNow, curl_off_t,
                  curl_off_t sentNow) noexcept {
    auto* progress = static_cast<Progress*>(data);
    const auto now = std::chrono::steady_clock::now();
    if (sentNow != progress->sent || receivedNow != progress->received) {
        progress->sent = sentNow;
        progress->received = receivedNow;
        progress->lastMoved = now;
        return 0;
    }
    if (now - progress->lastMoved < progress->idle) return 0;
    progress->stalled = true;
    return 1;
}

std::string idleText(std::chrono::milliseconds idle) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(idle).count();
    if (seconds >= 1) {
        return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
    }
    return std::to_string(idle.count()) + " ms";
}

// POSTs the body file; none when the server took it, else the sentence.
std::optional<std::string> post(const fs::path& bodyFile, const std::string& contentType,
                                const Url& address, std::chrono::milliseconds idle) {
    try {
        ensureCurlInitialised();
    } catch (const std::exception& error) {
        return std::string("Could not reach the server: ") + error.what() + ".";
    }
    SentBody body;
    const UniqueFd fd(::open(bodyFile.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat facts {};
    if (!fd || ::fstat(fd.get(), &facts) != 0) {
        return "Could not read " + bodyFile.string() + ": " + systemReason(errno) + ".";
    }
    body.fd = fd.get();

    CurlEasy easy(curl_easy_init());
    if (!easy) return "Could not reach the server: the HTTP library is out of memory.";
    CURL* h = easy.get();
    char error[CURL_ERROR_SIZE] = {};
    prepareLocalRequest(h, address.absoluteString(), idle, error);
    // A time-out as the request's own means no progress for that long, not a limit
    // on the whole: a large build over a slow link must be able to finish.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
    Progress progress{idle};
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watchProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    HeaderList headers;
    appendHeader(headers, "Content-Type: " + contentType);
    // Without this libcurl would wait for a "100 Continue" before a large body.
    appendHeader(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(facts.st_size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &body);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &body);
    std::string answer;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keepAnswerStart);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);

    const CURLcode result = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A server may answer (say, 413) before it has read the whole body and close the
    // connection: its answer is what the person needs, not the broken send.
    if (result != CURLE_OK && status == 0) {
        if (progress.stalled) {
            return "The upload stopped: nothing was sent or received for " + idleText(idle) + ".";
        }
        if (body.readError != 0) {
            return "Could not read " + bodyFile.string() + ": " + systemReason(body.readError) +
                   ".";
        }
        return "Could not reach the server: " + curlFailureText(result, error) + ".";
    }
    if (status >= 200 && status <= 299) return std::nullopt;
    return refusal(status, answer);
}

std::optional<std::string> send(const fs::path& file, const std::string& targetId,
                                const Url& address, std::chrono::milliseconds idle) {
    const WorkFolder work(temporaryFolder() / ("halcyra-upload-" + randomUuid()));
    std::error_code error;
    fs::create_directories(work.path(), error);
    if (error) {
        return "Could not create the folder " + work.path().string() + ": " + error.message() + ".";
    }

    // "Shop.app/" names the folder Shop.app. The server and the page are told the
    // same name, and the page takes text only: bytes that are not UTF-8 are
    // replaced in both.
    const fs::path source = file.has_filename() ? file : file.parent_path();
    const std::string sourceName = repairUtf8(source.filename().string());
    std::string declaredName = sourceName;
    fs::path sent = file;
    if (BuildFile::needsZipping(file)) {
        declaredName += ".zip";
        sent = work.path() / declaredName;
        try {
            FolderZip::write(source, sent, FolderZip::Permissions::kept);
        } catch (const FolderZip::Failure& failure) {
            return "Could not zip " + sourceName + ": " + failure.what() + ".";
        }
    }

    struct stat facts {};
    if (::stat(sent.c_str(), &facts) != 0 || facts.st_size < 1) return declaredName + " is empty.";
    if (facts.st_size > BuildFile::maxBytes) {
        return declaredName + " is " + formatFileSize(facts.st_size) + "; builds are up to " +
               std::to_string(BuildFile::maxBytes / 1'048'576) + " MB.";
    }

    MultipartForm form("HalcyraBoundary-" + randomUuid());
    form.add("target_id", targetId);
    const fs::path bodyFile = work.path() / "body";
    try {
        form.write(sent, static_cast<std::uint64_t>(facts.st_size), "file", declaredName, bodyFile);
    } catch (const std::runtime_error& failure) {
        return failure.what();
    }
    return post(bodyFile, form.contentType(), address, idle);
}

}  // namespace

std::optional<std::string> BuildUploader::upload(const fs::path& file, const std::string& targetId,
                                                 const Url& address,
                                                 std::chrono::milliseconds idle) {
    try {
        return send(file, targetId, address, idle);
    } catch (...) {
        return unexpectedFailure(std::current_exception());
    }
}

std::string BuildUploader::unexpectedFailure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
        return "There is not enough memory to upload the build.";
    } catch (const std::exception& failure) {
        return std::string("The upload failed: ") + failure.what() + ".";
    } catch (...) {
        return "The upload failed.";
    }
}

}  // namespace halcyra
