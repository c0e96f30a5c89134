/*
 * Answers questions about running processes by reading the text files and links under /proc. Small
 * parsers turn stat, status and the TCP tables into values, and the ProcessInspector methods
 * combine them, either for one pid or by walking allPids(). Processes can vanish between two
 * reads, so an entry that cannot be read is skipped or yields an empty result. Only the boot time
 * and the tick rate are kept between calls; a pid together with its start time identifies a
 * process, since pids are reused.
 */
#include "core/supervision/ProcessFacts.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>

#include "core/base/FdIo.h"
#include "core/base/Utf8.h"

namespace halcyra {
namespace {

// readlink writes no terminator and returns the byte count, so the buffer is cut to that length.
// An empty string stands for every failure, such as a process that has ended or a link this user
// may not read.
std::string readLink(const std::string& path) {
    std::string buffer(4096, '\0');
    const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (length <= 0) return {};
    buffer.resize(static_cast<std::size_t>(length));
    return repairUtf8(buffer);
}

// Succeeds only when the whole text is one number that fits Int: "12a", an empty text and an
// overflowing value all give none. Blanks and a plus sign are removed first because from_chars
// accepts neither.
template <typename Int>
std::optional<Int> parseInt(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    Int value{};
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n';
}

// The fields are views into the caller's text, which must outlive them. Runs of blanks count as
// one separator, so no field is ever empty.
std::vector<std::string_view> splitWhitespace(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    return fields;
}

// Boot time in microseconds since 1970. Read once: the kernel derives "btime" from
// the current wall clock, so two reads can differ by a second, and start times of
// one process must compare equal for the life of the shell.
std::uint64_t bootTimeMicroseconds() {
    // A failed read gives 0, and that is kept for the life of the process as well; start times
    // then count from boot instead of 1970 but still compare equal with each other.
    static const std::uint64_t bootTime = [] {
        const auto stat = readWholeFile("/proc/stat");
        if (!stat) return std::uint64_t{0};
        // The leading line feed ties the match to the start of a line. It is part of the 7
        // characters skipped below: for "\nbtime 1700000000\n", end is at + 17, which leaves the
        // 10 digits.
        const auto at = stat->find("\nbtime ");
        if (at == std::string::npos) return std::uint64_t{0};
        const auto end = stat->find('\n', at + 1);
        auto seconds = parseInt<std::uint64_t>(
            std::string_view(*stat).substr(at + 7, end == std::string::npos ? end : end - at - 7));
        return seconds.value_or(0) * 1'000'000;
    }();
    return bootTime;
}

// Values as the kernel prints them: startTicks counts clock ticks since boot, and comm has not
// been through repairUtf8 yet.
struct StatLine {
    char state = '?';
    std::int32_t ppid = 0;
    std::int32_t pgid = 0;
    std::uint64_t startTicks = 0;
    std::string comm;
};

// /proc/PID/stat: "pid (comm) state ppid pgrp session ... starttime(22) ...". The
// command name may hold spaces and parentheses, so fields are counted from the
// last ")".
std::optional<StatLine> readStat(std::int32_t pid) {
    const auto text = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return std::nullopt;
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    const auto fields = splitWhitespace(std::string_view(*text).substr(close + 1));
    // fields[0] is field 3 (state); starttime is field 22.
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    // An index is the field number minus 3, so start time, field 22, is fields[19], and at least
    // 20 fields are needed.
    StatLine line;
    line.state = fields[0][0];
    line.comm = text->substr(open + 1, close - open - 1);
    auto ppid = parseInt<std::int32_t>(fields[1]);
    auto pgid = parseInt<std::int32_t>(fields[2]);
    auto start = parseInt<std::uint64_t>(fields[19]);
    if (!ppid || !pgid || !start) return std::nullopt;
    line.ppid = *ppid;
    line.pgid = *pgid;
    line.startTicks = *start;
    return line;
}

struct StatusFacts {
    std::int32_t tgid = 0;
    std::uint32_t uid = 0;
};

// Gives both values or none. For a thread id, Tgid names the process the thread belongs to, which
// is how facts() tells the two apart.
std::optional<StatusFacts> readStatus(std::int32_t pid) {
    const auto text = readWholeFile("/proc/" + std::to_string(pid) + "/status");
    if (!text) return std::nullopt;
    std::optional<std::int32_t> tgid;
    std::optional<std::uint32_t> uid;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        // A last line without a line feed is still handled: the line takes all that is left and
        // rest becomes empty, which ends the loop.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.starts_with("Tgid:")) {
            tgid = parseInt<std::int32_t>(line.substr(5));
        } else if (line.starts_with("Uid:")) {
            // Real, effective, saved, file-system: the effective one decides rights.
            const auto fields = splitWhitespace(line.substr(4));
            if (fields.size() >= 2) uid = parseInt<std::uint32_t>(fields[1]);
        }
    }
    if (!tgid || !uid) return std::nullopt;
    return StatusFacts{*tgid, *uid};
}

