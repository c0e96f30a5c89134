/*
 * Turns a worker's ids, start time and bundle path into JSON text and back, and leaves the file
 * access itself to RunFile. Writing passes the encoded text on; reading passes the file's text to
 * the decoder, so a file that cannot be read and one that does not decode both end as none and the
 * caller cannot tell them apart.
 */
#include "core/supervision/WorkerRecord.h"

#include <nlohmann/json.hpp>

#include "core/base/JsonInteger.h"
#include "core/base/PrettyJson.h"
#include "core/supervision/RunFile.h"

namespace halcyra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr const char* fileName = "worker.json";
}  // namespace

fs::path WorkerRecord::url(const fs::path& home) {
    return RunFile::url(home, fileName);
}

std::string WorkerRecord::encoded() const {
    return prettyJson(json{
        {"appPid", appPid}, {"bundlePath", bundlePath}, {"pid", pid}, {"startTime", startTime}});
}

std::optional<WorkerRecord> WorkerRecord::decode(std::string_view text) {
    // With exceptions off, malformed text parses to a discarded value. That is not an object
    // either, so the one test below also rejects bad syntax, arrays and bare numbers.
    const json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto pid = object.find("pid");
    const auto startTime = object.find("startTime");
    const auto appPid = object.find("appPid");
    const auto bundlePath = object.find("bundlePath");
    if (pid == object.end() || startTime == object.end() || appPid == object.end() ||
        bundlePath == object.end() || !bundlePath->is_string()) {
        return std::nullopt;
    }
    // Each field's own type sets its range: a "pid" of 3000000000 does not fit 32 signed bits, so
    // the whole record is none.
    const auto pidValue = jsonInteger<std::int32_t>(*pid);
    const auto startTimeValue = jsonInteger<std::uint64_t>(*startTime);
    const auto appPidValue = jsonInteger<std::int32_t>(*appPid);
    if (!pidValue || !startTimeValue || !appPidValue) {
        return std::nullopt;
    }
    return WorkerRecord{.pid = *pidValue,
                        .startTime = *startTimeValue,
                        .appPid = *appPidValue,
                        .bundlePath = bundlePath->get<std::string>()};
}

std::optional<std::string> WorkerRecord::write(const fs::path& home) const {
    return RunFile::write(home, fileName, encoded());
}

std::optional<WorkerRecord> WorkerRecord::read(const fs::path& home) {
    const auto contents = RunFile::read(home, fileName);
    if (!contents) {
        return std::nullopt;
    }
    return decode(*contents);
}

void WorkerRecord::remove(const fs::path& home) noexcept {
    RunFile::remove(home, fileName);
}

}  // namespace halcyra
