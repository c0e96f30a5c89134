#pragma once

#include <array>
#include <string>
#include <string_view>

namespace halcyra {

// Removes secrets from text before it goes into a diagnostics archive: credentials
// recognised by their shape (private-key blocks, passwords in addresses, vendor API
// tokens, authorisation headers, JSON web tokens) and values whose field name names a
// secret (JSON members, query and form pairs, command-line options, XML password and
// secret elements, "name: value" and "name = value" text). Every secret value becomes
// `redacted`; names, separators and the surrounding text stay, so the file keeps its
// shape. Redacting twice gives the same text as redacting once, for any text.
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
    static constexpr std::array<std::string_view, 12> secretKeyWords{
        "auth", "pwd", "pass", "pin",        "otp",        "ssn",
        "cvv",  "cvc", "cvv2", "passphrase", "credential", "credentials"};

    // The patterns, PCRE2 syntax, compiled for UTF-8 with Unicode properties
    // (PCRE2_UTF | PCRE2_UCP), so that "\s" and "\b" mean what they mean in Unicode
    // text. Run in the order of `patternsInPassOrder`. Each pass takes time linear in
    // its input, whatever the input: no attempt at a match rescans, to a length that
    // grows with the text, what the attempts before it scanned.

    // A PEM private key (RFC 7468) of any algorithm, encrypted or not, and an OpenPGP
    // secret key block, up to the first closing boundary or to the end of the text.
    static constexpr std::string_view privateKeyBlock =
        R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----(?s:.*?))"
        R"((?:-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----|\z))";

    // Scheme, "://" and user name, which may be empty (group 1), then ":" and a
    // password: up to the last "@" before white space or "/", so that a raw "@"
    // inside the password is not mistaken for the end of it; or, when no "@" comes
    // before the first "/", a password holding "/" (but no ":") up to the first "@",
    // unless what precedes the "/" is a port. Runs last: user and password run over
    // quotes, brackets and slashes, so a value with spaces or slashes that a later
    // pass replaced could otherwise join pieces of text into an address.
    static constexpr std::string_view urlPassword =
        R"(\b([A-Za-z][A-Za-z0-9+.\-]*+://[^\s:/@]*+):(?!\[redacted\]))"
        R"((?:[^\s@/][^\s/]*@|(?![0-9]*+/)[^\s@/:][^\s@:]*+@))";

    // A password or secret element of XML: the opening tag (group 1 its name), the
    // text inside (group 2), the closing tag (group 3). Tag names in any case. Runs
    // before the passes that start at a word, and text that holds a replacement is
    // left as it is: a value another pass replaced may have taken the "<" that ended
    // an element's text, which must not then run on to a later closing tag.
    static constexpr std::string_view secretElement =
        R"(<((?i:password|secret))>((?:[^<\[]++|\[(?!redacted\]))++)(</(?i:\1)>))";

    // Vendor API tokens by their published prefixes: Google, Anthropic, OpenAI (plain,
    // project, service account), GitHub classic, GitHub fine-grained, Slack, AWS access
    // key identifiers (long-term, temporary), GitLab, Stripe secret and restricted keys
    // (live and test), npm, Hugging Face, Slack app-level, SendGrid. Anthropic goes
    // before OpenAI, whose prefix it begins with. A Google key is cut after its fixed
    // length, and the rest of the word then starts a word of its own: so Google goes
    // first, before every pattern that starts at a word boundary, and a key right
    // after the previous one ("\G") is a key too.
    static constexpr std::array<std::string_view, 13> providerKeys{
        R"((?:\b|\G)AIza[A-Za-z0-9_\-]{35})",
        R"(\bsk-ant-[A-Za-z0-9_\-]{10,})",
        R"(\bsk-(?:proj-|svcacct-)?[A-Za-z0-9_\-]{20,})",
        R"(\bgh[pousr]_[A-Za-z0-9]{20,})",
        R"(\bgithub_pat_[A-Za-z0-9_]{20,})",
        R"(\bxox[abeprs]-[A-Za-z0-9\-]{10,})",
        R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)",
        R"(\bglpat-[A-Za-z0-9_\-]{20,})",
        R"(\b[rs]k_(?:live|test)_[A-Za-z0-9]{20,})",
        R"(\bnpm_[A-Za-z0-9]{36,})",
        R"(\bhf_[A-Za-z0-9]{30,})",
        R"(\bxapp-[A-Za-z0-9\-]{10,})",
        R"(\bSG\.[A-Za-z0-9_\-]{22}\.[A-Za-z0-9_\-]{43}(?![A-Za-z0-9_\-]))",
    };

    // Scheme word in any case (group 1) and its spacing (group 2) stay. The spacing is
    // horizontal only: a scheme word that ends a line is followed by no credential.
    static constexpr std::string_view bearer =
        R"(\b((?i:bearer|basic))(\h++)(?!\[redacted\])[A-Za-z0-9\-._~+/]++=*+)";

    // A compact JSON web token (RFC 7519): the header starts with base64url of "{\"".
    static constexpr std::string_view jwt =
        R"(\beyJ[A-Za-z0-9_\-]++\.[A-Za-z0-9_\-]++\.[A-Za-z0-9_\-]*+)";

    // Key without quotes (group 1), colon with its spacing (group 2), and a string or
    // a number (group 3). A string may lack its closing quote (a line cut short) but
    // never runs past the end of its line. A number runs over any letters, digits and
    // key characters stuck to it, so that no word is left behind the replacement. The
    // key "API Key" is taken with its space.
    static constexpr std::string_view jsonPair =
        R"~("((?i:api[ ]key)|[A-Za-z0-9_\-.]{2,64}+)"(\s*+:\s*+))~"
        R"~(("(?:[^"\\\r\n]++|\\[^\r\n])*+"?|-?[0-9][A-Za-z0-9_.+\-]*+))~";

    // Key (group 1) and value (group 2) of a query or form pair, at the start of a
    // line or after "?", "&", ";" or white space. A value ends where another pair
    // begins after a "?" (next=/cb?token=abc holds two), so that no pair hides in the
    // value of another; a secret value is replaced up to "&", ";", "#" or white space
    // all the same. The only pattern compiled with PCRE2_MULTILINE.
    static constexpr std::string_view formPair =
        R"((?:^|(?<=[?&;\s]))([A-Za-z0-9_\-.]{2,64}+)=)"
        R"(([^&;\s#?]*+(?:\?(?![A-Za-z0-9_\-.]{2,64}+=)[^&;\s#?]*+)*+))";

    // A command-line option: "--", its name (group 1), "=" or spaces and tabs (group
    // 2), and its value (group 3): a double- or single-quoted string, or a bare word
    // that ends where another option begins (after spaces, one that starts with "-"
    // is the next option, not a value).
    static constexpr std::string_view flagPair =
        R"~((?<![A-Za-z0-9_\-])--([A-Za-z0-9][A-Za-z0-9_\-.]{0,63}+)(=|\h++(?!-)))~"
        R"~((?!["']?\[redacted\]))~"
        R"~(("[^"\r\n]*+"?|'[^'\r\n]*+'?|(?:[^\s"'\-]++|(?<=[A-Za-z0-9_\-])-|-(?!-))++))~";

    // "name: value" and "name = value" text: key (group 1), the separator with its
    // spacing and any quote closing a quoted key (group 2): a colon, or "=" with
    // spaces or tabs on at least one side, not part of "==" or "=>"; and the value
    // (group 3): a bare run of characters, or a string in double or single quotes or
    // in escaped double quotes (JSON inside a JSON string). A bare run ends at an "@"
    // (one "@" first is a value of its own), so that a name after the "@" of an
    // address is never hidden in the value of the name before it; a secret value is
    // replaced to the end of the whole run all the same. Values that already read
    // `redacted` and authorisation schemes (whose credential the bearer pass has
    // handled) never match. The key "API Key" is taken with its space.
    static constexpr std::string_view textPair =
        R"~(\b((?i:api[ ]key)|[A-Za-z0-9_\-.]{2,64}+))~"
        R"~(((?:'|\\")?\s*+:\s*+|\h++=(?![=>])\h*+(?![=>])|=\h++(?![=>])))~"
        R"~((?!(?:\\?["'])?\[redacted\])(?!(?i:bearer|basic)\s))~"
        R"~(("(?:[^"\\\r\n]++|\\[^\r\n])*+"?|'(?:[^'\\\r\n]++|\\[^\r\n])*+'?)~"
        R"~(|\\"[^"\\\r\n]*+(?:\\")?|[^\s,;'"{}\[\]@]++|@))~";

    struct Pattern {
        std::string_view name;
        std::string_view text;
        bool multiline;
    };

    // Every pattern in the order `redact` runs them, with its compile option.
    static constexpr std::array<Pattern, 22> patternsInPassOrder{{
        {"privateKeyBlock", privateKeyBlock, false},
        {"secretElement", secretElement, false},
        {"providerKeys[0] Google", providerKeys[0], false},
        {"providerKeys[1] Anthropic", providerKeys[1], false},
        {"providerKeys[2] OpenAI", providerKeys[2], false},
        {"providerKeys[3] GitHub classic", providerKeys[3], false},
        {"providerKeys[4] GitHub fine-grained", providerKeys[4], false},
        {"providerKeys[5] Slack", providerKeys[5], false},
        {"providerKeys[6] AWS", providerKeys[6], false},
        {"providerKeys[7] GitLab", providerKeys[7], false},
        {"providerKeys[8] Stripe", providerKeys[8], false},
        {"providerKeys[9] npm", providerKeys[9], false},
        {"providerKeys[10] Hugging Face", providerKeys[10], false},
        {"providerKeys[11] Slack app-level", providerKeys[11], false},
        {"providerKeys[12] SendGrid", providerKeys[12], false},
        {"bearer", bearer, false},
        {"jwt", jwt, false},
        {"jsonPair", jsonPair, false},
        {"flagPair", flagPair, false},
        {"formPair", formPair, true},
        {"textPair", textPair, false},
        {"urlPassword", urlPassword, false},
    }};

    // The text with every secret replaced by `redacted`. Text is taken as UTF-8; when
    // it is not well-formed (binary output, a character cut in half), each ill-formed
    // sequence is first replaced by U+FFFD, as the archive does with every text it
    // reads, so a secret next to stray bytes is still found whole. Well-formed text
    // without secrets comes back byte for byte. A command-line option or a
    // "name = value" pair counts only when whole words of its name are secret
    // ("--api-key", "aws_secret_access_key"), so that "--max-tokens 4096" and
    // "tokenizer = bpe" stay. Throws only std::bad_alloc.
    static std::string redact(std::string_view text);

    // Whether a field or parameter name names a secret: lower-cased (ASCII letters)
    // and stripped of separators it contains one of `secretKeyParts`, or one of its
    // words is one of `secretKeyWords`. "X-Api-Key", "db_password", "sessionId",
    // "authCode", "user-pin" and "smtp_pass" are secret; "author", "pinned",
    // "passenger" and "spinner" are not. Empty keys are not secret.
    static bool isSecretKey(std::string_view key);
};

}  // namespace halcyra