// Every numeric entry of /proc, ascending.
std::vector<std::int32_t> allPids() {
    std::vector<std::int32_t> pids;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return pids;
    while (const dirent* entry = ::readdir(dir)) {
        // Names such as "self" or "meminfo" fail the parse and drop out here.
        if (auto pid = parseInt<std::int32_t>(entry->d_name); pid && *pid > 0) pids.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Results are ascending because allPids() is. A process that ends during the walk has no readable
// stat and is left out.
std::vector<std::int32_t> pidsWhere(const std::function<bool(const StatLine&)>& match) {
    std::vector<std::int32_t> result;
    for (auto pid : allPids()) {
        if (auto stat = readStat(pid); stat && match(*stat)) result.push_back(pid);
    }
    return result;
}

// Socket inodes listening on the port, from one /proc/net/tcp-style table.
void listeningInodes(const char* table, int port, std::set<std::string>& inodes) {
    const auto text = readWholeFile(table);
    if (!text) return;
    std::string_view rest(*text);
    bool header = true;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (header) {
            header = false;
            continue;
        }
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        const auto fields = splitWhitespace(line);
        if (fields.size() < 10) continue;
        const auto colon = fields[1].rfind(':');
        if (colon == std::string_view::npos || fields[3] != "0A") continue;  // 0A: LISTEN
        int localPort = 0;
        const auto hex = fields[1].substr(colon + 1);
        // The port is printed in hexadecimal: "0100007F:1F90" is port 8080 on 127.0.0.1. Only the
        // port is compared, so a listener on any local address counts.
        auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), localPort, 16);
        if (ec != std::errc() || localPort != port || fields[9] == "0") continue;
        inodes.insert(std::string(fields[9]));
    }
}

}  // namespace

std::optional<ProcessFacts> ProcessInspector::facts(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto stat = readStat(pid);
    const auto status = readStatus(pid);
    // /proc also answers for thread ids; a thread is not a process to record or signal.
    if (!stat || !status || status->tgid != pid) return std::nullopt;

    // The tick rate is fixed while the system runs, so it is asked for once.
    static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return std::nullopt;
    ProcessFacts facts;
    facts.pid = pid;
    facts.ppid = stat->ppid;
    facts.pgid = stat->pgid;
    facts.uid = status->uid;
    // Multiplied before dividing to keep the fraction: at 100 ticks per second, 12345 ticks become
    // 123,450,000 microseconds after boot.
    facts.startTime = bootTimeMicroseconds() +
                      stat->startTicks * 1'000'000 / static_cast<std::uint64_t>(ticksPerSecond);
    // May be empty, for instance for a kernel thread or another user's process; the name then
    // comes from the stat line.
    facts.executablePath = executablePath(pid);
    facts.cwd = workingDirectory(pid);
    // The kernel's command name stops at 15 bytes; the executable's own name is the
    // longer one people recognise.
    if (!facts.executablePath.empty()) {
        auto slash = facts.executablePath.rfind('/');
        facts.name = facts.executablePath.substr(slash == std::string::npos ? 0 : slash + 1, 32);
    } else {
        facts.name = repairUtf8(stat->comm);
    }
    // 'X' (dead) is only ever seen for an instant, but it is no more alive than a zombie.
    facts.isZombie = stat->state == 'Z' || stat->state == 'X';
    return facts;
}

