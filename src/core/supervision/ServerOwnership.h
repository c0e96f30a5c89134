#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/supervision/ProcessFacts.h"
#include "core/supervision/ServerRecord.h"

namespace halcyra {

// Who holds the preferred port, and what the port claim does about it: take it back
// from a web server an earlier launch of this application left running, or leave it
// alone (another program, or the web server of another copy still running) and fall
// back to another port with a sentence that says why.
//
// Thread affinity: none. Every operation is pure (no file system, no processes).
class ServerOwnership {
public:
    ServerOwnership() = delete;

    // A process listening on the port, with its parent's facts when known.
    struct Holder {
        ProcessFacts facts;
        std::optional<ProcessFacts> parent;
        friend bool operator==(const Holder&, const Holder&) = default;
    };

    // Whether a holder belongs to this application, and the text that says why.
    struct Owner {
        enum class Kind { halcyra, foreign };
        Kind kind = Kind::foreign;
        std::string description;  // empty for foreign

        static Owner halcyra(std::string description) {
            return {Kind::halcyra, std::move(description)};
        }
        static Owner foreign() { return {Kind::foreign, {}}; }
        friend bool operator==(const Owner&, const Owner&) = default;
    };

    // What the claim does with the port.
    struct PortDecision {
        enum class Kind { reclaim, fallback, free };
        Kind kind = Kind::free;
        std::vector<std::int32_t> pids;  // reclaim only: the holders to stop, in order
        std::string reason;              // reclaim and fallback

        static PortDecision reclaim(std::vector<std::int32_t> pids, std::string reason) {
            return {Kind::reclaim, std::move(pids), std::move(reason)};
        }
        static PortDecision fallback(std::string reason) {
            return {Kind::fallback, {}, std::move(reason)};
        }
        static PortDecision free() { return {Kind::free, {}, {}}; }
        friend bool operator==(const PortDecision&, const PortDecision&) = default;
    };

    // The application bundle `path` lies in: the own bundle (without a trailing "/")
    // when the path is it or inside it; else the path up to and including the first
    // "/Halcyra.app/" folder, or the path itself when it ends with "/Halcyra.app".
    // None for an empty path or one outside every such bundle. Exact, case-sensitive
    // comparisons. An own bundle path that is empty, or "/" alone, is not used.
    static std::optional<std::string> halcyraBundle(std::string_view path,
                                                    const std::optional<std::string>& ownBundle);

    // The process runs an executable in the "Contents/MacOS" folder of a bundle that
    // halcyraBundle recognises: a running copy of this application.
    static bool isHalcyraApp(const ProcessFacts& facts,
                             const std::optional<std::string>& ownBundle);

    // First match wins: the record's server (same pid and start time), an executable
    // inside a recognised bundle ("runs from ..."), a working folder inside one
    // ("works in ..."); otherwise foreign.
    static Owner owner(const ProcessFacts& of, const std::optional<std::string>& ownBundle,
                       const std::optional<ServerRecord>& record);

    // Free when nobody holds the port; fallback at the first foreign holder or the
    // first holder whose parent is another running copy; otherwise reclaim every
    // holder, in the given order.
    static PortDecision decide(int port, const std::vector<Holder>& holders, std::int32_t ownPid,
                               const std::optional<std::string>& ownBundle,
                               const std::optional<ServerRecord>& record);
};

}  // namespace halcyra
