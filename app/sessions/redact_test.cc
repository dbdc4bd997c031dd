#include "app/sessions/redact.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "core/temp_dir.h"

namespace korvane::sessions {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redacted r = redact(c.in);
    EXPECT_EQ(r.view(), c.want);
    EXPECT_EQ(r.changed(), c.in != c.want);
    EXPECT_EQ(redact(r.view()).view(), r.view()) << "not idempotent";
  }
}

TEST(Redact, Assignments) {
  check({
      {"env", "API_KEY=abc123def456", "API_KEY=<redacted>"},
      {"export", "export DB_PASSWORD=hunter2hunter2", "export DB_PASSWORD=<redacted>"},
      {"json", R"({"client_secret": "s3cr3t-value-xx"})", R"({"client_secret": "<redacted>"})"},
      {"yaml", "auth_token: abcdefgh12", "auth_token: <redacted>"},
      {"letters short stay", "password=correcthorse", "password=correcthorse"},
      {"letters long go", "password=correcthorsebatterystaple", "password=<redacted>"},
      {"one digit", "password=correcthorse1", "password=<redacted>"},
      {"double colon stays", "token=std::string_view9", "token=std::string_view9"},
      {"blank cuts value", "secret = abc def12345", "secret = abc def12345"},
      {"quoted keeps blanks", R"(password: "correct horse battery staple")",
       R"(password: "<redacted>")"},
      {"dollar and bang", "PASSWORD=Xk9$!pQr2#zz*^", "PASSWORD=<redacted>"},
      {"aws id name", "AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE", "AWS_ACCESS_KEY_ID=<redacted>"},
      {"middle word only", "keyboard_layout=us-international-1",
       "keyboard_layout=us-international-1"},
      {"case", "Api_Key=ABCDEFGH1234", "Api_Key=<redacted>"},
      {"too short", "api_key=abc1234", "api_key=abc1234"},
      {"stops at comma", "token=abcd1234efgh,next", "token=<redacted>,next"},
      // JSON held in a JSON string: its quotes are escaped, once or more.
      {"escaped members",
       R"("SecretString": "{\"username\": \"app\", \"password\": \"Kv9SmPw1\"}")",
       R"("SecretString": "{\"username\": \"app\", \"password\": \"<redacted>\"}")"},
      {"escaped twice", R"({\\\"token\\\": \\\"Kv9Tok22\\\"})",
       R"({\\\"token\\\": \\\"<redacted>\\\"})"},
      {"escaped value with blanks", R"(\"api_key\":\"Kv9 two words\")",
       R"(\"api_key\":\"<redacted>\")"},
      {"escaped quote after a plain value", R"(\"cfg\": \"password = Kv9CfgPw1\"})",
       R"(\"cfg\": \"password = <redacted>\"})"},
      {"escaped letters short stay", R"(\"password\": \"hunter\")", R"(\"password\": \"hunter\")"},
  });
}

TEST(Redact, Rules) {
  std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N";
  check({
      {"url password", "git clone https://alice:s3cret@example.com/r.git",
       "git clone https://alice:<redacted>@example.com/r.git"},
      {"url no password", "https://alice@example.com/", "https://alice@example.com/"},
      {"url short password", "https://alice:ab@example.com/", "https://alice:ab@example.com/"},
      {"bearer", "Authorization: Bearer abcdefghijklmnop.qrs", "Authorization: Bearer <redacted>"},
      {"basic lower", "basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "basic <redacted>"},
      {"bearer short", "Bearer abc.def", "Bearer abc.def"},
      {"provider key", "use sk-proj-ABCDEFGHIJKLMNOPqrstuv now", "use <redacted> now"},
      {"provider key wrong case", "use SK-proj-ABCDEFGHIJKLMNOPqrstuv now",
       "use SK-proj-ABCDEFGHIJKLMNOPqrstuv now"},
      {"aws", "id AKIAIOSFODNN7EXAMPLE here", "id <redacted> here"},
      {"aws glued", "xAKIAIOSFODNN7EXAMPLE", "xAKIAIOSFODNN7EXAMPLE"},
      {"aws lower", "akiaiosfodnn7example", "akiaiosfodnn7example"},
      {"github", "ghp_abcdefghijklmnopqrstuvwxyz0123", "<redacted>"},
      {"github short", "ghp_abcdefghij", "ghp_abcdefghij"},
      {"slack", "xoxb-1234567890-abcdef", "<redacted>"},
      {"google", "AIzaSyA1234567890abcdefghijklmnopqrstu", "<redacted>"},
      {"npm", "npm_abcdefghijklmnopqrstuvwxyz0123456789", "<redacted>"},
      {"pypi", "pypi-" + std::string(44, 'A'), "<redacted>"},
      {"gitlab", "glpat-abcdefghijklmnop1234", "<redacted>"},
      {"digitalocean", "dop_v1_" + std::string(64, 'a'), "<redacted>"},
      {"jwt", "token " + jwt, "token <redacted>"},
      {"aws secret assignment", "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "aws_secret_access_key = <redacted>"},
  });
}

// Shapes that a narrower reading let through: temporary AWS key ids, URL passwords holding '@'
// or '/', and the part of a password after an ampersand; and what stays as it was next to them.
// Token shapes of payment, chat, model-hub, mail, SMS, package and code-hosting services, PGP
// keys and passwords on command lines; and near-misses of each that stay as they are.
TEST(Redact, VendorShapesAndCommandLinePasswords) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  const std::string alnum24 = "a1B2c3D4e5F6g7H8i9J0kLmN";
  check({
      {"stripe secret", "STRIPE=x sk_live_" + alnum24 + " end", "STRIPE=x <redacted> end"},
      {"stripe restricted", "key rk_live_" + alnum24, "key <redacted>"},
      {"stripe test", "sk_test_" + alnum24, "<redacted>"},
      {"stripe publishable", "pk_live_" + alnum24, "<redacted>"},
      {"slack app token", "xapp-1-A0123456789-1234567890123-" + hex32, "<redacted>"},
      {"slack config token", "xoxe-1-My0xNTU0Mjk3NDk4LTM3", "<redacted>"},
      {"slack webhook",
       "curl -X POST https://hooks.slack.com/services/T0123ABCD/B0456EFGH/" + alnum24,
       "curl -X POST https://hooks.slack.com/services/<redacted>"},
      {"pgp private key",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBGQ2abcdefghij\n=AbCd\n"
       "-----END PGP PRIVATE KEY BLOCK-----\nafter",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n<redacted>\n"
       "-----END PGP PRIVATE KEY BLOCK-----\nafter"},
      {"pgp private key cut short",
       "-----BEGIN PGP PRIVATE KEY "
       "BLOCK-----\nlQOYBGQ2abcAAAAB3NzaC1yc2EAAAADAQABAAABAQC7VJTUt9Us8cKjMzEfYyjiWA4\nmore",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n<redacted>"},
      {"hugging face", "HF hf_" + std::string("AbCdEfGhIjKlMnOpQrStUvWxYz01234567"),
       "HF <redacted>"},
      {"sendgrid", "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",
       "<redacted>"},
      {"twilio api key", "sid SK" + hex32 + ".", "sid <redacted>."},
      {"npm",
       "//registry.npmjs.org/:_authToken=npm_" + std::string("a1B2c3D4e5F6g7H8i9J0kLmNoPqRsTuV12"),
       "//registry.npmjs.org/:_authToken=<redacted>"},
      {"gitlab personal", "glpat-" + alnum24, "<redacted>"},
      {"gitlab deploy", "gldt-" + alnum24, "<redacted>"},
      {"gitlab runner", "glrt-" + alnum24, "<redacted>"},
      {"google api key", "key=AIzaSyA1b2C3d4E5f6G7h8I9j0KlMnOpQrStUv", "key=<redacted>"},
      {"google oauth secret", "GOCSPX-" + alnum24 + "abcd", "<redacted>"},
      {"google access token", "ya29.a0AfH6SM" + alnum24, "<redacted>"},
      {"password option", "psql --host db --password hunter2 -c 'select 1'",
       "psql --host db --password <redacted> -c 'select 1'"},
      {"password option equals", "app --db-password=letmein --port 1",
       "app --db-password=<redacted> --port 1"},
      {"password option quoted", "tool --password 'two words'", "tool --password <redacted>"},
      {"mysql", "mysql -u root -pS3cretPw mydb", "mysql -u root -p<redacted> mydb"},
      {"mysqldump first", "mysqldump -phunter2 --all-databases > all.sql",
       "mysqldump -p<redacted> --all-databases > all.sql"},
      {"mysql after a shell and", "cd /tmp && mysql -h db -pabc db",
       "cd /tmp && mysql -h db -p<redacted> db"},
      // Near-misses.
      {"stripe without mode", "pk_users_email_address_index", "pk_users_email_address_index"},
      {"stripe too short", "sk_live_abc123", "sk_live_abc123"},
      {"hugging face identifier", "hf_hub_download(repo_id)", "hf_hub_download(repo_id)"},
      {"twilio 31 hex", "SK" + hex32.substr(1), "SK" + hex32.substr(1)},
      {"twilio upper hex", "SK0123456789ABCDEF0123456789ABCDEF",
       "SK0123456789ABCDEF0123456789ABCDEF"},
      {"sendgrid short", "SG.abc.def", "SG.abc.def"},
      {"slack other host", "https://hooks.example.com/services/T0/B0/xyz",
       "https://hooks.example.com/services/T0/B0/xyz"},
      {"pgp public key",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQINBFabc\n-----END PGP PUBLIC KEY BLOCK-----",
       "-----BEGIN PGP PUBLIC KEY BLOCK-----\nmQINBFabc\n-----END PGP PUBLIC KEY BLOCK-----"},
      {"password stdin", "docker login --password-stdin < pw",
       "docker login --password-stdin < pw"},
      {"password then option", "cmd --password --verbose", "cmd --password --verbose"},
      {"mysql prompts", "mysql -u root -p mydb", "mysql -u root -p mydb"},
      {"mysql port", "mysql -P3306 -h db", "mysql -P3306 -h db"},
      {"not mysql", "grep -pattern file", "grep -pattern file"},
      {"bare forty", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  });
}

// Passwords given to curl, docker login and sshpass, URLs whose user is empty, and webhook
// signing secrets: on a command line, in output that echoes them, and in a transcript's JSON (a
// tool call's command, its quotes escaped); then the options of the same programs, and the same
// options of other programs, that hold no password and stay as they are.
TEST(Redact, CommandPasswordsEmptyUserUrlsAndWebhookSecrets) {
  const std::string whsec = "whsec_" + std::string("a1B2c3D4e5F6g7H8i9J0kLmNoPqRsTuV");
  check({
      // curl's user option.
      {"curl -u", "curl -u admin:S3cretPassw0rd https://host; seq 1 3000",
       "curl -u admin:<redacted> https://host; seq 1 3000"},
      {"curl -u attached", "curl -uadmin:hunter2 http://h", "curl -uadmin:<redacted> http://h"},
      {"curl flags then u", "curl -sSu admin:hunter2 http://h",
       "curl -sSu admin:<redacted> http://h"},
      {"curl --user", "curl --user admin:hunter2 http://h",
       "curl --user admin:<redacted> http://h"},
      {"curl --user=", "curl -s --user=admin:hunter2 http://h",
       "curl -s --user=admin:<redacted> http://h"},
      {"curl after a query string", "curl 'http://h/x?a=1&b=2' -u admin:pw",
       "curl 'http://h/x?a=1&b=2' -u admin:<redacted>"},
      {"curl quoted", "curl -u 'admin:two words' http://h", "curl -u 'admin:<redacted>' http://h"},
      {"curl empty user", "curl -u :t0ken http://h", "curl -u :<redacted> http://h"},
      {"curl by path", "sudo /usr/bin/curl -u a@b.c:pw h",
       "sudo /usr/bin/curl -u a@b.c:<redacted> h"},
      {"curl traced in output", "+ curl -u admin:S3cret http://127.0.0.1:9\nok",
       "+ curl -u admin:<redacted> http://127.0.0.1:9\nok"},
      {"curl in a tool call", R"(-> Bash {"command":"curl -u admin:S3cret http://h"})",
       R"(-> Bash {"command":"curl -u admin:<redacted> http://h"})"},
      {"curl escaped quotes", R"({"command":"curl -u \"admin:pa ss\" http://h"})",
       R"({"command":"curl -u \"admin:<redacted>\" http://h"})"},
      // docker login.
      {"docker -p", "docker login -u bob -p S3cret registry.example.com",
       "docker login -u bob -p <redacted> registry.example.com"},
      {"docker -p attached", "docker login -u bob -pS3cret", "docker login -u bob -p<redacted>"},
      {"docker --password", "docker login r.example.com -u bob --password S3cret",
       "docker login r.example.com -u bob --password <redacted>"},
      {"docker --password=", "docker login -u bob --password=S3cret",
       "docker login -u bob --password=<redacted>"},
      {"docker quoted", "docker login -u bob -p 'a b c'", "docker login -u bob -p <redacted>"},
      {"docker after &&", "cd x && docker login -u bob -p S3cret && docker push x",
       "cd x && docker login -u bob -p <redacted> && docker push x"},
      {"docker in a tool call", R"({"command":"docker login -u bob -p S3cret"})",
       R"({"command":"docker login -u bob -p <redacted>"})"},
      // sshpass.
      {"sshpass -p", "sshpass -p S3cret ssh -p 22 bob@host",
       "sshpass -p <redacted> ssh -p 22 bob@host"},
      {"sshpass -p attached", "sshpass -pS3cret scp f host:", "sshpass -p<redacted> scp f host:"},
      {"sshpass options first", "sshpass -v -P assword -p 'pa ss' ssh host",
       "sshpass -v -P assword -p <redacted> ssh host"},
      {"sshpass in output", "$ sshpass -p S3cret ssh host\nWelcome",
       "$ sshpass -p <redacted> ssh host\nWelcome"},
      // URLs whose user is empty.
      {"redis empty user", "redis-cli -u redis://:S3cretPw@cache:6379 ping",
       "redis-cli -u redis://:<redacted>@cache:6379 ping"},
      {"empty user in output", "Connecting to rediss://:S3cretPw@cache:6380/0 ...",
       "Connecting to rediss://:<redacted>@cache:6380/0 ..."},
      // Webhook signing secrets.
      {"whsec", "Your webhook signing secret is " + whsec + " (^C to quit)",
       "Your webhook signing secret is <redacted> (^C to quit)"},
      {"whsec in a tool call", R"({"command":"stripe trigger --secret )" + whsec + R"("})",
       R"({"command":"stripe trigger --secret <redacted>"})"},
      // The MySQL client's attached password, as before, and now in a tool call too.
      {"mysql attached", "mysql -u root -pS3cret db", "mysql -u root -p<redacted> db"},
      {"mysql in a tool call", R"({"command":"mysql -u root -pS3cret db"})",
       R"({"command":"mysql -u root -p<redacted> db"})"},
      // Two options of one kind in one clause, words, URLs and other options between them:
      // each value goes.
      {"two curls in a sentence",
       "Try curl -u admin:S1xQ https://a.example.com first, then curl -u bob:S2xQ "
       "https://b.example.com",
       "Try curl -u admin:<redacted> https://a.example.com first, then curl -u bob:<redacted> "
       "https://b.example.com"},
      {"curl -u twice", "curl -s -u admin:S3xQ https://x/a -o out.json -u bob:S4xQ https://y",
       "curl -s -u admin:<redacted> https://x/a -o out.json -u bob:<redacted> https://y"},
      {"curl quoted, bare, quoted",
       "curl -u 'a:S5 x' https://a -d k=v --user b:S6xQ -u \"c:S7 y\" https://c",
       "curl -u 'a:<redacted>' https://a -d k=v --user b:<redacted> -u \"c:<redacted>\" https://c"},
      {"two docker logins",
       "docker login -p S7xQ r1.example.com or docker login -p S8xQ r2.example.com",
       "docker login -p <redacted> r1.example.com or docker login -p <redacted> r2.example.com"},
      {"docker login -p twice", "docker login -u bob -p S7xQ r1.example.com -p S8xQ",
       "docker login -u bob -p <redacted> r1.example.com -p <redacted>"},
      {"two mysqls", "mysql -pM1xQ shop, then mysql -pM2xQ shop",
       "mysql -p<redacted> shop, then mysql -p<redacted> shop"},
      {"mysql -p twice", "mysql -u root -pM3xQ -e 'select 1' -pM4xQ",
       "mysql -u root -p<redacted> -e 'select 1' -p<redacted>"},
      {"two sshpasses", "sshpass -p S5xQ ssh a or sshpass -p S6xQ ssh -p 22 b",
       "sshpass -p <redacted> ssh a or sshpass -p <redacted> ssh -p 22 b"},
      {"--password twice", "app --password S9xQ9 then app --db-password=S10xQ",
       "app --password <redacted> then app --db-password=<redacted>"},
      {"curl in a tool call, twice",
       R"({"command":"curl -u admin:S1xQ https://a -o a.json -u bob:S2xQ https://b"})",
       R"({"command":"curl -u admin:<redacted> https://a -o a.json -u bob:<redacted> https://b"})"},
      // Quotes escaped twice (JSON in JSON in JSON, as a tool result carrying a JSON log): each
      // option's value goes whole, blanks and all; the closing quote's backslashes stay with it.
      {"--password \\\"S\\\"", R"(app --password \\\"Kv9 Two Words\\\" --port 1)",
       R"(app --password <redacted> --port 1)"},
      {"--password=\\\"S\\\"", R"(app --password=\\\"Kv9Pw\\\")", R"(app --password=<redacted>)"},
      {"sshpass -p \\\"S\\\"", R"(sshpass -p \\\"Kv9 Ssh\\\" ssh host)",
       R"(sshpass -p <redacted> ssh host)"},
      {"mysql -p\\\"S\\\"", R"(mysql -u root -p\\\"Kv9 My\\\" shop)",
       R"(mysql -u root -p<redacted> shop)"},
      {"docker login -p \\\"S\\\"", R"(docker login -u bob -p \\\"Kv9 Dk\\\" r.example.com)",
       R"(docker login -u bob -p <redacted> r.example.com)"},
      {"curl -u \\\"user:S\\\"", R"(curl -u \\\"admin:Kv9 Cu\\\" http://h)",
       R"(curl -u \\\"admin:<redacted>\\\" http://h)"},
      {"bare values before a twice-escaped quote",
       R"({\\\"a\\\":\\\"mysql -pKv9My\\\",\\\"b\\\":\\\"curl -u admin:Kv9Cu\\\"})",
       R"({\\\"a\\\":\\\"mysql -p<redacted>\\\",\\\"b\\\":\\\"curl -u admin:<redacted>\\\"})"},
      {"in a JSON log in a tool result",
       R"({"log": "{\"cmd\": \"sshpass -p \\\"Kv9 Ssh\\\" ssh h\"}"})",
       R"({"log": "{\"cmd\": \"sshpass -p <redacted> ssh h\"}"})"},
      // Near-misses.
      {"mkdir -p", "mkdir -p build/out", "mkdir -p build/out"},
      {"ssh -p", "ssh -p 22 bob@host", "ssh -p 22 bob@host"},
      {"docker run -p", "docker run -p 8080:80 nginx", "docker run -p 8080:80 nginx"},
      {"docker run -u", "docker run -u 1000:1000 -p 5432:5432 img",
       "docker run -u 1000:1000 -p 5432:5432 img"},
      {"docker exec --user", "docker exec --user root:root c sh",
       "docker exec --user root:root c sh"},
      {"docker after curl", "curl http://h && docker run -u 1000:1000 img",
       "curl http://h && docker run -u 1000:1000 img"},
      {"ssh after curl", "curl http://h; ssh -p 22 host", "curl http://h; ssh -p 22 host"},
      {"curl -u prompts", "curl -u admin http://h", "curl -u admin http://h"},
      {"curl empty password", "curl -u admin: http://h", "curl -u admin: http://h"},
      {"curl user agent", "curl --user-agent Mozilla:5.0 http://h",
       "curl --user-agent Mozilla:5.0 http://h"},
      {"cp -p", "cp -p a b", "cp -p a b"},
      {"psql -p", "psql -p 5432 -h db", "psql -p 5432 -h db"},
      {"mysql -p prompts", "mysql -u root -p db", "mysql -u root -p db"},
      {"git log -p", "git log -p HEAD", "git log -p HEAD"},
      {"sshpass from a file", "sshpass -f ~/.pw ssh -p 22 host", "sshpass -f ~/.pw ssh -p 22 host"},
      {"docker login stdin", "docker login -u bob --password-stdin < pw",
       "docker login -u bob --password-stdin < pw"},
      {"url empty user no password", "redis://:@cache:6379", "redis://:@cache:6379"},
      {"url port only", "redis://cache:6379/0", "redis://cache:6379/0"},
      {"whsec identifier", "const whsec_from_env = 1;", "const whsec_from_env = 1;"},
      {"whsec short", "whsec_abc123", "whsec_abc123"},
  });
}

TEST(Redact, TemporaryKeysUrlPasswordsAndAmpersands) {
  check({
      {"aws temporary id", "id ASIAY34FZKBOKMUTVV7A here", "id <redacted> here"},
      {"aws temporary id glued", "xASIAY34FZKBOKMUTVV7A", "xASIAY34FZKBOKMUTVV7A"},
      {"url password with @", "git clone https://bob:p@ss@host.example/r.git",
       "git clone https://bob:<redacted>@host.example/r.git"},
      {"url password with two @", "https://bob:a@b@c1@host.example",
       "https://bob:<redacted>@host.example"},
      {"url password with an encoded /", "https://bob:ab%2Fcd%2Fef@host.example:8443/x",
       "https://bob:<redacted>@host.example:8443/x"},
      {"url password then @ in the path", "https://bob:s3cret@host.example/pkgs/@scope/x",
       "https://bob:<redacted>@host.example/pkgs/@scope/x"},
      {"url password in json", R"({"url":"https://bob:p@ss@db.local","mail":"a@b.c"})",
       R"({"url":"https://bob:<redacted>@db.local","mail":"a@b.c"})"},
      {"url password at the end", "postgres://app:x%2Fy@z@db", "postgres://app:<redacted>@db"},
      {"two urls", "https://a:p@1@h1 https://b:q%2F2@h2/",
       "https://a:<redacted>@h1 https://b:<redacted>@h2/"},
      {"port and path stay", "see http://localhost:8080/docs and mail bob@example.com",
       "see http://localhost:8080/docs and mail bob@example.com"},
      {"url short password", "https://bob:ab@host/", "https://bob:ab@host/"},
      {"ampersand in a password", "password=Tr0ub4dor&3xyz", "password=<redacted>"},
      {"ampersand then a parameter", "?password=Tr0ub4dor&3xyz&page=2",
       "?password=<redacted>&page=2"},
      {"parameter after a token", "?token=abcd1234efgh&user=bob&api_key=zz99yy88xx",
       "?token=<redacted>&user=bob&api_key=<redacted>"},
      {"short before the next parameter", "?token=abc123&page=20000", "?token=abc123&page=20000"},
      {"shell and", "TOKEN=abcd1234efgh&&make", "TOKEN=<redacted>&&make"},
      {"trailing ampersand", "TOKEN=abcd1234efgh& next", "TOKEN=<redacted>& next"},
      {"short with ampersand", "pwd=Tr0u&b4d", "pwd=<redacted>"},
  });
}

// A private key whose end line never comes (output cut by the program that printed it) loses
// the body that follows its begin line: base64 lines and the header lines of an encrypted key.
// The first other line ends it; a begin line that only stands in other text takes nothing.
TEST(Redact, UnclosedPrivateKeyLosesOnlyItsBody) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const std::string end = "-----END OPENSSH PRIVATE KEY-----";
  const std::string rsa = "-----BEGIN RSA PRIVATE KEY-----";
  // A full base64 line, as a key's body is made of.
  const std::string full = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";
  check({
      {"cut short", "cat id\n" + begin + "\n" + full + "\nQyNTUxOQAAACB",
       "cat id\n" + begin + "\n<redacted>"},
      {"cut short in its first line", "cat id\n" + begin + "\nb3BlbnNzaC1rZXkt\n",
       "cat id\n" + begin + "\n<redacted>\n"},
      {"ordinary lines after the body", begin + "\n" + full + "\nQyNTUx==\n$ make\nok\n",
       begin + "\n<redacted>\n$ make\nok\n"},
      {"words and numbers after a begin line", begin + "\ndone\nOK\n1\n2\n",
       begin + "\ndone\nOK\n1\n2\n"},
      {"encrypted key cut short",
       rsa + "\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,0A1B2C3D4E5F\n\n" + full +
           "\nexit status 141",
       rsa + "\n<redacted>\nexit status 141"},
      {"CRLF lines", begin + "\r\n" + full + "\r\nQyNTUx\r\nexit 0\r\n",
       begin + "\r\n<redacted>\r\nexit 0\r\n"},
      {"cut short in a JSON string",
       R"({"private_key": "-----BEGIN PRIVATE KEY-----\n)" + full + R"(\nBgkqhkiG9w0B)",
       R"({"private_key": "-----BEGIN PRIVATE KEY-----\n<redacted>)"},
      {"closed then unclosed", begin + "\nAAAA\n" + end + "\nok\n" + begin + "\n" + full + "\nCCCC",
       begin + "\n<redacted>\n" + end + "\nok\n" + begin + "\n<redacted>"},
      {"begin lines found by grep",
       "./t/a.pem:1:" + rsa + "\n./t/b.pem:1:" + rsa + "\n./t/README:4:run make certs\n",
       "./t/a.pem:1:" + rsa + "\n./t/b.pem:1:" + rsa + "\n./t/README:4:run make certs\n"},
      {"begin line quoted in a message",
       "The loader fails on\n" + rsa + "\n\nbecause the fixture has no body. Fix the test?",
       "The loader fails on\n" + rsa + "\n\nbecause the fixture has no body. Fix the test?"},
      // The last body line with other text glued to it: the quote and brace that close a JSON
      // log's string and object, other members, a tag. The body goes, that text stays.
      {"JSON log line",
       R"({"level":"error","msg":"bad key: -----BEGIN PRIVATE KEY-----\n)" + full +
           R"(\nMzEfQyNTUxEvu"})" + "\n{\"level\":\"info\"}\n",
       R"({"level":"error","msg":"bad key: -----BEGIN PRIVATE KEY-----\n<redacted>"})"
       "\n{\"level\":\"info\"}\n"},
      {"JSON log line, other members after",
       R"({"msg":"bad key: -----BEGIN PRIVATE KEY-----\n)" + full + R"(\n)" + full +
           R"(\nMzEfEvu==","level":"error","ts":1})",
       R"({"msg":"bad key: -----BEGIN PRIVATE KEY-----\n<redacted>","level":"error","ts":1})"},
      {"JSON log line in a JSON string",
       R"({"log":"{\"msg\":\"-----BEGIN PRIVATE KEY-----\\n)" + full +
           R"(\\nMzEfEvu\",\"ts\":1}"})",
       R"({"log":"{\"msg\":\"-----BEGIN PRIVATE KEY-----\\n<redacted>\",\"ts\":1}"})"},
      {"only a full line, then the quote", R"(["-----BEGIN PRIVATE KEY-----\n)" + full + R"(", 2])",
       R"(["-----BEGIN PRIVATE KEY-----\n<redacted>", 2])"},
      {"a tag after the last line", rsa + "\n" + full + "\nMzEfEvu</key>\n</config>\n",
       rsa + "\n<redacted></key>\n</config>\n"},
      {"a short word glued to a quote, no full line before", begin + "\ndone\"}\n",
       begin + "\ndone\"}\n"},
      {"a word after the body, then a blank", begin + "\n" + full + "\nexit status 1\n",
       begin + "\n<redacted>\nexit status 1\n"},
      {"begin line last", "x " + begin, "x " + begin},
      {"certificate", "-----BEGIN CERTIFICATE-----\nMIIB", "-----BEGIN CERTIFICATE-----\nMIIB"},
  });
}

