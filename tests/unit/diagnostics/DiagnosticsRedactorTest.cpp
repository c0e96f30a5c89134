#include "core/diagnostics/DiagnosticsRedactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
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
        {"a password without a user name", "REDIS_URL=redis://:s3cr3t@cache:6379/0",
         "REDIS_URL=redis://:[redacted]@cache:6379/0"},
        {"a password holding a slash", "postgres://app:pa/ss@db.local/app",
         "postgres://app:[redacted]@db.local/app"},
        {"a port and a path with an @ are no password",
         "http://localhost:4873/@babel%2fcore https://medium.com:443/@user "
         "http://[::1]:8080/api@v2",
         "http://localhost:4873/@babel%2fcore https://medium.com:443/@user "
         "http://[::1]:8080/api@v2"},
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
        {"Stripe secret and restricted keys, live and test",
         "sk_live_4eC39HqLyjWDarjtT1zdp7dc sk_test_51HxYzAbCdEfGhIjKlMnOp rk_live_" +
             std::string(24, 'R'),
         "[redacted] [redacted] [redacted]"},
        {"npm", "//registry.npmjs.org/:_authToken=npm_" + std::string(36, 'n') + "\n",
         "//registry.npmjs.org/:_authToken=[redacted]\n"},
        {"Hugging Face", "HF_TOKEN is hf_abcdefghijklmnopqrstuvwxyzABCDEFGH.",
         "HF_TOKEN is [redacted]."},
        {"Slack app-level", "xapp-1-A0123456789-1234567890123-abcdef0123", "[redacted]"},
        {"SendGrid", "key SG.abcdefghijklmnopqrstuv.abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG ok",
         "key [redacted] ok"},
        {"two Google keys in one word", googleKey + googleKey, "[redacted][redacted]"},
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

// A scheme word and its credential are separated by spaces and tabs; at the end of a
// line it takes nothing, and the next line's name stays for the passes after it.
TEST(DiagnosticsRedactor, ASchemeWordEndingALineTakesNothingFromTheNext) {
    expectRedactions({
        {"form pairs", "AUTH_MODE=basic\nAPI_TOKEN=abc123secret",
         "AUTH_MODE=[redacted]\nAPI_TOKEN=[redacted]"},
        {"name-colon-value text", "auth scheme: bearer\npassword: hunter2",
         "auth scheme: bearer\npassword: [redacted]"},
        {"a carriage return and line feed", "Authorization: Bearer\r\nsession: abc",
         "Authorization: Bearer\r\nsession: [redacted]"},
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
        {"the key API Key with its space", R"({"API Key": "abc123", "api key":7})",
         R"({"API Key": "[redacted]", "api key":"[redacted]"})"},
        {"letters stuck to a number are part of the value", R"({"cvv":1basic c, "pin":12ab})",
         R"({"cvv":"[redacted]" c, "pin":"[redacted]"})"},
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
        {"a query inside the value of another name", "GET /login?next=/cb?token=abc HTTP/1.1",
         "GET /login?next=/cb?token=[redacted] HTTP/1.1"},
        {"a secret value holding what reads as a pair", "/cb?password=a?bc=d&x=1",
         "/cb?password=[redacted]&x=1"},
    });
}

TEST(DiagnosticsRedactor, ReplacesNameColonValueText) {
    expectRedactions({
        {"name and spacing stay", "password: hunter2\nDB_PASSWORD :  s3cr3t;next",
         "password: [redacted]\nDB_PASSWORD :  [redacted];next"},
        {"the value ends at a comma or white space", "X-Api-Key:abc123, user: bob otp: 123 456",
         "X-Api-Key:[redacted], user: bob otp: [redacted] 456"},
        {"a secret value holding @ is replaced whole, a name after another's @ is seen",
         "password: p@ss@w0rd\nto: bob@token:abc",
         "password: [redacted]\nto: bob@token:[redacted]"},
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
        {"newer secret words and the key API Key",
         "passphrase: open sesame\naws_credentials: abc\nMy API Key: k3y",
         "passphrase: [redacted] sesame\naws_credentials: [redacted]\nMy API Key: [redacted]"},
        // An authorization header holds one credential, whatever its scheme.
        {"other authorization schemes to the end of the line",
         "Authorization: Token abc123\r\nProxy-Authorization: Digest username=\"u\", "
         "response=\"6629fae4\"\nnext: line",
         "Authorization: [redacted]\r\nProxy-Authorization: [redacted]\nnext: line"},
    });
}

