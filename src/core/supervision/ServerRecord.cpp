/*
 * Converts the web server's record to and from JSON text and leaves the file access to RunFile.
 * Writing encodes the fields first and then hands over the finished text; reading fetches the text
 * and passes it through the strict decoder. The decoder fills a record only after the required
 * fields have passed their checks, so callers get a complete record or none.
 */
#include "core/supervision/ServerRecord.h"

#include <nlohmann/json.hpp>

#include "core/base/JsonInteger.h"
#include "core/base/PrettyJson.h"
#include "core/supervision/RunFile.h"

namespace halcyra {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* fileName = "web-server.json";

// Missing and null both read as none; any other non-text value spoils the record.
bool optionalText(const json& object, const char* key, std::optional<std::string>& out) {
    const auto it = object.find(key);
    // The iterator must be compared with end before it is dereferenced for the null test.
    if (it == object.end() || it->is_null()) {
        out.reset();
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

}  // namespace

fs::path ServerRecord::url(const fs::path& home) {
    return RunFile::url(home, fileName);
}

std::string ServerRecord::encoded() const {
    json object = {
        {"appPid", appPid}, {"bundlePath", bundlePath}, {"pid", pid},
        {"port", port},     {"startTime", startTime},
    };
    // An absent value gets no key at all rather than a null, though decode accepts both forms.
    if (version) {
        object["version"] = *version;
    }
    if (build) {
        object["build"] = *build;
    }
    return prettyJson(object);
}

std::optional<ServerRecord> ServerRecord::decode(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the next test.
    const json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) {
        return std::nullopt;
    }

    // The pointers refer into the parsed object, so they are valid only while it lives and stays
    // unchanged.
    const auto field = [&](const char* key) -> const json* {
        const auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    const json* pid = field("pid");
    const json* startTime = field("startTime");
    const json* port = field("port");
    const json* bundlePath = field("bundlePath");
    const json* appPid = field("appPid");
    // The type of bundlePath is tested here because get<std::string>() further down would throw on
    // any other type.
    if (!pid || !startTime || !port || !bundlePath || !appPid || !bundlePath->is_string()) {
        return std::nullopt;
    }

    ServerRecord record;
    const auto pidValue = jsonInteger<std::int32_t>(*pid);
    const auto startTimeValue = jsonInteger<std::uint64_t>(*startTime);
    const auto portValue = jsonInteger<int>(*port);
    const auto appPidValue = jsonInteger<std::int32_t>(*appPid);
    // One integer that does not convert rejects the whole record, so a default 0 never stands in
    // for a bad pid or start time.
    if (!pidValue || !startTimeValue || !portValue || !appPidValue) {
        return std::nullopt;
    }
    record.pid = *pidValue;
    record.startTime = *startTimeValue;
    record.port = *portValue;
    record.bundlePath = bundlePath->get<std::string>();
    record.appPid = *appPidValue;
    if (!optionalText(object, "version", record.version) ||
        !optionalText(object, "build", record.build)) {
        return std::nullopt;
    }
    return record;
}

std::optional<std::string> ServerRecord::write(const fs::path& home) const {
    return RunFile::write(home, fileName, encoded());
}

std::optional<ServerRecord> ServerRecord::read(const fs::path& home) {
    const auto contents = RunFile::read(home, fileName);
    // A file that cannot be read and one that does not decode look the same to the caller.
    if (!contents) {
        return std::nullopt;
    }
    return decode(*contents);
}

void ServerRecord::remove(const fs::path& home) noexcept {
    RunFile::remove(home, fileName);
}

}  // namespace halcyra
