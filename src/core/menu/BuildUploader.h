#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/base/Url.h"
#include "core/platform/Pools.h"

namespace halcyra {

// Sends one build file to the local web server: a multipart/form-data POST with the
// field "target_id" and the file under "file". An application bundle (a folder
// named "*.app") is zipped first and sent as "Name.app.zip". The body is prepared
// in a working folder under the user's temporary folder ("halcyra-upload-" + a
// random UUID) and streamed from there, so neither the build nor the body is ever
// held in memory whole; the working folder is removed however the upload ends.
//
// The class keeps no state. Thread affinity: `upload` blocks for file and network
// work and belongs on the blocking pool; `asyncUpload` may be started from any
// thread.
class BuildUploader {
public:
    BuildUploader() = delete;

    // The request fails once no byte has gone out or come in for this long
    // (connecting included); a slow upload that keeps moving takes as long as it
    // needs.
    static constexpr std::chrono::seconds idleLimit{600};
    // How much of an answer's body is kept to look for its error text.
    static constexpr std::size_t answerLimit = 1'048'576;

    // Sends `file` for the target `targetId` with a POST to `address`. None when
    // the server took it (HTTP 2xx), else a finished sentence for the person:
    // "NAME is empty.", "NAME is 209.7 MB; builds are up to 200 MB.", "Could not
    // zip NAME: REASON.", "NAME changed while it was being read; …", "Could not
    // reach the server: REASON.", "The upload stopped: nothing was sent or received
    // for N seconds.", the "error" text of a JSON answer, or "The upload failed
    // (HTTP STATUS).". Never throws.
    //
    // NAME, also the file name the body declares, is the file's name with bytes
    // that are not UTF-8 replaced (repairUtf8), the name the page is told. The file
    // is sent at the size checked against the limit, or not at all. `idle` replaces
    // idleLimit (tests).
    static std::optional<std::string> upload(const std::filesystem::path& file,
                                             const std::string& targetId, const Url& address,
                                             std::chrono::milliseconds idle = idleLimit);

    // `upload` on the blocking pool, completing with void(std::optional<std::string>)
    // on the handler's associated executor.
    template <typename CompletionToken>
    static auto asyncUpload(std::filesystem::path file, std::string targetId, Url address,
                            CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(std::optional<std::string>)>(
            [](auto handler, std::filesystem::path path, std::string id, Url to) {
                auto job = [path = std::move(path), id = std::move(id), to = std::move(to)] {
                    return upload(path, id, to);
                };
                // runBlocking completes on the executor associated with what it is
                // given, so the adapter carries the handler's own.
                auto home = asio::get_associated_executor(handler);
                runBlocking(blockingPool(), std::move(job),
                            asio::bind_executor(std::move(home),
                                                [handler = std::move(handler)](
                                                    std::exception_ptr error,
                                                    std::optional<std::string> outcome) mutable {
                                                    if (error) outcome = unexpectedFailure(error);
                                                    std::move(handler)(std::move(outcome));
                                                }));
            },
            token, std::move(file), std::move(targetId), std::move(address));
    }

private:
    // The sentence for an exception that escaped the upload's own handling.
    static std::string unexpectedFailure(std::exception_ptr error);
};

}  // namespace halcyra
