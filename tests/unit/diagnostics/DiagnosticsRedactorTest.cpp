#include "core/diagnostics/DiagnosticsRedactor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/base/Utf8.h"

namespace halcyra {
namespace {

using namespace std::string_literals;

std::string redact(std::string_view text) {
    return DiagnosticsRedactor::redact(text);
}

struct Case {
    const char* why;
    std::string input;
    std::string expected;
};

// Every case also checks that redacting the result again changes nothing.
void expectRedactions(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string once = redact(c.input);
        EXPECT_EQ(once, c.expected);
        EXPECT_EQ(redact(once), once) << "a second redaction changed the text";
    }
}

// Made-up values in the vendors' published shapes.
const std::string anthropicKey = "sk-ant-api03-Zx9_kQ-7bW2mNn4Pp0Rr";
const std::string openAIKey = "sk-Tt5Uu6Vv7Ww8Xx9Yy0Zz1Aa2";
const std::string githubToken = "ghp_0123456789abcdefghijABCDEFGHIJ012345";
const std::string googleKey = "AIzaSyD-0123456789_abcdefghijklmnopqrst";  // 4 + 35

TEST(DiagnosticsRedactor, ReplacesPrivateKeyBlocksWhole) {
    expectRedactions({
        {"no algorithm in the label",
         "key:\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\nok",
         "key:\n[redacted]\nok"},
        {"algorithm and encryption in the label",
         "-----BEGIN RSA PRIVATE KEY-----\nabc\n-----END RSA PRIVATE KEY-----|"
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nabc\n-----END ENCRYPTED PRIVATE KEY-----|"
         "-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3Blbn\r\n-----END OPENSSH PRIVATE KEY-----",
         "[redacted]|[redacted]|[redacted]"},
        {"the closing label need not repeat the opening one",
         "-----BEGIN EC PRIVATE KEY-----\nabc\n-----END PRIVATE KEY----- after",
         "[redacted] after"},
        {"OpenPGP secret key block",
         "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----\n",
         "[redacted]\n"},
        {"no closing boundary: everything to the end of the text",
         "start\n-----BEGIN PRIVATE KEY-----\nMIIEvQ\ncut off by the log tail\n",
         "start\n[redacted]"},
        {"two blocks keep the text between them",
         "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY-----\nbetween\n"
         "-----BEGIN PRIVATE KEY-----\nb\n-----END PRIVATE KEY-----",
         "[redacted]\nbetween\n[redacted]"},
        // A log tail may begin inside a block: its end without a beginning.
        {"a text that begins inside a block",
         "Y3V0IGluIHRoZSBtaWRkbGU=\nbW9yZQ==\n-----END RSA PRIVATE KEY-----\nserver started\n",
         "[redacted]\nserver started\n"},
        {"an end after a whole block is that block's",
         "-----BEGIN PRIVATE KEY-----\na\n-----END PRIVATE KEY-----\n-----END PRIVATE KEY-----",
         "[redacted]\n-----END PRIVATE KEY-----"},
        {"public material stays",
         "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n"
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
         "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n"
         "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
    });
}

TEST(DiagnosticsRedactor, ReplacesPasswordsInAddressesKeepingUserAndHost) {
    expectRedactions({
        {"scheme, user, host, port and path stay", "db postgres://admin:hunter2@db.local:5432/app",
         "db postgres://admin:[redacted]@db.local:5432/app"},
        {"scheme with plus and a colon in the password", "git+ssh://me:a:b@host/repo",
         "git+ssh://me:[redacted]@host/repo"},
        {"a raw @ in the password runs to the last @ of the authority",
         "mongodb://root:P@ss@w0rd@mongo:27017/x", "mongodb://root:[redacted]@mongo:27017/x"},
        {"user name alone", "ssh://git@github.com/a/b.git", "ssh://git@github.com/a/b.git"},
        {"port without credentials", "http://127.0.0.1:31100/health?x=1",
         "http://127.0.0.1:31100/health?x=1"},
        {"two addresses on a line", "a=https://u:p@h1 b=ftp://v:q@h2/",
         "a=https://u:[redacted]@h1 b=ftp://v:[redacted]@h2/"},
    });
}

TEST(DiagnosticsRedactor, ReplacesVendorTokens) {
    expectRedactions({
        {"Anthropic, replaced whole before the shorter OpenAI prefix is tried",
         "key=" + anthropicKey + " short=sk-ant-abcdefghij", "key=[redacted] short=[redacted]"},
        {"OpenAI plain, project and service account",
         openAIKey + " sk-proj-" + std::string(24, 'a') + " sk-svcacct-AbCdEfGhIjKlMnOpQrStUv_-",
         "[redacted] [redacted] [redacted]"},
        {"GitHub classic, every token type",
         githubToken + " gho_" + std::string(36, 'b') + " ghu_" + std::string(36, 'c') + " ghs_" +
             std::string(20, 'd') + " ghr_" + std::string(36, 'e'),
         "[redacted] [redacted] [redacted] [redacted] [redacted]"},
        {"GitHub fine-grained", "github_pat_11ABCDEFG0abcdefghij_KLMNOPQRSTUV0123456789 x",
         "[redacted] x"},
        {"Slack", "xoxb-123456789012-1234567890123-AbCdEf xoxp-1-2-3-abcdefgh xoxe-1-abcdefghij",
         "[redacted] [redacted] [redacted]"},
        {"AWS long-term and temporary", "AKIAIOSFODNN7EXAMPLE,ASIAY34FZKBOKMUTVV7A",
         "[redacted],[redacted]"},
        {"GitLab", "glpat-abcdefghij0123456789 done", "[redacted] done"},
        {"Google", googleKey + " ok", "[redacted] ok"},
        {"a Google-shaped key is cut after its body", googleKey + "XYZ", "[redacted]XYZ"},
        {"an AWS-shaped identifier with a 17th character is not one",
         "AKIAIOSFODNN7EXAMPLEX AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPLEX AKIAIOSFODNN7EXAMPL"},
        {"bodies too short, unknown type letters, no word boundary",
         "sk-abcdefghij ghp_abc ghx_" + std::string(36, 'a') + " xoxq-abcdefghijkl task-" +
             std::string(24, 'a') + " glpat-short",
         "sk-abcdefghij ghp_abc ghx_" + std::string(36, 'a') + " xoxq-abcdefghijkl task-" +
             std::string(24, 'a') + " glpat-short"},
    });
}

TEST(DiagnosticsRedactor, KeepsAuthorisationSchemeWordAndSpacing) {
    expectRedactions({
        {"Bearer with base64url and padding",
         "Authorization: Bearer abc.DEF-123_~+/==", "Authorization: Bearer [redacted]"},
        {"lower case, several spaces and a tab", "authorization:  bearer \tXyZ987",
         "authorization:  bearer \t[redacted]"},
        {"Basic in capitals", "Proxy-Authorization: BASIC dXNlcjpwYXNz",
         "Proxy-Authorization: BASIC [redacted]"},
        {"inside a quoted command line", "curl -H 'Authorization: Bearer abc123' http://x",
         "curl -H 'Authorization: Bearer [redacted]' http://x"},
        {"a vendor token after the scheme", "Bearer " + openAIKey, "Bearer [redacted]"},
    });
}

TEST(DiagnosticsRedactor, ReplacesJsonWebTokens) {
    expectRedactions({
        {"signed", "id eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.SflKxwRJSMeKKF2QT4fw-_ ok",
         "id [redacted] ok"},
        {"unsigned: empty signature", "eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", "[redacted]"},
        {"a header alone or inside a word is not a token",
         "eyJhbGciOiJIUzI1NiJ9 xeyJhbGci.eyJz.abc", "eyJhbGciOiJIUzI1NiJ9 xeyJhbGci.eyJz.abc"},
    });
}

TEST(DiagnosticsRedactor, ReplacesJsonMembersWithSecretKeys) {
    expectRedactions({
        {"string", R"({"user":"bob","password":"hunter2"})",
         R"({"user":"bob","password":"[redacted]"})"},
        {"spacing around the colon stays", R"({"api_key" :  "abc", "n": 1})",
         R"({"api_key" :  "[redacted]", "n": 1})"},
        {"numbers become the quoted marker", R"({"pin": 1234, "cvv":-1.5e+3})",
         R"({"pin": "[redacted]", "cvv":"[redacted]"})"},
        {"escaped quotes and backslashes inside the value",
         R"({"secret": "a\"b\\c\u00e9", "x": "y"})", R"({"secret": "[redacted]", "x": "y"})"},
        {"null, booleans, objects and arrays stay",
         R"({"token": null, "secret": true, "password": false, "session": {"id": 7}, "cookies": ["a"]})",
         R"({"token": null, "secret": true, "password": false, "session": {"id": 7}, "cookies": ["a"]})"},
        {"a string cut at the end of its line ends there",
         "{\"password\": \"hunt\n{\"user\": \"bob\"}",
         "{\"password\": \"[redacted]\"\n{\"user\": \"bob\"}"},
        {"a secret word as a value is not a secret key", R"({"field": "password", "p": "x"})",
         R"({"field": "password", "p": "x"})"},
        {"pretty-printed with escaped slashes",
         "{\n  \"accessToken\" : \"ab\\/cd\",\n  \"url\" : \"http:\\/\\/u:p@h\"\n}",
         "{\n  \"accessToken\" : \"[redacted]\",\n  \"url\" : \"http:\\/\\/u:p@h\"\n}"},
    });
}

TEST(DiagnosticsRedactor, ReplacesQueryAndFormValuesWithSecretKeys) {
    expectRedactions({
        {"neighbours stay", "GET /login?user=bob&password=hunter2&next=/home HTTP/1.1",
         "GET /login?user=bob&password=[redacted]&next=/home HTTP/1.1"},
        {"an empty value stays empty", "/cb?token=&page=2", "/cb?token=&page=2"},
        {"a fragment ends the value", "/cb?code=1&access_token=xyz#section",
         "/cb?code=1&access_token=[redacted]#section"},
        {"form body at the start of a line, pairs after ';' and white space",
         "password=hunter2&remember=1\nx;session_id=abc\tapi-key=k",
         "password=[redacted]&remember=1\nx;session_id=[redacted]\tapi-key=[redacted]"},
        {"inside a JSON string the value runs to the next delimiter",
         R"({"url": "https://x.test/cb?token=abc", "n": 1})",
         R"({"url": "https://x.test/cb?token=[redacted] "n": 1})"},
        {"a cookie header loses its whole value", "Cookie: theme=dark; session_id=abc123",
         "Cookie: [redacted]; session_id=[redacted]"},
    });
}

TEST(DiagnosticsRedactor, ReplacesNameColonValueText) {
    expectRedactions({
        {"name and spacing stay", "password: hunter2\nDB_PASSWORD :  s3cr3t;next",
         "password: [redacted]\nDB_PASSWORD :  [redacted];next"},
        {"the value ends at a comma or white space", "X-Api-Key:abc123, user: bob otp: 123 456",
         "X-Api-Key:[redacted], user: bob otp: [redacted] 456"},
        {"non-secret names stay", "author: Jane\nContent-Type: text/html\nat 12:34:56",
         "author: Jane\nContent-Type: text/html\nat 12:34:56"},
        {"a set-cookie header", "Set-Cookie: id=abc; Path=/; HttpOnly",
         "Set-Cookie: [redacted]; Path=/; HttpOnly"},
        // Quoted values are secrets as much as bare ones: YAML, Python reprs, and JSON
        // logged inside a JSON string.
        {"double- and single-quoted values", "secret: \"a b\" api_key: 'xyz'",
         "secret: \"[redacted]\" api_key: '[redacted]'"},
        {"a Python dictionary", "{'password': 'hunter2', 'pin': 1234, 'user': 'bob'}",
         "{'password': '[redacted]', 'pin': [redacted], 'user': 'bob'}"},
        {"JSON inside a JSON string", R"({"body":"{\"password\":\"hunter2\",\"user\":\"x\"}"})",
         R"({"body":"{\"password\":\"[redacted]\",\"user\":\"x\"}"})"},
        // An authorization header holds one credential, whatever its scheme.
        {"other authorization schemes to the end of the line",
         "Authorization: Token abc123\r\nProxy-Authorization: Digest username=\"u\", "
         "response=\"6629fae4\"\nnext: line",
         "Authorization: [redacted]\r\nProxy-Authorization: [redacted]\nnext: line"},
    });
}

TEST(DiagnosticsRedactor, LeavesTextWithoutSecretsByteForByte) {
    const std::string log =
        "2026-03-01T14:05:00.123Z INFO server listening on http://127.0.0.1:31100/ (pid 4242)\n"
        R"({"ts":"2026-03-01T14:05:01Z","level":"info","msg":"GET /api/runs?page=2&sort=desc",)"
        R"("status":200,"durationMs":12.5,"author":"Jane","passage":"Call me Ishmael."})"
        "\n"
        "GET /search?q=passenger+list&lang=en&spinner=on#results HTTP/1.1\r\n"
        "Host: localhost:31100\r\n"
        "Accept: text/html,application/xhtml+xml;q=0.9\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "\r\n"
        "git clone ssh://git@github.com/halcyra/app.git\n"
        "Traceback (most recent call last):\n"
        "  File \"/usr/lib/python3/worker.py\", line 42, in run\n"
        "    result = handler(job)\n"
        "KeyError: 'pinned'\n"
        "    at Object.<anonymous> (/srv/web/server.js:12:34)\n"
        "    at Module._compile (node:internal/modules/cjs/loader:1256:14)\n"
        "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUU0\n-----END CERTIFICATE-----\n"
        "r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82\tauthor: Ada; passenger: "
        "12\n"
        "AKIA1234 sk-short ghp_short eyJhbGciOiJIUzI1NiJ9 xoxb-short passport=X1 {\"pinned\": 3}\n"
        "NUL \0 and control \x01\x7f bytes are text too\n"s;
    EXPECT_EQ(redact(log), log);
    EXPECT_EQ(redact(""), "");
}

TEST(DiagnosticsRedactor, ReplacesIllFormedUtf8AndStillFindsSecrets) {
    expectRedactions({
        {"a stray byte inside a value is redacted with it", "password: hun\xffter2\n",
         "password: [redacted]\n"},
        {"secrets next to binary bytes",
         "\xff\xfe{\"token\":\"abc\"}\x01 Bearer xyz \xc3"
         "\n" +
             anthropicKey + "\xed\xa0\x80",
         "\xef\xbf\xbd\xef\xbf\xbd{\"token\":\"[redacted]\"}\x01 Bearer [redacted] \xef\xbf\xbd\n"
         "[redacted]\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    });
    // Without secrets the only change is the repair.
    const std::string binary = "GIF89a\x01\x00\x80\xff\xfe\x00 ok\xe2\x82"s;
    EXPECT_EQ(redact(binary), repairUtf8(binary));
}

// Random bytes with secrets spliced in: never a crash, always well-formed output that
// holds none of the secrets, and a fixed point.
TEST(DiagnosticsRedactor, SurvivesRandomBinaryWithSecretsInside) {
    std::mt19937 random(20260301);
    const std::vector<std::string> secrets = {" " + anthropicKey + " ",
                                              " " + githubToken + "\n",
                                              "\n" + googleKey + " ",
                                              "\nAuthorization: Bearer Zm9vYmFyYmF6cXV4\n",
                                              "\n{\"password\": \"Sw0rdf1sh\"}\n",
                                              " https://u:Sw0rdf1sh@host/ ",
                                              "\n-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\n"
                                              "-----END PRIVATE KEY-----\n"};
    for (int round = 0; round < 8; ++round) {
        std::string text;
        for (int chunk = 0; chunk < 64; ++chunk) {
            for (int i = 0; i < 512; ++i) {
                text += static_cast<char>(random() & 0xff);
            }
            text += secrets[random() % secrets.size()];
        }
        const std::string once = redact(text);
        EXPECT_TRUE(isValidUtf8(once));
        for (const char* leaked : {"sk-ant-", "ghp_", "AIza", "Zm9vYmFy", "Sw0rdf1sh", "MIIEvQ"}) {
            EXPECT_EQ(once.find(leaked), std::string::npos) << leaked;
        }
        EXPECT_EQ(redact(once), once);
    }
}

// Inputs of the archive's 2 MiB size shaped to make a backtracking matcher work hard.
TEST(DiagnosticsRedactor, HandlesLargePathologicalInputs) {
    const std::size_t size = 2 * 1024 * 1024;
    std::string escapes;
    while (escapes.size() < size) {
        escapes += "\\\"";
    }
    std::string atPieces;
    while (atPieces.size() < size) {
        atPieces += "p@";
    }
    expectRedactions({
        {"a JSON string of escapes", "{\"password\": \"" + escapes + "\"}",
         "{\"password\": \"[redacted]\"}"},
        {"an unclosed private key", "-----BEGIN PRIVATE KEY-----\n" + std::string(size, 'A'),
         "[redacted]"},
        {"a long credential", "Bearer " + std::string(size, 'a') + "==", "Bearer [redacted]"},
        {"a long key-like run", std::string(size, 'k') + ": v", std::string(size, 'k') + ": v"},
        {"a password made of many @-separated pieces", "https://u:" + atPieces + "h/",
         "https://u:[redacted]@h/"},
    });
    std::string pairs;
    while (pairs.size() < size) {
        pairs += "a=1&token=x;";
    }
    const std::string replaced = redact(pairs);
    EXPECT_EQ(replaced.size(), pairs.size() / 12 * 21);  // each "x" became the marker
    EXPECT_EQ(replaced.find("token=x"), std::string::npos);
}

TEST(DiagnosticsRedactor, RecognisesSecretKeys) {
    struct KeyCase {
        const char* key;
        bool secret;
    };
    for (const auto& c : {
             // A secret part anywhere once separators are gone and case is folded.
             KeyCase{"password", true},
             KeyCase{"db_password", true},
             KeyCase{"X-Api-Key", true},
             KeyCase{"api\tkey", true},
             KeyCase{"sessionId", true},
             KeyCase{"JSESSIONID", true},
             KeyCase{"Set-Cookie", true},
             KeyCase{"Authorization", true},
             KeyCase{"AuthToken", true},
             KeyCase{"privateKey", true},
             KeyCase{"credit card", true},
             KeyCase{"card.number", true},
             KeyCase{"client.secret", true},
             KeyCase{"passwd", true},
             KeyCase{"PASSCODE", true},
             KeyCase{"tokenizer", true},  // substring rule: any key holding "token"
             // A secret word after splitting at separators and camel-case humps.
             KeyCase{"authCode", true},
             KeyCase{"x-auth", true},
             KeyCase{"user-pin", true},
             KeyCase{"userPIN", true},
             KeyCase{"otp", true},
             KeyCase{"mfa OTP", true},
             KeyCase{"smtp_pass", true},
             KeyCase{"PWD", true},
             KeyCase{"ssn", true},
             KeyCase{"card_cvv2", true},
             KeyCase{"cvc", true},
             // Words that merely contain a secret word.
             KeyCase{"", false},
             KeyCase{"author", false},
             KeyCase{"authority", false},
             KeyCase{"pinned", false},
             KeyCase{"spinner", false},
             KeyCase{"passenger", false},
             KeyCase{"passage", false},
             KeyCase{"passport", false},
             KeyCase{"bypass", false},
             KeyCase{"cvv3", false},
             KeyCase{"OTPCode", false},  // no hump between two capitals
             KeyCase{"user_id", false},
             KeyCase{"Content-Type", false},
         }) {
        EXPECT_EQ(DiagnosticsRedactor::isSecretKey(c.key), c.secret) << c.key;
    }
    // Longer than any key a pass hands over.
    EXPECT_TRUE(DiagnosticsRedactor::isSecretKey(std::string(300, 'x') + "Pin"));
    EXPECT_FALSE(DiagnosticsRedactor::isSecretKey(std::string(300, 'x')));
}

}  // namespace
}  // namespace halcyra
