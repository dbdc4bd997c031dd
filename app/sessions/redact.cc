#include "app/sessions/redact.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "app/sessions/command_options.h"
#include "core/utf8.h"

namespace korvane::sessions {
namespace {

// Unicode white space spelled out: RE2's \s is ASCII only.
#define KV_WS R"re([\t\n\x0B\f\r\x{85}\p{Z}])re"
// Characters of an unquoted assignment value: all but white space, quotes, separators and
// brackets. An ampersand is taken, and the value cut again in code where one starts the next
// "name=" of a query string: a password may hold one.
#define KV_STOP R"re([^\t\n\x0B\f\r\x{85}\p{Z}'",;()\[\]{}<>])re"
// What ends the host after a URL's user information: white space, a path, query or fragment
// start, quotes, brackets and separators.
#define URL_HOST_END R"re(\t\n\x0B\f\r\x{85}\p{Z}/?#"'<>()\[\]{},;\\)re"
// The name of a secret in an assignment: it ends in one of the words.
#define SECRET_NAME                                                                     \
  R"re([a-z0-9_.\-]*(?:key|token|secret|password|passwd|pass|pwd|credentials?|auth|)re" \
  R"re(database_url|redis_url|dsn)(?:s|_id)?)re"

// Group 1: the name through the separator (kept). Then the value, one of: in double quotes
// (group 2), in single quotes (group 3), in escaped double quotes (group 4: JSON held in a JSON
// string, \"password\": \"...\", escaped once or more), or unquoted (group 5, after an optional
// unmatched quote). A quote may be escaped wherever one may stand.
constexpr const char* kAssignment =
    R"re((?i)(\b)re" SECRET_NAME R"re(\b(?:\\*['"])?)re" KV_WS R"re(*[:=])re" KV_WS
    R"re(*)(?:"([^"\n]{8,})"|'([^'\n]{8,})'|\\+"([^"\\\n]{8,})\\+"|(?:\\*['"])?()re" KV_STOP
    R"re({8,})))re";
constexpr const char* kSecretName = R"re((?i)\b)re" SECRET_NAME R"re($)re";

struct RuleText {
  const char* pattern;
  const char* rewrite;
};

