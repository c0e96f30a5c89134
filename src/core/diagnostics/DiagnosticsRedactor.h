#pragma once

#include <array>
#include <string>
#include <string_view>

namespace halcyra {

// Removes secrets from text before it goes into a diagnostics archive: credentials
// recognised by their shape (private-key blocks, passwords in addresses, vendor API
// tokens, authorisation headers, JSON web tokens) and values whose field name names a
// secret (JSON members, query and form pairs, "name: value" text). Every secret value
// becomes `redacted`; names, separators and the surrounding text stay, so the file
// keeps its shape. Redacting twice gives the same text as redacting once.
//
// No instances and no state beyond the patterns, compiled once per process on first
// use and then shared read-only; any thread, concurrently.
class DiagnosticsRedactor {
public:
    DiagnosticsRedactor() = delete;

    static constexpr std::string_view redacted = "[redacted]";

    // Lower-case substrings that make a key secret once it is lower-cased and its
    // separators (underscore, hyphen, full stop, space, tab) are removed.
    static constexpr std::array<std::string_view, 12> secretKeyParts{
        "password", "passwd",  "passcode", "secret",     "token",      "authorization",
        "apikey",   "session", "cookie",   "privatekey", "creditcard", "cardnumber"};

    // Lower-case whole words that make a key secret when one of them is a word of the
    // key (words are split at separators and at lower-to-upper camel-case humps).
    static constexpr std::array<std::string_view, 9> secretKeyWords{
        "auth", "pwd", "pass", "pin", "otp", "ssn", "cvv", "cvc", "cvv2"};

    // The patterns, PCRE2 syntax, compiled for UTF-8 with Unicode properties
    // (PCRE2_UTF | PCRE2_UCP), so that "\s" and "\b" mean what they mean in Unicode
    // text. Run in this order: privateKeyBlock, urlPassword, providerKeys in their
    // order, bearer, jwt, jsonPair, formPair, textPair.