TEST(Redact, NothingToReplaceReturnsTheInputItself) {
  std::string text = "int main() { return 0; }\nno secrets here, key = value\n";
  Redacted r = redact(text);
  EXPECT_FALSE(r.changed());
  EXPECT_EQ(r.view().data(), text.data());
}

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Redact, PemPrivateKeysButNotCertificates) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  TempDir dir;
  std::vector<std::string> keys = {
      run_capture("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null"),
      run_capture("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null"),
      run_capture("openssl genpkey -algorithm ED25519 2>/dev/null"),
  };
  if (std::system("command -v ssh-keygen >/dev/null 2>&1") == 0) {
    std::string path = dir / "id";
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + path + " >/dev/null").c_str()) == 0) {
      std::ifstream in(path);
      keys.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  for (const std::string& key : keys) {
    ASSERT_FALSE(key.empty());
    std::string text = "before\n" + key + "after\n";
    Redacted r = redact(text);
    std::string first = key.substr(0, key.find('\n'));
    std::string last = key.substr(key.rfind('\n', key.size() - 2) + 1);
    last.pop_back();
    EXPECT_EQ(r.view(), "before\n" + first + "\n<redacted>\n" + last + "\nafter\n");
    // Two blocks are redacted separately.
    std::string twice = key + "between\n" + key;
    EXPECT_EQ(redact(twice).view(), first + "\n<redacted>\n" + last + "\nbetween\n" + first +
                                        "\n<redacted>\n" + last + "\n");
  }
  std::string cert = run_capture(
      "openssl req -x509 -newkey rsa:1024 -nodes -keyout /dev/null -subj /CN=x -days 1 "
      "2>/dev/null");
  ASSERT_NE(cert.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_FALSE(redact(cert).changed());
}

TEST(Redact, PlantedSecretsNeverSurvive) {
  const std::vector<std::string> secrets = {
      "AKIAIOSFODNN7EXAMPLE", "ghp_Zz9yXwVuTsRqPoNmLkJiHgFeDcBa01234",
      "xoxp-1234567890-0987654321-abcdef", "glpat-Q1w2E3r4T5y6U7i8O9p0",
      "AIzaSyD-9tSrke72PouQMnMX-a7eZSW0jkFMBWY"};
  const std::vector<std::string> filler = {
      "build",           "ok",     "(",      ")", "\"", "'", ",", "=", ":", "\n", "  ",
      "src/main.cc:12:", "error:", "warning"};
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::string planted = secrets[rng() % secrets.size()];
    for (int i = 0; i < 30; ++i) {
      if (i == 15) {
        text += " " + planted + " ";
      } else {
        text += filler[rng() % filler.size()];
      }
    }
    SCOPED_TRACE(text);
    EXPECT_EQ(redact(text).view().find(planted), std::string_view::npos);
  }
}