// In order; each sees the output of the ones before it. The passwords given to commands as
// options' values (rules 17 to 21, command_options.h) come between rules 16 and 22.
constexpr RuleText kRules[] = {
    // 1. A password in a URL: scheme, user and host stay; the user may be empty (redis://:PASS@).
    //    The password may hold '@': it runs to the first '@' after which comes a host (no further
    //    '@' before the host ends). It may hold '?' and '#' too, as generated passwords do; a '/'
    //    ends it, so a later '@' is in the path (http://localhost:3000/users/@me). The user holds
    //    none of '/', '?' and '#'.
    {R"re((?i)(\b[a-z][a-z0-9+.\-]*://[^/?#\t\n\x0B\f\r\x{85}\p{Z}:@]*:))re"
     R"re(([^/\t\n\x0B\f\r\x{85}\p{Z}]{3,}?)@([^@)re" URL_HOST_END R"re(]*)([)re" URL_HOST_END
     R"re(]|$))re",
     "\\1<redacted>@\\3\\4"},
    // 2. HTTP authorisation credentials (token68 alphabet).
    {R"re((?i)(\b(?:bearer|basic))re" KV_WS R"re(+)([A-Za-z0-9._~+/=\-]{16,}))re", "\\1<redacted>"},
    // 3. Secret, restricted and publishable keys of payment and model providers: the hyphened
    //    forms (sk-proj-, sk-ant-), and Stripe's underscored ones (sk_live_, rk_test_), which
    //    need the mode word: pk_ and sk_ alone begin ordinary identifiers.
    {R"re(\b(?:sk|rk|pk)-(?:live|test|proj|ant)?-?[A-Za-z0-9_\-]{16,}\b)re", "<redacted>"},
    {R"re(\b(?:sk|rk|pk)_(?:live|test)_[A-Za-z0-9]{16,}\b)re", "<redacted>"},
    // 4. AWS access key IDs, long-term and temporary.
    {R"re(\b(?:AKIA|ASIA)[0-9A-Z]{16}\b)re", "<redacted>"},
    // 5. GitHub tokens.
    {R"re(\b(?:ghp|gho|ghu|ghs|ghr|github_pat)_[A-Za-z0-9_]{20,}\b)re", "<redacted>"},
    // 6. Slack tokens: bot, user, app-level (xapp-), configuration (xoxe-, xoxe.xoxp-) tokens, and
    //    the secret path of incoming webhooks and workflow triggers (the host stays).
    {R"re(\b(?:xox[abprse]|xapp)-[A-Za-z0-9\-]{10,}\b)re", "<redacted>"},
    {R"re(\b(hooks\.slack\.com/(?:services|workflows|triggers)/)[A-Za-z0-9_/\-]{8,})re",
     "\\1<redacted>"},
    // 7. Google API keys, OAuth client secrets and access tokens.
    {R"re(\bAIza[A-Za-z0-9_\-]{30,}\b)re", "<redacted>"},
    {R"re(\bGOCSPX-[A-Za-z0-9_\-]{20,}\b)re", "<redacted>"},
    {R"re(\bya29\.[A-Za-z0-9_\-]{20,}\b)re", "<redacted>"},
    // 8. npm access tokens.
    {R"re(\bnpm_[A-Za-z0-9]{30,}\b)re", "<redacted>"},
    // 9. PyPI upload tokens.
    {R"re(\bpypi-[A-Za-z0-9_\-]{40,}\b)re", "<redacted>"},
    // 10. GitLab tokens: personal, deploy, runner, pipeline trigger, feed, incoming mail, agent,
    //     OAuth application, CI build, service account and workspace tokens.
    {R"re(\bgl(?:pat|dt|rt|ptt|ft|imt|agent|oas|cbt|soat|wt)-[A-Za-z0-9_\-]{16,}\b)re",
     "<redacted>"},
    // 11. DigitalOcean personal access tokens.
    {R"re(\bdop_v1_[a-f0-9]{40,}\b)re", "<redacted>"},
    // 12. JSON Web Tokens in compact form.
    {R"re(\beyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\b)re", "<redacted>"},
    // 13. PEM and PGP private keys: the armour lines stay, the body goes.
    {R"re((-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----)((?s:.*?)))re"
     R"re((-----END [A-Z ]*PRIVATE KEY(?: BLOCK)?-----))re",
     "\\1\n<redacted>\n\\3"},
    // 14. Hugging Face access tokens.
    {R"re(\bhf_[A-Za-z0-9]{30,}\b)re", "<redacted>"},
    // 15. SendGrid API keys: SG., the key id, a dot, the secret.
    {R"re(\bSG\.[A-Za-z0-9_\-]{16,}\.[A-Za-z0-9_\-]{16,}\b)re", "<redacted>"},
    // 16. Twilio API key SIDs.
    {R"re(\bSK[0-9a-f]{32}\b)re", "<redacted>"},
    // 22. Stripe and Svix webhook signing secrets.
    {R"re(\bwhsec_[A-Za-z0-9+/]{24,}={0,2})re", "<redacted>"},
};
// The rules of kRules that come before the commands' options.
constexpr size_t kRulesBeforeCommands = std::size(kRules) - 1;

RE2::Options options() {
  RE2::Options o;
  o.set_max_mem(int64_t{64} << 20);
  o.set_log_errors(false);
  return o;
}

// The armour lines of a PEM private key, for a block that is opened and never closed.
constexpr const char* kPemBegin = R"re(-----BEGIN [A-Z ]*PRIVATE KEY(?: BLOCK)?-----)re";
constexpr const char* kPemEnd = R"re(-----END [A-Z ]*PRIVATE KEY(?: BLOCK)?-----)re";