// A quoted value is a message of its own when its name is not secret: the pairs in it
// are looked at like any other.
TEST(DiagnosticsRedactor, LooksInsideQuotedValuesOfNamesThatAreNotSecret) {
    expectRedactions({
        {"double quotes", "error: \"login failed for bob, password: hunter2A\"",
         "error: \"login failed for bob, password: [redacted]\""},
        {"a Python dictionary", "{'msg': 'retry with token: abc123B', 'user': 'bob'}",
         "{'msg': 'retry with token: [redacted]', 'user': 'bob'}"},
        {"the pair in the middle", "description: \"use password: hunter2C to log in\"",
         "description: \"use password: [redacted] to log in\""},
        {"after another name and colon", "note: \"ValueError: bad api_key: abc123E\"",
         "note: \"ValueError: bad api_key: [redacted]\""},
        {"escaped quotes inside a JSON string",
         R"({"log":"msg: \"retry, token: abc123 now\" done"})",
         R"({"log":"msg: \"retry, token: [redacted] now\" done"})"},
        {"an option's quoted value", "run --message \"retry --token abc123\" --verbose",
         "run --message \"retry --token [redacted]\" --verbose"},
        {"a quoted value of a secret name is replaced whole", "error: \"bad\" password: \"a b, c\"",
         "error: \"bad\" password: \"[redacted]\""},
    });
}

// Credentials files, INI and TOML write "name = value"; only names whose words are
// secret count, so that settings such as max_tokens keep their values.
TEST(DiagnosticsRedactor, ReplacesSpacedAssignmentsOfSecretNames) {
    expectRedactions({
        {"INI and credentials files",
         "[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPL\n"
         "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\npassword = x\n",
         "[default]\naws_access_key_id = AKIAIOSFODNN7EXAMPL\n"
         "aws_secret_access_key = [redacted]\npassword = [redacted]\n"},
        {"TOML strings and a space on one side only",
         "secret_key = \"a b c\"\napi_token\t= 'abc'\ndb_password= hunter2\nauth_token =xyz",
         "secret_key = \"[redacted]\"\napi_token\t= '[redacted]'\ndb_password= [redacted]\n"
         "auth_token =[redacted]"},
        {"a value inside another name's value", "note = password:hunter2",
         "note = password:[redacted]"},
    });
}

TEST(DiagnosticsRedactor, ReplacesCommandLineOptionsOfSecretNames) {
    expectRedactions({
        {"separated by a space", "mysql --user app --password hunter2 --host db",
         "mysql --user app --password [redacted] --host db"},
        {"joined by an equals sign", "cli --api-key=abc123 --token=t0k --verbose",
         "cli --api-key=[redacted] --token=[redacted] --verbose"},
        {"quoted values keep their quotes", "login --password 'a b' --client-secret \"c d\"",
         "login --password '[redacted]' --client-secret \"[redacted]\""},
        {"inside a quoted command line", "exec: \"deploy --token abc123\"",
         "exec: \"deploy --token [redacted]\""},
        {"a value ends where the next option begins", "--max-tokens=>&--api-key k3y",
         "--max-tokens=[redacted]&--api-key [redacted]"},
    });
}

TEST(DiagnosticsRedactor, ReplacesPasswordAndSecretElements) {
    expectRedactions({
        {"the text between the tags",
         "<server><id>corp</id><password>hunter2</password></server><Secret>s3</Secret>",
         "<server><id>corp</id><password>[redacted]</password></server><Secret>[redacted]</"
         "Secret>"},
        {"over several lines", "<secret>\n  abc\n</secret>", "<secret>[redacted]</secret>"},
        {"empty, other names, unclosed",
         "<password></password><passwordHint>x</passwordHint><password>y",
         "<password></password><passwordHint>x</passwordHint><password>y"},
    });
}

// Each rule for the shapes above stops short of ordinary words and identifiers.
TEST(DiagnosticsRedactor, LeavesNearMissesOfTheNewerRulesAlone) {
    std::vector<Case> cases;
    for (const char* line : {
             "--max-tokens 4096",
             "max_tokens = 4096",
             "--tokenizer bpe",
             "tokenizer = bpe",
             "passwordless = true",
             "--passwordless --verbose",
             "docker login --password-stdin --username bob",
             "if token == expected: pass",
             "config.password => value",
             "uuid 123e4567-e89b-12d3-a456-426614174000",
             "commit 9fceb02d0ae598e95dc970b74767f19372d61af8",
             "npm_config_cache=/root/.npm npm_package_version=1.2.3",
             "hf_hub_download(repo_id) sk_test_helpers rk_live_short",
             "SG.1234 and SG.abc.def",
             "xapp-short",
             "a -- b --- c ----",
             "<passwordHint>x</passwordHint> <secrets>y</secrets>",
             "API Keys: 3",
         }) {
        cases.push_back({line, line, line});
    }
    expectRedactions(cases);
}

