// Time of DiagnosticsRedactor::redact over four 2 MiB logs against a bare PCRE2-JIT
// scan of the same patterns over the same text (every match found, nothing
// replaced): the least any regular-expression redactor with these patterns must pay.
// Then the time of 2 MiB inputs shaped against the passes (runs of closing key
// boundaries, quoted keys, "@", token headers, quotes...) against a typical log of the
// same size: every pass is linear, so none may take more than a few times as long.
// Usage: redactor_bench [runs per side, default 9]

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/diagnostics/DiagnosticsRedactor.h"

namespace {

using halcyra::DiagnosticsRedactor;

constexpr std::size_t logBytes = 2 * 1024 * 1024;  // what the archive takes of each log

// One line in every secretEvery carries a secret, taking the kinds in turn, so each
// log holds every kind a few times among thousands of ordinary lines.
constexpr int secretEvery = 97;

// How many times a typical log's time a shaped input may take.
constexpr double shapedGoal = 5.0;

const std::vector<std::string>& secretLines() {
    static const std::vector<std::string> lines = {
        "-----BEGIN RSA PRIVATE "
        "KEY-----\nMIIEowIBAAKCAQEAu1SU1LfVLPHCozMxH2Mo4lgOEePzNm0tRgeLezV6ffAt0gun\n"
        "VTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u+qKhbwKfBstIs+bMY2Zkp18gnTxK\n"
        "-----END RSA PRIVATE KEY-----",
        "DATABASE_URL=postgres://app:Zq8-wR2p@db.internal:5432/halcyra",
        "using key sk-ant-api03-Q2hlY2tUaGlzT3V0LUxvbmdLZXk_xY1 for requests",
        "OPENAI_API_KEY=sk-proj-T3BlbkFJ4f9Kx2LmQ8rW0aZcVbNm",
        "cloned with ghp_R4nd0mL00k1ngT0k3nV4lu3s0123456789",
        "token github_pat_11ABCDEFG0aBcDeFgHiJkL_MnOpQrStUvWxYz0123456789",
        "slack notify xoxb-2048-4096-AbCdEfGhIjKlMnOp failed",
        "aws configure set aws_access_key_id AKIAIOSFODNN7EXAMPLE",
        "maps key AIzaSyA-1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6 loaded",
        "git remote add origin https://oauth2:glpat-xY9zW8vU7tS6rQ5pO4nM@gitlab.com/a/b.git",
        "> Authorization: Bearer dGhpcy1pcy1hLWZha2UtdG9rZW4tZm9yLWJlbmNo==",
        "id_token=eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJiZW5jaCIsImV4cCI6MH0.c2lnbmF0dXJl",
        R"({"ts":"2026-03-01T14:05:07Z","user":"bench","password":"Tr0ub4dor&3","pin":4321})",
        "POST /api/login?user=bench&password=correct-horse-battery&remember=1 HTTP/1.1",
        "smtp_pass: l3tm31n!, smtp_user: mailer",
    };
    return lines;
}

// Deterministic across machines: only the engine's raw output is used.
class Lines {
public:
    explicit Lines(std::uint64_t seed) : random_(seed) {}
    unsigned pick(unsigned n) { return static_cast<unsigned>(random_() % n); }

private:
    std::mt19937_64 random_;
};

using LineMaker = void (*)(Lines&, std::string&, unsigned);

void jsonLine(Lines& r, std::string& out, unsigned n) {
    static const char* const paths[] = {"runs", "projects", "builds", "devices", "settings"};
    static const char* const methods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
    char line[512];
    std::snprintf(line, sizeof line,
                  R"({"ts":"2026-03-01T14:%02u:%02u.%03uZ","level":"%s","msg":"request finished",)"
                  R"("method":"%s","path":"/api/%s/%u","query":"page=%u&sort=desc&limit=50",)"
                  R"("status":%u,"durationMs":%u.%u,"userId":%u,"requestId":"%08x-%04x",)"
                  R"("tags":["web","api"],"cached":%s,"session":null})"
                  "\n",
                  n / 60 % 60, n % 60, r.pick(1000), r.pick(10) == 0 ? "warn" : "info",
                  methods[r.pick(6)], paths[r.pick(5)], r.pick(5000), r.pick(20) + 1,
                  r.pick(8) == 0 ? 404 : 200, r.pick(900), r.pick(10), r.pick(100000),
                  static_cast<unsigned>(r.pick(0xFFFFFFF)), r.pick(0xFFFF),
                  r.pick(2) == 0 ? "true" : "false");
    out += line;
}

void accessLine(Lines& r, std::string& out, unsigned n) {
    static const char* const terms[] = {"login+flow", "checkout", "passenger+list", "tokenizer",
                                        "author%3Ajane"};
    char line[512];
    std::snprintf(line, sizeof line,
                  "127.0.0.1 - - [01/Mar/2026:14:%02u:%02u +0000] \"GET "
                  "/api/search?q=%s&lang=en&page=%u&limit=50&spinner=on HTTP/1.1\" %u %u "
                  "\"http://127.0.0.1:31100/runs/%u?filter=open&view=list#top\" "
                  "\"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)\"\n",
                  n / 60 % 60, n % 60, terms[r.pick(5)], r.pick(40) + 1,
                  r.pick(10) == 0 ? 304 : 200, r.pick(90000) + 200, r.pick(3000));
    out += line;
}

void headerLines(Lines& r, std::string& out, unsigned n) {
    char block[768];
    std::snprintf(block, sizeof block,
                  "> GET /v1/projects/%u/builds?page=%u HTTP/1.1\n"
                  "> Host: api.halcyra.test\n"
                  "> User-Agent: halcyra/1.4.%u curl/7.88.1\n"
                  "> Accept: application/json, text/plain;q=0.9\n"
                  "> Accept-Language: en-GB,en;q=0.8\n"
                  "< HTTP/1.1 200 OK\n"
                  "< Date: Sun, 01 Mar 2026 14:%02u:%02u GMT\n"
                  "< Content-Type: application/json; charset=utf-8\n"
                  "< Cache-Control: no-cache, max-age=0\n"
                  "< X-Request-Id: %08x\n"
                  "< Content-Length: %u\n",
                  r.pick(500), r.pick(9) + 1, r.pick(9), n / 60 % 60, n % 60,
                  static_cast<unsigned>(r.pick(0xFFFFFFF)), r.pick(20000));
    out += block;
}

void traceLines(Lines& r, std::string& out, unsigned n) {
    char block[1024];
    if (n % 2 == 0) {
        std::snprintf(block, sizeof block,
                      "Traceback (most recent call last):\n"
                      "  File \"/opt/halcyra/python/halcyra/worker.py\", line %u, in handle_job\n"
                      "    result = runner.execute(job, timeout=%u)\n"
                      "  File \"/opt/halcyra/python/halcyra/runner.py\", line %u, in execute\n"
                      "    raise ValueError(f\"bad step {step!r}\")\n"
                      "ValueError: bad step 'tap:%u' (author: qa, passage: %u)\n",
                      r.pick(400) + 1, r.pick(60) + 1, r.pick(400) + 1, r.pick(100), r.pick(1000));
    } else {
        std::snprintf(block, sizeof block,
                      "Error: connect ECONNREFUSED 127.0.0.1:%u\n"
                      "    at TCPConnectWrap.afterConnect [as oncomplete] (node:net:1555:16)\n"
                      "    at Server.<anonymous> (/opt/halcyra/web/server.js:%u:%u)\n"
                      "    at Layer.handle (/opt/halcyra/web/node_modules/router/layer.js:95:5)\n"
                      "    at next (/opt/halcyra/web/node_modules/router/route.js:%u:13)\n",
                      5000 + r.pick(1000), r.pick(300) + 1, r.pick(80) + 1, r.pick(200) + 1);
    }
    out += block;
}

std::string makeLog(LineMaker maker, std::uint64_t seed, std::size_t firstSecret) {
    Lines random(seed);
    std::string log;
    log.reserve(logBytes + 4096);
    std::size_t secret = firstSecret;
    for (unsigned n = 0; log.size() < logBytes; ++n) {
        if (n % secretEvery == secretEvery - 1) {
            log += secretLines()[secret++ % secretLines().size()];
            log += '\n';
        } else {
            maker(random, log, n);
        }
    }
    log.resize(logBytes);
    return log;
}

// The baseline: the same patterns compiled the same way, every match of each found
// by the JIT over the whole log, with no decisions and no rebuilding.
class BareScan {
public:
    BareScan() {
        for (const auto& pattern : DiagnosticsRedactor::patternsInPassOrder) {
            int error = 0;
            PCRE2_SIZE offset = 0;
            pcre2_code* code = pcre2_compile(
                reinterpret_cast<PCRE2_SPTR>(pattern.text.data()), pattern.text.size(),
                PCRE2_UTF | PCRE2_UCP | (pattern.multiline ? PCRE2_MULTILINE : 0U), &error, &offset,
                nullptr);
            if (code == nullptr || pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
                std::fprintf(stderr, "redactor_bench: cannot JIT-compile %.*s\n",
                             static_cast<int>(pattern.name.size()), pattern.name.data());
                std::exit(1);
            }
            codes_.push_back(code);
        }
        matchData_ = pcre2_match_data_create(4, nullptr);
    }
    ~BareScan() {
        pcre2_match_data_free(matchData_);
        for (pcre2_code* code : codes_) {
            pcre2_code_free(code);
        }
    }
    BareScan(const BareScan&) = delete;
    BareScan& operator=(const BareScan&) = delete;