struct Compiled {
  std::unique_ptr<RE2> assignment;
  std::unique_ptr<RE2> secret_name;
  std::unique_ptr<RE2> pem_begin;
  std::unique_ptr<RE2> pem_end;
  std::vector<std::unique_ptr<RE2>> patterns;
  std::vector<RedactRule> rules;
  // Every pattern at once: a text that none matches is returned after one scan.
  std::unique_ptr<RE2::Set> any;
};

const Compiled& compiled() {
  static const Compiled* c = [] {
    auto* out = new Compiled;
    out->assignment = std::make_unique<RE2>(kAssignment, options());
    out->secret_name = std::make_unique<RE2>(kSecretName, options());
    out->any = std::make_unique<RE2::Set>(options(), RE2::UNANCHORED);
    out->any->Add(kAssignment, nullptr);
    for (const RuleText& r : kRules) {
      out->patterns.push_back(std::make_unique<RE2>(r.pattern, options()));
      out->rules.push_back(RedactRule{out->patterns.back().get(), r.rewrite});
      out->any->Add(r.pattern, nullptr);
    }
    for (CommandRule rule : kCommandRules) out->any->Add(command_rule_presence(rule), nullptr);
    out->pem_begin = std::make_unique<RE2>(kPemBegin, options());
    out->pem_end = std::make_unique<RE2>(kPemEnd, options());
    out->any->Add(kPemBegin, nullptr);
    if (!out->any->Compile()) std::abort();
    if (!out->pem_begin->ok() || !out->pem_end->ok()) std::abort();
    for (const auto& p : out->patterns) {
      if (!p->ok()) std::abort();
    }
    if (!out->assignment->ok() || !out->secret_name->ok()) std::abort();
    return out;
  }();
  return *c;
}

bool has_ascii_digit(std::string_view v) {
  for (char c : v) {
    if (c >= '0' && c <= '9') return true;
  }
  return false;
}

size_t char_count(std::string_view v) {
  size_t n = 0;
  for (unsigned char c : v) n += (c & 0xC0) != 0x80;
  return n;
}

// A value is a credential unless it looks like a path or type name ("::"), or is letters only and
// short (a word, not a key).
bool replace_value(std::string_view v) {
  if (v.find("::") != std::string_view::npos) return false;
  if (has_ascii_digit(v)) return true;
  return char_count(v) >= 20;
}

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// The length of an unquoted value up to its first '&' that is not part of it: one at the end, one
// of "&&" (a shell's and), or one that begins another "name=" (a query string's next parameter).
// Any other '&' is part of the value, as in a password "Tr0ub4dor&3".
size_t unquoted_value_length(std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '&') continue;
    if (i + 1 == v.size() || v[i + 1] == '&') return i;
    size_t j = i + 1;
    if (!name_start(v[j])) continue;
    while (j < v.size() && name_char(v[j])) ++j;
    if (j < v.size() && v[j] == '=') return i;
  }
  return v.size();
}

// Where a line break begins at `i`: a line feed (after an optional carriage return), or one
// written as JSON writes it in a string (\n, \r\n, escaped once or more). Returns its length, 0
// when none begins there.
size_t line_break_at(std::string_view t, size_t i) {
  size_t j = i;
  if (j < t.size() && t[j] == '\r') ++j;
  if (j < t.size() && t[j] == '\n') return j + 1 - i;
  // The end of an escaped `c` at `k` (backslashes, then c), or 0.
  auto escaped = [t](size_t k, char c) -> size_t {
    size_t m = k;
    while (m < t.size() && t[m] == '\\') ++m;
    return m > k && m < t.size() && t[m] == c ? m + 1 : 0;
  };
  j = i;
  if (size_t r = escaped(j, 'r')) j = r;
  size_t n = escaped(j, 'n');
  return n ? n - i : 0;
}

bool base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