// The pid alone is not enough, as it may have been given to a new process. Exact equality works
// because each start time is built on the same cached boot time. A zombie still has its pid and
// start time but counts as not live.
bool ProcessInspector::isSameLiveProcess(std::int32_t pid, std::uint64_t startTime) {
    const auto current = facts(pid);
    return current && current->startTime == startTime && !current->isZombie;
}

std::string ProcessInspector::executablePath(std::int32_t pid) {
    if (pid <= 0) return {};
    return readLink("/proc/" + std::to_string(pid) + "/exe");
}

std::string ProcessInspector::workingDirectory(std::int32_t pid) {
    if (pid <= 0) return {};
    return readLink("/proc/" + std::to_string(pid) + "/cwd");
}

// Direct children only, zombies included. Pid 0 is refused although init reports it as its parent.
std::vector<std::int32_t> ProcessInspector::children(std::int32_t pid) {
    if (pid <= 0) return {};
    return pidsWhere([pid](const StatLine& stat) { return stat.ppid == pid; });
}

// Includes the group's leader while it exists, and zombies too, since the state is not looked at.
std::vector<std::int32_t> ProcessInspector::groupMembers(std::int32_t pgid) {
    if (pgid <= 0) return {};
    return pidsWhere([pgid](const StatLine& stat) { return stat.pgid == pgid; });
}

// One pass over /proc, but not an atomic snapshot: processes may start, end or change parent while
// it runs.
std::vector<ProcessLink> ProcessInspector::links() {
    std::vector<ProcessLink> result;
    for (auto pid : allPids()) {
        if (auto stat = readStat(pid)) result.push_back({pid, stat->ppid, stat->pgid});
    }
    return result;
}

// Works in two steps: the TCP tables give the inodes of the sockets listening on the port, then
// the descriptor links of each process show who holds one of them. Several pids can result, for
// example when a child inherited the socket.
std::vector<std::int32_t> ProcessInspector::listeningPids(int port) {
    if (port <= 0 || port > 65535) return {};
    std::set<std::string> inodes;
    listeningInodes("/proc/net/tcp", port, inodes);
    // IPv6 sockets are listed separately, and one of them may accept IPv4 connections as well.
    listeningInodes("/proc/net/tcp6", port, inodes);
    if (inodes.empty()) return {};

    std::vector<std::int32_t> result;
    for (auto pid : allPids()) {
        const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* dir = ::opendir(fdFolder.c_str());
        // Another user's descriptors are normally unreadable without extra rights, so such holders
        // are missing from the result.
        if (dir == nullptr) continue;
        bool holds = false;
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            // The inode lies between the 8 characters of "socket:[" and the closing bracket:
            // "socket:[12345]" has 14 characters, and 14 - 9 leaves the 5 digits. A descriptor
            // closed in the meantime reads as empty and matches nothing.
            const auto target = readLink(fdFolder + "/" + entry->d_name);
            // "socket:[12345]"
            if (target.size() > 9 && target.starts_with("socket:[") &&
                inodes.count(target.substr(8, target.size() - 9)) > 0) {
                holds = true;
                // One match is enough, so a process holding the socket through several descriptors
                // is listed once.
                break;
            }
        }
        ::closedir(dir);
        if (holds) result.push_back(pid);
    }
    return result;
}

}  // namespace halcyra