    // A PEM private key (RFC 7468) of any algorithm, encrypted or not, and an OpenPGP
    // secret key block, up to the first closing boundary or to the end of the text.
    static constexpr std::string_view privateKeyBlock =
        R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?s:.*?))"
        R"((?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\z))";

    // Scheme, "://" and user name (group 1), then ":" and a password up to the last "@"
    // before white space or "/", so that a raw "@" inside the password is not mistaken
    // for the end of it.
    static constexpr std::string_view urlPassword =
        R"(\b([A-Za-z][A-Za-z0-9+.\-]*+://[^\s:/@]++):(?!\[redacted\]@))"
        R"([^\s@/][^\s/]*@)";

    // Vendor API tokens by their published prefixes: Anthropic, OpenAI (plain, project,
    // service account), GitHub classic, GitHub fine-grained, Slack, AWS access key
    // identifiers (long-term, temporary), Google, GitLab. Anthropic goes before OpenAI,
    // whose prefix it begins with.
    static constexpr std::array<std::string_view, 8> providerKeys{
        R"(\bsk-ant-[A-Za-z0-9_\-]{10,})",     R"(\bsk-(?:proj-|svcacct-)?[A-Za-z0-9_\-]{20,})",
        R"(\bgh[pousr]_[A-Za-z0-9]{20,})",     R"(\bgithub_pat_[A-Za-z0-9_]{20,})",
        R"(\bxox[abeprs]-[A-Za-z0-9\-]{10,})", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)",
        R"(\bAIza[A-Za-z0-9_\-]{35})",         R"(\bglpat-[A-Za-z0-9_\-]{20,})",
    };

    // Scheme word in any case (group 1) and its spacing (group 2) stay.
    static constexpr std::string_view bearer =
        R"(\b((?i:bearer|basic))(\s++)(?!\[redacted\])[A-Za-z0-9\-._~+/]++=*+)";

    // A compact JSON web token (RFC 7519): the header starts with base64url of "{\"".
    static constexpr std::string_view jwt =
        R"(\beyJ[A-Za-z0-9_\-]++\.[A-Za-z0-9_\-]++\.[A-Za-z0-9_\-]*+)";

    // Key without quotes (group 1), colon with its spacing (group 2), and a string or
    // a number (group 3). A string may lack its closing quote (a line cut short) but
    // never runs past the end of its line.
    static constexpr std::string_view jsonPair =
        R"~("([A-Za-z0-9_\-.]{2,64}+)"(\s*+:\s*+))~"
        R"~(("(?:[^"\\\r\n]++|\\[^\r\n])*+"?|-?[0-9][0-9.eE+\-]*+))~";

    // Key (group 1) and value (group 2) of a query or form pair, at the start of a
    // line or after "?", "&", ";" or white space. The only pattern compiled with
    // PCRE2_MULTILINE.
    static constexpr std::string_view formPair =
        R"((?:^|(?<=[?&;\s]))([A-Za-z0-9_\-.]{2,64}+)=([^&;\s#]*+))";

    // "name: value" text: key (group 1), the colon with its spacing and any quote
    // closing a quoted key (group 2), and the value (group 3): a bare run of
    // characters, or a string in double or single quotes or in escaped double quotes
    // (JSON inside a JSON string). Values that already read `redacted` and
    // authorisation schemes (whose credential the bearer pass has handled) never match.
    static constexpr std::string_view textPair =
        R"~(\b([A-Za-z0-9_\-.]{2,64}+)((?:'|\\")?\s*+:\s*+))~"
        R"~((?!(?:\\?["'])?\[redacted\])(?!(?i:bearer|basic)\s))~"
        R"~(("(?:[^"\\\r\n]++|\\[^\r\n])*+"?|'(?:[^'\\\r\n]++|\\[^\r\n])*+'?)~"
        R"~(|\\"[^"\\\r\n]*+(?:\\")?|[^\s,;'"{}\[\]]++))~";

    struct Pattern {
        std::string_view name;
        std::string_view text;
        bool multiline;
    };

    // Every pattern in the order `redact` runs them, with its compile option.
    static constexpr std::array<Pattern, 15> patternsInPassOrder{{
        {"privateKeyBlock", privateKeyBlock, false},
        {"urlPassword", urlPassword, false},
        {"providerKeys[0] Anthropic", providerKeys[0], false},
        {"providerKeys[1] OpenAI", providerKeys[1], false},
        {"providerKeys[2] GitHub classic", providerKeys[2], false},
        {"providerKeys[3] GitHub fine-grained", providerKeys[3], false},
        {"providerKeys[4] Slack", providerKeys[4], false},
        {"providerKeys[5] AWS", providerKeys[5], false},
        {"providerKeys[6] Google", providerKeys[6], false},
        {"providerKeys[7] GitLab", providerKeys[7], false},
        {"bearer", bearer, false},
        {"jwt", jwt, false},
        {"jsonPair", jsonPair, false},
        {"formPair", formPair, true},
        {"textPair", textPair, false},
    }};

    // The text with every secret replaced by `redacted`. Text is taken as UTF-8; when
    // it is not well-formed (binary output, a character cut in half), each ill-formed
    // sequence is first replaced by U+FFFD, as the archive does with every text it
    // reads, so a secret next to stray bytes is still found whole. Well-formed text
    // without secrets comes back byte for byte. Throws only std::bad_alloc.
    static std::string redact(std::string_view text);

    // Whether a field or parameter name names a secret: lower-cased (ASCII letters)
    // and stripped of separators it contains one of `secretKeyParts`, or one of its
    // words is one of `secretKeyWords`. "X-Api-Key", "db_password", "sessionId",
    // "authCode", "user-pin" and "smtp_pass" are secret; "author", "pinned",
    // "passenger" and "spinner" are not. Empty keys are not secret.
    static bool isSecretKey(std::string_view key);
};

}  // namespace halcyra