enum class KeyLine { kBlank, kHeader, kLong, kShort, kOther };

// A key's base64 lines are full (64 characters in PEM, 70 in OpenSSH's format) but for the last.
constexpr size_t kFullKeyLine = 40;

// What a line after a private key's begin line is: blank, a header line of an encrypted PEM key
// or the armour of a PGP key, a full or a short line of base64, or other text.
KeyLine key_line(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  if (line.empty()) return KeyLine::kBlank;
  for (std::string_view header : {"Proc-Type:", "DEK-Info:", "Version:", "Comment:"}) {
    if (starts_with(line, header)) return KeyLine::kHeader;
  }
  for (char c : line) {
    if (!base64_char(c)) return KeyLine::kOther;
  }
  return line.size() >= kFullKeyLine ? KeyLine::kLong : KeyLine::kShort;
}

// The end of the body of a private key whose begin line ends at `from` and whose end line never
// comes: the last of the body lines that follow it (blank lines may stand between them), or
// `from` when no body line follows. A short base64 line is the body's last line when full ones
// come before it, or when the text ends with it (a key cut short in its first line); otherwise it
// is ordinary text (a word, a number) and the body ends before it. So is the base64 that begins a
// line of other text, when no blank parts the two (a quote, a brace, a tag follows it) and full
// lines come before it or it is as long as one.
size_t open_key_body_end(std::string_view t, size_t from) {
  size_t pos = from;
  while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
  size_t body_end = from;
  bool after_full_line = false;
  for (size_t brk; pos < t.size() && (brk = line_break_at(t, pos)) > 0;) {
    size_t start = pos + brk;
    size_t end = start;
    while (end < t.size() && t[end] != '\n' && !(t[end] == '\\' && line_break_at(t, end) > 0)) {
      ++end;
    }
    KeyLine kind = key_line(t.substr(start, end - start));
    if (kind == KeyLine::kOther) {
      // The body's last line with other text glued to it: the quote and brace that close the
      // string and object it was printed in ({"msg":"...\nMzEf"}), a tag. The text stays.
      size_t run = start;
      while (run < end && (t[run] == ' ' || t[run] == '\t')) ++run;
      size_t run_end = run;
      while (run_end < end && base64_char(t[run_end])) ++run_end;
      const bool glued = run_end > run && run_end < end && t[run_end] != ' ' &&
                         t[run_end] != '\t' && t[run_end] != '\r';
      if (glued && (after_full_line || run_end - run >= kFullKeyLine)) body_end = run_end;
      break;
    }
    bool last = kind == KeyLine::kShort;
    if (last && !after_full_line && t.find_first_not_of(" \t\r\n", end) != t.npos) break;
    pos = end;
    if (kind == KeyLine::kBlank) continue;
    while (t[end - 1] == ' ' || t[end - 1] == '\t' || t[end - 1] == '\r') --end;
    body_end = end;
    if (last) break;
    if (kind == KeyLine::kLong) after_full_line = true;
  }
  return body_end;
}

// Calls `f(begin, begin_end, body_end)` for each private-key begin line after the text's last end
// line that a body follows: the begin line's match is [begin, begin_end), and the body runs from
// there to `body_end`.
template <typename F>
void for_each_open_key(std::string_view text, F f) {
  const Compiled& c = compiled();
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece match;
  size_t from = 0;
  while (c.pem_end->Match(rest, from, rest.size(), RE2::UNANCHORED, &match, 1)) {
    from = static_cast<size_t>(match.data() - rest.data()) + match.size();
  }
  while (c.pem_begin->Match(rest, from, rest.size(), RE2::UNANCHORED, &match, 1)) {
    size_t begin = static_cast<size_t>(match.data() - rest.data());
    size_t begin_end = begin + match.size();
    size_t body_end = open_key_body_end(text, begin_end);
    from = body_end > begin_end ? body_end : begin_end;
    if (body_end > begin_end) f(begin, begin_end, body_end);
  }
}