// Commands read as the shell reads them. A separator or line break inside quotes ends no clause,
// so an option after such a quoted argument is still the command's; a word quoted whole (as bash
// -x and a run log's header quote a word with a shell-special character) is the option it holds,
// its value going and its quotes and option staying; a flag whose name says it takes no value
// takes none. Each shape with a near-miss beside it that stays.
TEST(Redact, CommandsAreReadAsTheShellReadsThem) {
  check({
      // Separators and line breaks inside quotes.
      {"curl, ';' in a header",
       R"(curl -H "Content-Type: application/json; charset=utf-8" -u admin:S3cretPwA1 https://api.example.com/)",
       R"(curl -H "Content-Type: application/json; charset=utf-8" -u admin:<redacted> https://api.example.com/)"},
      {"curl, ';' in a cookie", "curl -H 'Cookie: session=abc; theme=dark' -u admin:S3cretPwA2 h",
       "curl -H 'Cookie: session=abc; theme=dark' -u admin:<redacted> h"},
      {"curl, ';' in a user agent",
       R"x(curl -A "Mozilla/5.0 (X11; Linux x86_64)" -u ci:S3cretPwA3 h)x",
       R"x(curl -A "Mozilla/5.0 (X11; Linux x86_64)" -u ci:<redacted> h)x"},
      {"curl, '&&' in a body", "curl -d 'a=1&&b=2' -u ci:S3cretPwA4 h",
       "curl -d 'a=1&&b=2' -u ci:<redacted> h"},
      {"curl, '|' in a header", R"(curl -H "Accept: a|b" -u ci:S3cretPwA5 h)",
       R"(curl -H "Accept: a|b" -u ci:<redacted> h)"},
      {"mysql, ';' in -e", R"(mysql -h db -u root -e "USE app; SELECT 1" -pS3cretPwA6)",
       R"(mysql -h db -u root -e "USE app; SELECT 1" -p<redacted>)"},
      {"mysql, a second -p after such an -e",
       R"(mysql -u root -pM1xQ -e "USE app; SELECT 1" -pM2xQ)",
       R"(mysql -u root -p<redacted> -e "USE app; SELECT 1" -p<redacted>)"},
      {"docker login, ';' in the user", R"(docker login --username "ci;x" -p S3cretPwA7 reg)",
       R"(docker login --username "ci;x" -p <redacted> reg)"},
      {"a body over lines, as bash -x prints it",
       "+ curl -X POST -d '{\n  \"name\": \"release\"\n}' -u admin:S3cretPwA8 https://h/\n+ true",
       "+ curl -X POST -d '{\n  \"name\": \"release\"\n}' -u admin:<redacted> https://h/\n+ true"},
      {"a header's ';' in a tool call",
       R"({"command":"curl -s -H \"Content-Type: application/json; charset=utf-8\" -u admin:S3cretPwA9 https://x"})",
       R"({"command":"curl -s -H \"Content-Type: application/json; charset=utf-8\" -u admin:<redacted> https://x"})"},
      {"a line continued",
       "curl -X POST \\\n  -H 'Accept: a;b' \\\n  -u admin:S3cretPwB1 https://h/",
       "curl -X POST \\\n  -H 'Accept: a;b' \\\n  -u admin:<redacted> https://h/"},
      {"apostrophes in prose are no quotes",
       "Try curl on the host's API with -u admin:S3cretPwB2 and it'll work",
       "Try curl on the host's API with -u admin:<redacted> and it'll work"},
      // Words quoted whole.
      {"mysql '-pS'", "+ mysql -u root '-pS3cr#t!9x' app_db",
       "+ mysql -u root '-p<redacted>' app_db"},
      {"curl '-uUSER:S'", "+ curl '-uadmin:S3cr#t!9y' https://h/",
       "+ curl '-uadmin:<redacted>' https://h/"},
      {"docker login '-pS'", "+ docker login -u ci '-pS3cr#t!9x' reg",
       "+ docker login -u ci '-p<redacted>' reg"},
      {"sshpass '-pS'", "+ sshpass '-pS3cr#t!9w' ssh -p 22 host",
       "+ sshpass '-p<redacted>' ssh -p 22 host"},
      {"'--password=S'", "+ app '--password=S3cr#t!9z' --port 1",
       "+ app '--password=<redacted>' --port 1"},
      {"a quote inside the password, as a run log's header writes it",
       R"(mysql -u root '-pS3cr'\''t9' app_db)", "mysql -u root '-p<redacted>' app_db"},
      {"quoted whole in a tool call", R"({"command":"mysql -u root \"-pS3cr#t 9\" db"})",
       R"({"command":"mysql -u root \"-p<redacted>\" db"})"},
      // Near-misses: a separator outside quotes still ends the clause, a quote inside a word
      // stays on its line, a body's clause ends with it, a word quoted whole holds no value.
      {"';' after the quotes", R"(curl -H "Accept: a;b"; docker run -u 1000:1000 img)",
       R"(curl -H "Accept: a;b"; docker run -u 1000:1000 img)"},
      {"'&&' after the quotes", "curl -d 'a=1&&b=2' && docker run -u 1000:1000 img",
       "curl -d 'a=1&&b=2' && docker run -u 1000:1000 img"},
      {"'|' after the quotes", R"(curl -H "Accept: a|b" h | docker run -u 0:0 img)",
       R"(curl -H "Accept: a|b" h | docker run -u 0:0 img)"},
      {"mysql, then patch", R"(mysql -e "USE app; SELECT 1"; patch -p1 < fix.diff)",
       R"(mysql -e "USE app; SELECT 1"; patch -p1 < fix.diff)"},
      {"docker login, then docker run",
       R"(docker login --username "ci;x"; docker run -p 8080:80 img)",
       R"(docker login --username "ci;x"; docker run -p 8080:80 img)"},
      {"a body over lines, then another command",
       "+ curl -X POST -d '{\n}'\n+ docker run -u 1000:1000 img",
       "+ curl -X POST -d '{\n}'\n+ docker run -u 1000:1000 img"},
      {"an apostrophe in a word", "+ curl -s it's\n+ docker run -u 1000:1000 'img'",
       "+ curl -s it's\n+ docker run -u 1000:1000 'img'"},
      {"two backslashes continue no line", "curl https://h/ \\\\\ndocker run -u 1000:1000 img",
       "curl https://h/ \\\\\ndocker run -u 1000:1000 img"},
      {"mysql '-P3306'", "+ mysql -u root '-P3306' app_db", "+ mysql -u root '-P3306' app_db"},
      {"mysql '-p' prompts", "+ mysql -u root '-p' app_db", "+ mysql -u root '-p' app_db"},
      {"curl '-uUSER' prompts", "+ curl '-uadmin' https://h/", "+ curl '-uadmin' https://h/"},
      {"docker run '-pPORTS'", "+ docker run '-p8080:80' img", "+ docker run '-p8080:80' img"},
      {"'--password-file=PATH'", "+ app '--password-file=/run/pw#1'",
       "+ app '--password-file=/run/pw#1'"},
      {"ssh '-pPORT' after sshpass -f", "+ sshpass -f ~/.pw ssh '-p2222' host",
       "+ sshpass -f ~/.pw ssh '-p2222' host"},
      // Flags that take no value, and options beside them that do.
      {"psql --no-password",
       R"(+ psql --no-password postgresql://app@db.internal:5432/app_test -c "select 1")",
       R"(+ psql --no-password postgresql://app@db.internal:5432/app_test -c "select 1")"},
      {"pg_restore --no-password", "pg_restore --no-password /backups/app_2026-12-17.dump",
       "pg_restore --no-password /backups/app_2026-12-17.dump"},
      {"mysql --skip-password", "mysql -u root --skip-password app_db_2",
       "mysql -u root --skip-password app_db_2"},
      {"ansible-playbook --ask-vault-password", "ansible-playbook --ask-vault-password site.yml",
       "ansible-playbook --ask-vault-password site.yml"},
      {"--ask-password", "tool --ask-password my_db_1", "tool --ask-password my_db_1"},
      {"--vault-password", "ansible-playbook --vault-password S3cretVa1 site.yml",
       "ansible-playbook --vault-password <redacted> site.yml"},
      {"--no-password, then --password", "psql --no-password db_1 --password S3cretPw23",
       "psql --no-password db_1 --password <redacted>"},
  });
}

