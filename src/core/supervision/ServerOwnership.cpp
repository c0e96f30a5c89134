/*
 * Decides whether the processes listening on a port may be stopped, working from facts handed in
 * by the caller and never touching a process itself. The port decision classifies holders one by
 * one through the ownership test, which in turn rests on one path rule that finds the bundle a
 * path lies in. The same path rule also tells whether a holder's parent is a running copy of the
 * application. A single holder that must be left alone settles the answer for the whole port.
 */
#include "core/supervision/ServerOwnership.h"

#include <utility>

namespace halcyra {

namespace {

constexpr std::string_view bundleName = "/Halcyra.app";
constexpr std::string_view bundleFolder = "/Halcyra.app/";

bool startsWith(std::string_view text, std::string_view prefix) {
    // A text shorter than the prefix is safe here: substr clamps the count, and the shorter piece
    // then compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The size test must come first, since the unsigned subtraction would wrap for a shorter text
    // and make substr throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string foreignReason(int port, const ProcessFacts& holder) {
    const std::string& program =
        holder.executablePath.empty() ? holder.name : holder.executablePath;
    return "Port " + std::to_string(port) + " is used by another program (" + program + ", pid " +
           std::to_string(holder.pid) + "), so Halcyra left it alone.";
}

std::string otherCopyReason(int port, std::int32_t appPid) {
    return "Port " + std::to_string(port) + " is used by another running Halcyra (app pid " +
           std::to_string(appPid) + "), so this one left it alone.";
}

}  // namespace

std::optional<std::string> ServerOwnership::halcyraBundle(
    std::string_view path, const std::optional<std::string>& ownBundle) {
    if (path.empty()) {
        return std::nullopt;
    }

    // The own bundle is tried before the fixed name, so a copy whose folder has been renamed is
    // still recognised. The character after the prefix must be a slash: with own "/opt/Foo.app",
    // the path "/opt/Foo.app2/x" has '2' there and does not match.
    if (ownBundle && !ownBundle->empty()) {
        std::string_view own = *ownBundle;
        if (own.back() == '/') {
            own.remove_suffix(1);
        }
        // "/" alone would contain every absolute path and name an empty bundle; no
        // application bundle is the root folder, so it is not used.
        if (!own.empty() && (path == own || (startsWith(path, own) && path.size() > own.size() &&
                                             path[own.size()] == '/'))) {
            return std::string(own);
        }
    }
    // The first match gives the outermost bundle: "/a/Halcyra.app/b/Halcyra.app/c" yields
    // "/a/Halcyra.app".
    if (const auto at = path.find(bundleFolder); at != std::string_view::npos) {
        return std::string(path.substr(0, at)) + std::string(bundleName);
    }
    if (endsWith(path, bundleName)) {
        return std::string(path);
    }
    return std::nullopt;
}

bool ServerOwnership::isHalcyraApp(const ProcessFacts& facts,
                                   const std::optional<std::string>& ownBundle) {
    const auto bundle = halcyraBundle(facts.executablePath, ownBundle);
    // Being inside the bundle is not enough: an executable under "Contents/Resources" belongs to
    // the bundle but is not the application.
    return bundle && startsWith(facts.executablePath, *bundle + "/Contents/MacOS/");
}

ServerOwnership::Owner ServerOwnership::owner(const ProcessFacts& of,
                                              const std::optional<std::string>& ownBundle,
                                              const std::optional<ServerRecord>& record) {
    // The start time is compared as well because the system reuses process ids; a later process
    // with the recorded pid does not match.
    if (record && record->pid == of.pid && record->startTime == of.startTime) {
        return Owner::halcyra("the server Halcyra started earlier (pid " +
                              std::to_string(record->pid) + ", from " + record->bundlePath + ")");
    }
    if (const auto bundle = halcyraBundle(of.executablePath, ownBundle)) {
        return Owner::halcyra("runs from " + *bundle);
    }
    // Catches a server whose executable lies outside the bundle, such as a system interpreter, but
    // whose working folder is inside it.
    if (const auto bundle = halcyraBundle(of.cwd, ownBundle)) {
        return Owner::halcyra("works in " + *bundle);
    }
    return Owner::foreign();
}

ServerOwnership::PortDecision ServerOwnership::decide(int port, const std::vector<Holder>& holders,
                                                      std::int32_t ownPid,
                                                      const std::optional<std::string>& ownBundle,
                                                      const std::optional<ServerRecord>& record) {
    if (holders.empty()) {
        return PortDecision::free();
    }

    // Both collect across the loop and are dropped by either early return, so a port with mixed
    // holders never yields a partial list to stop.
    std::vector<std::int32_t> pids;
    std::string noted;
    for (const Holder& holder : holders) {
        const Owner found = owner(holder.facts, ownBundle, record);
        if (found.kind == Owner::Kind::foreign) {
            return PortDecision::fallback(foreignReason(port, holder.facts));
        }
        // A parent that is neither this shell nor init, and is itself a copy of the
        // application, is still running and owns its server: stopping that server
        // would break the other copy.
        if (holder.parent && holder.parent->pid != ownPid && holder.facts.ppid != 1 &&
            isHalcyraApp(*holder.parent, ownBundle)) {
            return PortDecision::fallback(otherCopyReason(port, holder.parent->pid));
        }
        if (!noted.empty()) {
            noted += "; ";
        }
        noted += "pid ";
        noted += std::to_string(holder.facts.pid);
        noted += ' ';
        noted += found.description;
        pids.push_back(holder.facts.pid);
    }
    return PortDecision::reclaim(
        std::move(pids), "a Halcyra web server left running from an earlier launch: " + noted);
}

}  // namespace halcyra