// A private-key block whose end line never comes (the text was cut inside it, by the program
// that printed it or by a limit; or the begin line is only quoted): the key body that follows
// each such begin line becomes "<redacted>", and the text after the body stays. Returns true
// when `text` changed.
bool redact_open_pem_blocks(std::string& text) {
  std::string out;
  size_t copied = 0;
  for_each_open_key(text, [&](size_t, size_t begin_end, size_t body_end) {
    // The body starts after the begin line's own line break, which stays as it was written.
    size_t body = begin_end;
    while (text[body] == ' ' || text[body] == '\t') ++body;
    body += line_break_at(text, body);
    out.append(text, copied, body - copied);
    out.append(kRedacted);
    copied = body_end;
  });
  if (copied == 0) return false;
  out.append(text, copied);
  if (out == text) return false;
  text = std::move(out);
  return true;
}

// Calls `f(start, value)` for each match of the assignment rule, left to right: `start` is where
// the match begins, `value` the value as judged (an unquoted one ends where a query string's next
// parameter begins, and the scan goes on there).
template <typename F>
void for_each_assignment(std::string_view text, F f) {
  const RE2& re = *compiled().assignment;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[6];
  size_t pos = 0;
  while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 6)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    const re2::StringPiece& value = groups[2].data()   ? groups[2]
                                    : groups[3].data() ? groups[3]
                                    : groups[4].data() ? groups[4]
                                                       : groups[5];
    std::string_view v(value.data(), value.size());
    if (!groups[2].data() && !groups[3].data() && !groups[4].data()) {
      // An unquoted value ends where a query string's next parameter begins; scanning goes on
      // there, so that parameter's own value is looked at too. The backslashes that escape a
      // quote after it belong to that quote (\"cfg\": \"password = S\"), not to the value.
      v = v.substr(0, unquoted_value_length(v));
      if (v.size() == value.size() && end < text.size() &&
          (text[end] == '"' || text[end] == '\'')) {
        while (!v.empty() && v.back() == '\\') v.remove_suffix(1);
      }
      end = static_cast<size_t>(v.data() - text.data()) + v.size();
    }
    f(start, v);
    pos = end > start ? end : end + 1;
  }
}

// The assignment pass: returns true and fills `out` when some value was replaced.
bool redact_assignments(std::string_view text, std::string& out) {
  size_t copied = 0;  // text before this offset is in `result` already
  bool changed = false;
  std::string result;
  for_each_assignment(text, [&](size_t, std::string_view v) {
    if (char_count(v) < 8 || !replace_value(v)) return;
    if (!changed) result.reserve(text.size());
    changed = true;
    size_t vstart = static_cast<size_t>(v.data() - text.data());
    result.append(text.substr(copied, vstart - copied));
    result.append(kRedacted);
    copied = vstart + v.size();
  });
  if (!changed) return false;
  result.append(text.substr(copied));
  out = std::move(result);
  return true;
}

// Calls `f(start, end)` for each match of rule `r` in `text`, left to right and without overlap.
template <typename F>
void for_each_match(std::string_view text, const RedactRule& r, F f) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= text.size() &&
         r.pattern->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    const size_t start = static_cast<size_t>(match.data() - text.data());
    const size_t end = start + match.size();
    f(start, end);
    pos = end > start ? end : end + 1;
  }
}

// Replaces the option values that `rule` finds in `text` by "<redacted>" (values that overlap
// as one); returns whether any was found.
bool replace_option_values(std::string& text, CommandRule rule) {
  std::vector<OptionValue> values = option_values(text, rule);
  if (values.empty()) return false;
  std::sort(values.begin(), values.end(),
            [](const OptionValue& a, const OptionValue& b) { return a.begin < b.begin; });
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < values.size();) {
    const size_t begin = values[i].begin;
    size_t end = values[i].end;
    for (++i; i < values.size() && values[i].begin < end; ++i) end = std::max(end, values[i].end);
    out.append(text, copied, begin - copied);
    out.append(kRedacted);
    copied = end;
  }
  out.append(text, copied);
  text = std::move(out);
  return true;
}