// Lines of ordinary output that only look like secrets stay as they are: a '@' in a URL's path
// (a '/' ends the user information), a mysql folder in a compiler's
// include path, a command after the mysql client's, prose after --password, and the -p of other
// programs. Beside them, every shape of password these rules take is still taken, also written
// as a transcript's JSON writes a command (its quotes escaped).
TEST(Redact, NearMissesStayAndPasswordShapesGo) {
  const std::string whsec = "whsec_" + std::string("a1B2c3D4e5F6g7H8i9J0kLmNoPqRsTuV");
  const std::vector<std::string> near_misses = {
      "GET http://localhost:3000/users/@me 200 4.132 ms - 512",
      "  \xE2\x9E\x9C  Local:   http://localhost:5173/@vite/client",
      "GET http://127.0.0.1:8080/@fs/home/dev/app/node_modules/.vite/deps/react.js 200",
      "GET http://localhost:4873/@babel%2fcore 304",
      "pushed https://registry.local:5000/v2/team/app@sha256:"
      "3f1e2d4c5b6a79880716253443526170f8e9dacb3f1e2d4c5b6a798807162534",
      "open http://localhost:8080#/users/@me",
      "[17/342] /usr/bin/c++ -DNDEBUG -I/home/dev/app/src -I/usr/include/mysql -O2 -pthread "
      "-c /home/dev/app/src/db/pool.cc",
      "mysql_config --cflags -I/usr/include/mysql -pthread",
      "g++ -I /usr/include/mysql -pthread -o app app.cc -lmysqlclient",
      "find /var/lib/mysql -name '*.ibd' -print",
      "cd ~/src/mysql && patch -p1 < fix-build.diff",
      "mysql -e 'select 1' && ssh -p2222 deploy@127.0.0.1",
      "systemctl restart mysql; ps -p1 -o comm=",
      "WARNING! Using --password via the CLI is insecure. Use --password-stdin.",
      "error: --password is required when --user is given",
      "docker run -d -p 3306:3306 mysql:8",
      "ps -p 1234 -o pid,comm",
      "ssh -p 2222 deploy@127.0.0.1 'sudo systemctl restart mysql'",
      "patch -p1 < 0001-fix.patch",
      "mkdir -p build/out && cp -p a b",
  };
  std::vector<Case> cases;
  for (const std::string& line : near_misses) cases.push_back({line.c_str(), line, line});
  const std::vector<Case> secrets = {
      {"url password", "git clone https://alice:Kv9UrlPw@git.example.com/r.git",
       "git clone https://alice:<redacted>@git.example.com/r.git"},
      {"url password with @", "https://bob:p@ss@host.example/r.git",
       "https://bob:<redacted>@host.example/r.git"},
      {"url empty user", "redis-cli -u redis://:Kv9RedisPw@cache:6379 ping",
       "redis-cli -u redis://:<redacted>@cache:6379 ping"},
      {"url password, then @ in the path", "https://bob:s3cret@host.example/pkgs/@scope/x",
       "https://bob:<redacted>@host.example/pkgs/@scope/x"},
      {"url password with ?", "psql postgres://admin:Pa?ss7w0rd@db/app",
       "psql postgres://admin:<redacted>@db/app"},
      {"url password with #", "mysql://root:Hx#91kLm2Pq@10.0.0.5:3306/prod",
       "mysql://root:<redacted>@10.0.0.5:3306/prod"},
      {"url password with ? and #", "amqp://guest:Zz9?x#y8Ww@rabbit:5672/",
       "amqp://guest:<redacted>@rabbit:5672/"},
      // A query's '@' right after the port reads as a password: a missed secret is worse.
      {"url query after the port", "GET http://localhost:3000?next=ann@example.com 302",
       "GET http://localhost:<redacted>@example.com 302"},
      {"curl -u", "curl -u admin:Kv9CurlPw http://127.0.0.1:9/",
       "curl -u admin:<redacted> http://127.0.0.1:9/"},
      {"docker login -p", "docker login -u bob -p Kv9DockerPw registry.local",
       "docker login -u bob -p <redacted> registry.local"},
      {"sshpass -p", "sshpass -p Kv9SshPw ssh -p 22 bob@127.0.0.1",
       "sshpass -p <redacted> ssh -p 22 bob@127.0.0.1"},
      {"mysql -pS", "mysql -u root -pKv9MysqlPw shop", "mysql -u root -p<redacted> shop"},
      {"mysql -p letters", "mysql -uroot -proot shop", "mysql -uroot -p<redacted> shop"},
      {"mysql -p\"S\"", R"(mysql -u root -p"Kv9 Mysql" shop)", "mysql -u root -p<redacted> shop"},
      {"mysql in a bin folder", "/usr/local/mysql/bin/mysql -uroot -pKv9MysqlPw",
       "/usr/local/mysql/bin/mysql -uroot -p<redacted>"},
      {"mysql in a container", "docker exec -it db mysql -uroot -pKv9MysqlPw shop",
       "docker exec -it db mysql -uroot -p<redacted> shop"},
      {"--password \"S\"", R"(mysqldump --password "Kv9DumpPw" shop)",
       "mysqldump --password <redacted> shop"},
      {"--password S", "psql --password Kv9PsqlPw", "psql --password <redacted>"},
      {"--password long letters", "app --password correcthorsebatterystaple",
       "app --password <redacted>"},
      {"--password quoted letters", "app --password 'hunter'", "app --password <redacted>"},
      {"--password= letters", "app --db-password=letmein", "app --db-password=<redacted>"},
      {"quoted assignment", R"(export DB_PASSWORD="Kv9TrQuotedPw1" && make)",
       R"(export DB_PASSWORD="<redacted>" && make)"},
      {"whsec", "secret " + whsec, "secret <redacted>"},
      // As a transcript's JSON writes the command.
      {"mysql -p\\\"S\\\" in JSON", R"({"command":"mysql -u root -p\"Kv9MysqlPw\" shop"})",
       R"({"command":"mysql -u root -p<redacted> shop"})"},
      {"--password \\\"S\\\" in JSON", R"({"command":"mysqldump --password \"Kv9DumpPw\" shop"})",
       R"({"command":"mysqldump --password <redacted> shop"})"},
  };
  cases.insert(cases.end(), secrets.begin(), secrets.end());
  check(cases);
}

