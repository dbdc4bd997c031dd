// Secret redaction: what the program keeps from an agent's sessions (session Markdown and cards,
// long `korvane run` output) and the context it injects pass through `redact` first. Credentials
// become "<redacted>": values of assignments to names such as API_KEY or DB_PASSWORD, URL
// passwords, HTTP authorisation credentials, vendor API tokens of known shapes (payment, cloud,
// code hosting, chat, package registry, model hub, mail, SMS and webhook services), JSON Web
// Tokens, PEM and PGP private keys, and passwords passed to commands (--password VALUE,
// mysql -pVALUE, curl -u USER:PASS, docker login -p PASS, sshpass -p PASS): each such option's
// value, however many a line or a command holds, the command read as the shell reads its words
// (a separator inside quotes ends nothing, a word quoted whole is the option it holds, a value
// is the whole word its glued quoted and bare pieces make). A quote
// may be escaped wherever one may stand, once or more (JSON held in a JSON string, itself in
// one), option values included. A private key
// whose end line never comes loses the body that follows its begin line, its last line also when
// other text (a quote, a brace) follows it on that line; that text stays. A run log's header and
// file name are made from the redacted command.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace re2 {
class RE2;
}

namespace korvane::sessions {

inline constexpr std::string_view kRedacted = "<redacted>";

// The redacted text. When nothing is replaced, the result holds the input view itself (nothing
// is copied); otherwise an owned string.
class Redacted {
 public:
  explicit Redacted(std::string_view unchanged) : v_(unchanged) {}
  explicit Redacted(std::string changed) : v_(std::move(changed)) {}
  bool changed() const { return v_.index() == 1; }
  std::string_view view() const {
    return changed() ? std::string_view(std::get<1>(v_)) : std::get<0>(v_);
  }
  std::string str() const { return std::string(view()); }

 private:
  std::variant<std::string_view, std::string> v_;
};

Redacted redact(std::string_view text);

// Where `redact` finds secrets in `text`: for each, the byte range [begin, end) that its rule
// matches, the name, option or command kept before the secret included; in no particular order,
// and they may overlap. Cut outside every range, `text` keeps each of these secrets whole in one
// of its two pieces.
struct SecretSpan {
  size_t begin;
  size_t end;
};
std::vector<SecretSpan> secret_spans(std::string_view text);

// The compiled rules, built once per process on first use and shared read-only by every thread.
// (The passwords given to commands as options' values are found by reading the commands'
// words instead: command_options.h.)
struct RedactRule {
  const re2::RE2* pattern;
  std::string_view rewrite;  // RE2 rewrite text: \1 and \3 name groups
};
const std::vector<RedactRule>& rules();
const re2::RE2& assignment();

// Whether the assignment rule takes `name` for the name of a secret (API_KEY, "password",
// DB_PASSWORD): a value given to it is judged as an assignment's value.
bool secret_name(std::string_view name);

}  // namespace korvane::sessions