    std::uint64_t matches(std::string_view text) {
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(matchData_);
        std::uint64_t count = 0;
        for (pcre2_code* code : codes_) {
            PCRE2_SIZE offset = 0;
            while (offset <= text.size() && pcre2_jit_match(code, subject, text.size(), offset, 0,
                                                            matchData_, nullptr) >= 0) {
                ++count;
                offset = ovector[1] > ovector[0] ? ovector[1] : ovector[1] + 1;
            }
        }
        return count;
    }

private:
    std::vector<pcre2_code*> codes_;
    pcre2_match_data* matchData_ = nullptr;
};

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// 2 MiB of `unit` repeated between `head` and `tail`.
std::string repeated(std::string_view head, std::string_view unit, std::string_view tail) {
    std::string text(head);
    while (text.size() + tail.size() < logBytes) {
        text += unit;
    }
    text.resize(logBytes - tail.size());
    text += tail;
    return text;
}

struct ShapedInput {
    const char* name;
    std::string text;
};

// Each makes some pass try a match at nearly every position; a pass that rescanned
// the rest of the text from each would take minutes on them.
std::vector<ShapedInput> shapedInputs() {
    return {
        {"-----END runs", repeated("", "-----END X", "")},
        {"-----END lines", repeated("", "-----END X\n", "")},
        {"quoted keys", repeated("", "\"aa\": ", "")},
        {"@ after an address", repeated("a://b:", "@", "")},
        {"addresses, one @", repeated("", "a://b:c", "@")},
        {"addresses with /", repeated("", "a://:a/", "@")},
        {"eyJ runs", repeated("", "eyJ", ".")},
        {"eyJ- runs", repeated("", "eyJ-", ".x.y")},
        {"double quotes", repeated("", "\"", "")},
        {"single quotes", repeated("aa: ", "'", "")},
        {"escaped quotes", repeated("aa: ", "\\\"", "")},
        {"unclosed values", repeated("", "aa: \"", "")},
        {"name-colon runs", repeated("", "aa:", "")},
        {"--a= runs", repeated("", "--a=", "")},
        {"quoted options", repeated("", "--a \"", "")},
        {"assignments", repeated("", "aa = ", "")},
        {"scheme runs", repeated("", "a.", "://")},
        {"element openings", repeated("", "<password>[", "")},
    };
}

std::size_t occurrences(std::string_view text, std::string_view word) {
    std::size_t count = 0;
    for (std::size_t at = text.find(word); at != std::string_view::npos;
         at = text.find(word, at + word.size())) {
        ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::vector<std::string> logs = {
        makeLog(jsonLine, 1, 0),
        makeLog(accessLine, 2, 4),
        makeLog(headerLines, 3, 8),
        makeLog(traceLines, 4, 12),
    };

    BareScan scan;
    std::uint64_t baselineMatches = 0;
    std::size_t markers = 0;
    std::size_t leaks = 0;
    auto runBaseline = [&] {
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t found = 0;
        for (const std::string& log : logs) {
            found += scan.matches(log);
        }
        const double elapsed = millisecondsSince(start);
        baselineMatches = found;
        return elapsed;
    };
    auto runRedactor = [&] {
        std::vector<std::string> results;
        results.reserve(logs.size());
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& log : logs) {
            results.push_back(DiagnosticsRedactor::redact(log));
        }
        const double elapsed = millisecondsSince(start);
        markers = 0;
        leaks = 0;
        for (const std::string& result : results) {
            markers += occurrences(result, DiagnosticsRedactor::redacted);
            for (const char* secret :
                 {"MIIEowIBAAKCAQEA", "Zq8-wR2p", "sk-ant-", "sk-proj-", "ghp_", "github_pat_",
                  "xoxb-", "AKIA", "AIza", "glpat-", "dGhpcy1p", "eyJhbGci", "Tr0ub4dor",
                  "correct-horse", "l3tm31n"}) {
                leaks += occurrences(result, secret);
            }
        }
        return elapsed;
    };

    // One unmeasured round each (compilation, page faults), then interleaved with
    // alternating order so drift in the machine's state falls on both sides alike.
    runBaseline();
    runRedactor();
    std::vector<double> baseline;
    std::vector<double> redactor;
    for (int r = 0; r < runs; ++r) {
        if (r % 2 == 0) {
            baseline.push_back(runBaseline());
            redactor.push_back(runRedactor());
        } else {
            redactor.push_back(runRedactor());
            baseline.push_back(runBaseline());
        }
    }

    const double baselineMedian = median(baseline);
    const double redactorMedian = median(redactor);
    const double ratio = redactorMedian / baselineMedian;
    std::printf(
        "redact vs bare PCRE2-JIT scan of the same %zu patterns: %zu logs x %zu MiB, "
        "median of %d runs\n\n",
        DiagnosticsRedactor::patternsInPassOrder.size(), logs.size(), logBytes >> 20, runs);
    std::printf("%-14s %10.2f ms  %" PRIu64 " matches\n", "baseline scan", baselineMedian,
                baselineMatches);
    std::printf("%-14s %10.2f ms  %zu markers, %zu secrets left\n", "redact", redactorMedian,
                markers, leaks);
    std::printf("%-14s %10.3f     goal <= 1.50: %s\n", "ratio", ratio,
                ratio <= 1.5 ? "met" : "MISSED");

    // The typical log: the median time of redacting one of the four, each alone.
    std::vector<double> typical;
    for (int r = 0; r < runs; ++r) {
        for (const std::string& log : logs) {
            const auto start = std::chrono::steady_clock::now();
            const std::string result = DiagnosticsRedactor::redact(log);
            typical.push_back(millisecondsSince(start));
        }
    }
    const double typicalMedian = median(typical);
    std::printf(
        "\nshaped 2 MiB inputs against one typical 2 MiB log (%.2f ms), median of %d runs\n\n",
        typicalMedian, runs);
    double worst = 0;
    for (const ShapedInput& input : shapedInputs()) {
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const std::string result = DiagnosticsRedactor::redact(input.text);
            times.push_back(millisecondsSince(start));
        }
        const double inputMedian = median(times);
        worst = std::max(worst, inputMedian / typicalMedian);
        std::printf("%-20s %10.2f ms  %6.2f x\n", input.name, inputMedian,
                    inputMedian / typicalMedian);
    }
    std::printf("%-20s %10.3f     goal <= %.2f: %s\n", "worst ratio", worst, shapedGoal,
                worst <= shapedGoal ? "met" : "MISSED");
    return leaks == 0 ? 0 : 1;
}