// A password is the whole shell word, as the shell joins its glued pieces (single and double
// quotes, bare text, quotes escaped as a transcript's JSON escapes them); all of it goes. The
// quote that ends a JSON string the command is held in is no part of it.
TEST(Redact, PasswordIsTheWholeShellWord) {
  std::string many_pieces;  // more pieces than a word's reading keeps
  for (int i = 0; i < 12; ++i) many_pieces += "'a" + std::to_string(i) + "'\"b\"";
  check({
      {"apostrophe as shlex writes it", R"(mysql -u root -p'It'"'"'sMyS3cretTail' shop)",
       "mysql -u root -p<redacted> shop"},
      {"apostrophe as bash writes it", R"(mysql -u root -p'It'\''sMyS3cretTail' shop)",
       "mysql -u root -p<redacted> shop"},
      {"curl, quoted user", R"(curl -u "bob":'S3cretPw99' https://x)",
       R"(curl -u "bob":<redacted> https://x)"},
      {"curl, password of pieces", R"(curl -u bob:ab"cd"'ef'Tail99 https://x)",
       "curl -u bob:<redacted> https://x"},
      {"mysql, bare and double quotes", R"(mysql -pAb"Tail Of"Pass99 shop)",
       "mysql -p<redacted> shop"},
      {"--password=", R"(app --password='a'"'"'bS3cretTail9' --port 1)",
       "app --password=<redacted> --port 1"},
      {"--password then a word", R"(app --password 'ab'cdTail99 --port 1)",
       "app --password <redacted> --port 1"},
      {"sshpass", R"(sshpass -p 'ab'"cd"Tail99x ssh -p 22 host)",
       "sshpass -p <redacted> ssh -p 22 host"},
      {"docker login", R"(docker login -u ci -p 'a'"'"'bS3cretTail9' reg.io)",
       "docker login -u ci -p <redacted> reg.io"},
      {"option quoted whole, then more pieces", R"(mysql '-pIt'"'"'sMyS3cretTail' shop)",
       "mysql '-p<redacted>' shop"},
      {"user quoted whole, then more pieces", R"(curl -u 'bob:It'"'"'sTail99' h)",
       "curl -u 'bob:<redacted>' h"},
      {"more pieces than a reading keeps", "mysql -p" + many_pieces + " shop",
       "mysql -p<redacted> shop"},
      // As a transcript's JSON writes the command.
      {"shlex apostrophe in JSON", R"({"command":"mysql -u root -p'It'\"'\"'sMyS3cretTail' shop"})",
       R"({"command":"mysql -u root -p<redacted> shop"})"},
      {"pieces ending the JSON string", R"({"command":"sshpass -p 'ab'\"cd\"Tail99x"})",
       R"({"command":"sshpass -p <redacted>"})"},
      {"curl user in JSON", R"({"command":"curl -u \"bob\":'S3cretPw99' https://x"})",
       R"({"command":"curl -u \"bob\":<redacted> https://x"})"},
      {"bare value, then the JSON string's end and members",
       R"({"command":"mysql -pS3cretTail9","description":"log in"})",
       R"({"command":"mysql -p<redacted>","description":"log in"})"},
      {"escaped twice", R"({\"cmd\":\"docker login -p 'a'\\\"b\\\"Tail99\",\"x\":1})",
       R"({\"cmd\":\"docker login -p <redacted>\",\"x\":1})"},
      {"a quoted password beginning with ':'", R"(sshpass -p ":S3cret9" ssh h)",
       "sshpass -p <redacted> ssh h"},
      {"a quoted password beginning with ','", R"(mysql -p", x9" shop)",
       "mysql -p<redacted> shop"},
      // Near misses.
      {"mysql prompts", "mysql -u root -p shop", "mysql -u root -p shop"},
      {"ssh -p", "ssh -p 22 'host'\"name\"", "ssh -p 22 'host'\"name\""},
      {"sort -u", "sort -u 'a'\"b\" file", "sort -u 'a'\"b\" file"},
      {"password stdin", "docker login -u ci --password-stdin 'reg'\"istry\"",
       "docker login -u ci --password-stdin 'reg'\"istry\""},
  });
}