// Later passes write quotes, brackets and word boundaries that earlier passes could
// take for something new on a second run; a second run must find nothing.
TEST(DiagnosticsRedactor, RedactingTwiceGivesTheSameText) {
    expectRedactions({
        {"a scheme word stuck to a number", "\"cvv\":1basic c", "\"cvv\":\"[redacted]\" c"},
        {"an address whose password a later pass replaced", "k://cvv:@\"@",
         "k://cvv:[redacted]\"@"},
        {"a quote written after a number", "cvv:\"cvv\":1Auth\":1",
         "cvv:\"[redacted]\":\"[redacted]\"\":1"},
        {"a Google key cut before the next token", googleKey + anthropicKey + " x",
         "[redacted][redacted] x"},
        {"an option value that a later pass shortened", "--token=#'abc1231basicpass: null",
         "--token=[redacted] null"},
        // A later pass's value takes the quote that opened a member, so the quotes after
        // it pair up differently on a second run.
        {"an option and a form value over two members, the last one unclosed",
         R"(run --api-key=A --api-key=AKIBABCDEFGHIJK{"password": "KIBABCDEFGHIJK{"password": "hunL)",
         R"(run --api-key=[redacted] --api-key=[redacted] "[redacted]"password": "[redacted]")"},
        {"a member that starts at the quote closing the one before",
         R"(password=ab"password": "s"password": "t)",
         R"(password=[redacted] "[redacted]"password": "[redacted]")"},
        {"a member after an empty string that a form value takes",
         R"(token="msg": ""password": "x)", R"(token=[redacted] ""password": "[redacted]")"},
        {"a member whose key is the value of another", R"(token="ab": "password": "x")",
         R"(token=[redacted] "password": "[redacted]")"},
        // A later pass takes away what kept an earlier one from matching.
        {"an address joined by an option's quoted value", R"(x://--token="a b":pw@h)",
         R"(x://--token="[redacted]":[redacted]@h)"},
        {"a form pair whose first name a later pass takes", "max_tokens:\nnext=a,b?token=abc",
         "max_tokens:\n[redacted],b?token=[redacted]"},
    });
}

// Secret shapes, names, quotes, separators and line breaks composed at random: the
// redacted text is a fixed point of the redactor.
TEST(DiagnosticsRedactor, RedactingComposedTextTwiceGivesTheSameText) {
    const std::vector<std::vector<std::string>> pieces = {
        // names, secret and not
        {"password",      "token",       "cvv",          "pin",       "Auth",         "api_key",
         "Authorization", "AuthToken",   "secret",       "session",   "x-auth",       "API Key",
         "passphrase",    "credentials", "max_tokens",   "tokenizer", "passwordless", "--password",
         "--token",       "--api-key",   "--max-tokens", "user",      "msg",          "error",
         "note",          "aa",          "id",           "url",       "ValueError"},
        // separators
        {":", ": ", " : ", "=", " = ", "==", "=>", "\":", "\": ", "':", "\\\":", ":\n", "://", ":@",
         "\t", " ", "-", "_", "."},
        // values and secret shapes
        {"hunter2",
         "1",
         "abc123",
         "[redacted]",
         "1basic",
         "1Auth",
         "-1.5e3",
         "true",
         "null",
         "basic",
         "Bearer",
         "bearer x",
         "Basic dXNl",
         "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig",
         anthropicKey,
         githubToken,
         googleKey,
         "AKIAIOSFODNN7EXAMPLE",
         "u:p@h",
         "p/w@h",
         "@",
         "/",
         "sk_live_" + std::string(24, 'a'),
         "SG." + std::string(22, 'b') + "." + std::string(43, 'c')},
        // quotes, brackets, punctuation, tags, key boundaries, line breaks
        {"\"",
         "'",
         "\\\"",
         "\\",
         "{",
         "}",
         "[",
         "]",
         ",",
         ";",
         "&",
         "?",
         "#",
         "\n",
         "\r\n",
         "  ",
         "<password>",
         "</password>",
         "<secret>",
         "</secret>",
         "-----BEGIN PRIVATE KEY-----",
         "-----END PRIVATE KEY-----",
         "-----END ",
         "//"},
    };
    std::mt19937 random(20260313);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const int count = 2 + static_cast<int>(random() % 10);
        for (int i = 0; i < count; ++i) {
            const auto& kind = pieces[random() % pieces.size()];
            text += kind[random() % kind.size()];
        }
        const std::string once = redact(text);
        ASSERT_EQ(redact(once), once) << "input: " << text;
    }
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

// A typical log of the archive's 2 MiB size: request lines, an access log, header
// dumps and stack traces, with a secret now and then.
std::string typicalLog(std::size_t size) {
    std::mt19937 random(7);
    auto pick = [&random](unsigned n) { return static_cast<unsigned>(random() % n); };
    std::string log;
    char line[512];
    for (unsigned n = 0; log.size() < size; ++n) {
        switch (n % 5) {
            case 0:
                std::snprintf(line, sizeof line,
                              R"({"ts":"2026-03-01T14:%02u:%02uZ","level":"info","msg":"done",)"
                              R"("path":"/api/runs/%u","query":"page=%u&sort=desc","status":200,)"
                              R"("durationMs":%u.%u,"session":null})"
                              "\n",
                              n / 60 % 60, n % 60, pick(5000), pick(20), pick(900), pick(10));
                break;
            case 1:
                std::snprintf(line, sizeof line,
                              "127.0.0.1 - - [01/Mar/2026:14:05:07 +0000] \"GET "
                              "/search?q=passenger+list&page=%u HTTP/1.1\" 200 %u "
                              "\"http://127.0.0.1:31100/runs/%u?view=list#top\"\n",
                              pick(40), pick(90000), pick(3000));
                break;
            case 2:
                std::snprintf(line, sizeof line,
                              "> Host: api.halcyra.test\n> Accept: application/json\n"
                              "< Content-Type: application/json; charset=utf-8\n"
                              "< X-Request-Id: %08x\n",
                              pick(0xFFFFFFF));
                break;
            case 3:
                std::snprintf(line, sizeof line,
                              "  File \"/opt/halcyra/worker.py\", line %u, in run\n"
                              "ValueError: bad step 'tap:%u' (author: qa)\n"
                              "    at Server.<anonymous> (/opt/halcyra/web/server.js:%u:%u)\n",
                              pick(400), pick(100), pick(300), pick(80));
                break;
            default:
                if (n % 45 == 4) {
                    std::snprintf(line, sizeof line, "password: hunter%u, Bearer dG9rZW4%u\n",
                                  pick(100), pick(100));
                } else {
                    std::snprintf(line, sizeof line, "worker %u finished job %u\n", pick(100),
                                  pick(100));
                }
        }
        log += line;
    }
    log.resize(size);
    return log;
}

// Every pass is linear in its input: inputs shaped to make one pass scan the rest of
// the text again and again take no more than a typical log of the same size, within
// a margin generous enough for a loaded machine.
TEST(DiagnosticsRedactor, TakesTimeLinearInItsInput) {
    using Clock = std::chrono::steady_clock;
    const std::size_t size = 2 * 1024 * 1024;
    auto repeated = [size](std::string_view head, std::string_view unit, std::string_view tail) {
        std::string text(head);
        while (text.size() + tail.size() < size) {
            text += unit;
        }
        text.resize(size - tail.size());
        return text + std::string(tail);
    };
    auto secondsFor = [](const std::string& text) {
        const auto start = Clock::now();
        const std::string result = redact(text);
        const std::chrono::duration<double> taken = Clock::now() - start;
        EXPECT_FALSE(result.empty());
        return taken.count();
    };
    const std::string typical = typicalLog(size);
    std::vector<double> typicalTimes;
    for (int i = 0; i < 3; ++i) {
        typicalTimes.push_back(secondsFor(typical));
    }
    std::sort(typicalTimes.begin(), typicalTimes.end());
    const double bound = 20 * typicalTimes[1] + 0.2;

    const struct {
        const char* name;
        std::string text;
    } inputs[] = {
        {"closing boundaries of a cut key", repeated("", "-----END X", "")},
        {"closing boundaries on many lines", repeated("", "-----END X\n", "")},
        {"quoted keys", repeated("", "\"aa\": ", "")},
        {"at signs after an address", repeated("a://b:", "@", "")},
        {"addresses without a password", repeated("", "a://b:c", "@")},
        {"addresses with slashes", repeated("", "a://:a/", "@")},
        {"token headers", repeated("", "eyJ", ".")},
        {"token headers split by hyphens", repeated("", "eyJ-", ".x.y")},
        {"double quotes", repeated("", "\"", "")},
        {"single quotes", repeated("aa: ", "'", "")},
        {"escaped quotes", repeated("aa: ", "\\\"", "")},
        {"unclosed quoted values", repeated("", "aa: \"", "")},
        {"name-colon runs", repeated("", "aa:", "")},
        {"options inside option values", repeated("", "--a=", "")},
        {"quoted option values", repeated("", "--a \"", "")},
        {"assignments", repeated("", "aa = ", "")},
        {"scheme words", repeated("", "a.", "://")},
        {"element openings", repeated("", "<password>[", "")},
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        const double taken = std::min(secondsFor(input.text), secondsFor(input.text));
        EXPECT_LE(taken, bound) << "typical log: " << typicalTimes[1] << " s";
    }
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
             KeyCase{"GIT_PASSPHRASE", true},
             KeyCase{"credential", true},
             KeyCase{"aws.credentials", true},
             KeyCase{"API Key", true},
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