// Where each pattern's presence is recorded: [0] the assignment rule, [1..] the rules of
// kRules in order, then the commands' options, last the begin line of a private key.
constexpr size_t kCommandsPresent = 1 + std::size(kRules);
constexpr size_t kPemPresent = kCommandsPresent + std::size(kCommandRules);

// Which patterns occur in `text`, one scan for all. False when none does.
bool present_patterns(std::string_view text, std::vector<bool>& present) {
  const Compiled& c = compiled();
  std::vector<int> hits;
  RE2::Set::ErrorInfo error{RE2::Set::kNoError};
  present.assign(kPemPresent + 1, false);
  if (c.any->Match(re2::StringPiece(text.data(), text.size()), &hits, &error)) {
    for (int h : hits) present[static_cast<size_t>(h)] = true;
    return true;
  }
  if (error.kind == RE2::Set::kNoError) return false;
  // The scan gave up (its automaton ran out of memory): every pattern runs.
  present.assign(present.size(), true);
  return true;
}

}  // namespace

const std::vector<RedactRule>& rules() { return compiled().rules; }
const re2::RE2& assignment() { return *compiled().assignment; }

bool secret_name(std::string_view name) {
  return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *compiled().secret_name);
}

Redacted redact(std::string_view text) {
  const Compiled& c = compiled();
  // One scan tells which patterns occur at all; only those run. A replacement inserts
  // "<redacted>", which no pattern can use to form a new match, so the set stays valid.
  std::vector<bool> present;
  if (!present_patterns(text, present)) return Redacted(text);
  std::string current;
  bool changed = present[0] && redact_assignments(text, current);
  if (!changed) current.assign(text);
  auto apply = [&](size_t i) {
    if (!present[i + 1]) return;
    const RedactRule& r = c.rules[i];
    if (!RE2::PartialMatch(current, *r.pattern)) return;
    if (RE2::GlobalReplace(&current, *r.pattern, std::string(r.rewrite)) > 0) changed = true;
  };
  for (size_t i = 0; i < kRulesBeforeCommands; ++i) apply(i);
  for (size_t i = 0; i < std::size(kCommandRules); ++i) {
    if (present[kCommandsPresent + i] && replace_option_values(current, kCommandRules[i])) {
      changed = true;
    }
  }
  for (size_t i = kRulesBeforeCommands; i < c.rules.size(); ++i) apply(i);
  if (present[kPemPresent] && redact_open_pem_blocks(current)) changed = true;
  if (!changed || current == text) return Redacted(text);
  return Redacted(std::move(current));
}

std::vector<SecretSpan> secret_spans(std::string_view text) {
  const Compiled& c = compiled();
  std::vector<SecretSpan> spans;
  std::vector<bool> present;
  if (!present_patterns(text, present)) return spans;
  if (present[0]) {
    for_each_assignment(text, [&](size_t start, std::string_view v) {
      spans.push_back({start, static_cast<size_t>(v.data() - text.data()) + v.size()});
    });
  }
  for (size_t i = 0; i < c.rules.size(); ++i) {
    if (!present[i + 1]) continue;
    for_each_match(text, c.rules[i], [&](size_t start, size_t end) {
      spans.push_back({start, end});
    });
  }
  for (size_t i = 0; i < std::size(kCommandRules); ++i) {
    if (!present[kCommandsPresent + i]) continue;
    for (const OptionValue& v : option_values(text, kCommandRules[i])) {
      spans.push_back({v.command, v.end});
    }
  }
  if (present[kPemPresent]) {
    for_each_open_key(text, [&](size_t begin, size_t, size_t body_end) {
      spans.push_back({begin, body_end});
    });
  }
  return spans;
}

}  // namespace korvane::sessions