// docker and podman take global options before their subcommand: login is found after them,
// with or without a value, and its password goes; any other subcommand's -p and -u stay.
TEST(Redact, LoginAfterGlobalOptions) {
  check({
      {"--context", "docker --context prod login -u ci -p Kx9LoginPw reg.io",
       "docker --context prod login -u ci -p <redacted> reg.io"},
      {"podman --remote", "podman --remote login -p Kx9LoginPw quay.io",
       "podman --remote login -p <redacted> quay.io"},
      {"-H", "docker -H tcp://10.0.0.5:2375 login -p Kx9LoginPw reg.io",
       "docker -H tcp://10.0.0.5:2375 login -p <redacted> reg.io"},
      {"--config", "docker --config /home/ci/.docker-ci login -p Kx9LoginPw reg.io",
       "docker --config /home/ci/.docker-ci login -p <redacted> reg.io"},
      {"-D", "docker -D login -p Kx9LoginPw reg.io", "docker -D login -p <redacted> reg.io"},
      {"flags and options with values",
       "+ docker --tlsverify --tlscacert ca.pem --log-level=debug login -pKx9LoginPw reg",
       "+ docker --tlsverify --tlscacert ca.pem --log-level=debug login -p<redacted> reg"},
      {"a word of many pieces", R"(docker --context prod login -p 'a'"'"'bKx9' reg.io)",
       "docker --context prod login -p <redacted> reg.io"},
      {"continued lines", "docker --context prod \\\n  login -u ci \\\n  -p Kx9LoginPw reg.io",
       "docker --context prod \\\n  login -u ci \\\n  -p <redacted> reg.io"},
      {"in JSON", R"({"command":"docker --context \"prod\" login -u ci -p Kx9LoginPw reg.io"})",
       R"({"command":"docker --context \"prod\" login -u ci -p <redacted> reg.io"})"},
      // Near misses.
      {"docker run", "docker run -p 8080:80 -u 1000 img", "docker run -p 8080:80 -u 1000 img"},
      {"another subcommand", "docker --context prod ps -a", "docker --context prod ps -a"},
      {"another subcommand's -p", "docker --context prod run -p 8080:80 -u 1000 img",
       "docker --context prod run -p 8080:80 -u 1000 img"},
      {"a flag, then another subcommand", "docker -D run -p 8080:80 img login",
       "docker -D run -p 8080:80 img login"},
      {"password stdin", "docker --context prod login -u ci --password-stdin reg.io",
       "docker --context prod login -u ci --password-stdin reg.io"},
      {"login without a password", "podman --remote login -u ci quay.io",
       "podman --remote login -u ci quay.io"},
  });
}

}  // namespace
}  // namespace korvane::sessions
