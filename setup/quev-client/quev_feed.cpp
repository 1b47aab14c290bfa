// The feed's text, its versions and its times (quev_feed.h). Portable.
#include "quev_feed.h"

#include <cstdio>
#include <map>
#include <utility>

namespace quev::client::feed {

namespace {

// ---------------------------------------------------------------------------
// Versions and times.

// The numbers of a version, or nothing when the text is not one.
std::optional<std::vector<std::uint32_t>> versionNumbers(std::string_view text) {
    // Splits the text at each '.' and reads every part as a decimal number, so "0.8.156" gives [0,
    // 8, 156]. Empty parts ("1..2", "1.2.", ""), leading zeros ("01.2"), more than nine digits in
    // a part and more than eight parts all give nothing.
    std::vector<std::uint32_t> numbers;
    std::size_t at = 0;
    for (;;) {
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        const std::size_t digits = end - at;
        // Nine digits at most keep the value at or below 999999999, so the loop below cannot
        // overflow 32 bits.
        if (digits == 0 || digits > 9 || (digits > 1 && text[at] == '0')) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = at; i < end; ++i) value = value * 10 + std::uint32_t(text[i] - '0');
        numbers.push_back(value);
        // Checked after the push, so eight parts pass and a ninth fails.
        if (numbers.size() > 8) return std::nullopt;
        if (end == text.size()) return numbers;
        if (text[end] != '.') return std::nullopt;
        at = end + 1;
    }
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so a leap day falls at the end of its year. Worked through for
    // 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
    // 719468 gives 0.
    y -= m <= 2;
    // Floors the division for negative years, so era is never too high when y is below zero.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + std::int64_t(doe) - 719468;
}

bool isLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ---------------------------------------------------------------------------
// JSON, read strictly into a tree of values.

struct Value {
    // One record for every kind; only the fields that match `kind` carry meaning.
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool flag = false;
    std::string text;  // a string's value, or a number as it was written
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;  // in the order written

    // A linear search that returns the first match. The Reader rejects repeated keys, so a parsed
    // object has at most one match.
    const Value* member(std::string_view name) const {
        for (const auto& m : members)
            if (m.first == name) return &m.second;
        return nullptr;
    }
};

// A recursive-descent JSON reader over borrowed bytes: `at_` moves forward as each piece is
// consumed, and `error_` keeps only the first failure. The text must stay alive while the Reader
// is in use.
class Reader {
public:
    explicit Reader(std::string_view bytes) : s_(bytes) {}

    // Accepts exactly one value with optional blanks around it. Anything after it fails, so "{}
    // {}" and "1 2" are rejected.
    std::optional<Value> document(std::string& error) {
        Value v;
        skipBlanks();
        if (!value(v, 1)) {
            error = error_;
            return std::nullopt;
        }
        skipBlanks();
        if (at_ != s_.size()) {
            fail("text after the JSON value");
            error = error_;
            return std::nullopt;
        }
        return v;
    }

private:
    // Returns false so that callers can write `return fail(...)`. Only the first message is kept,
    // because the outer calls that unwind after it would otherwise overwrite the real cause.
    bool fail(const std::string& what) {
        if (error_.empty()) {
            // The line and column of where it went wrong, as an editor counts them.
            std::size_t line = 1, column = 1;
            for (std::size_t i = 0; i < at_ && i < s_.size(); ++i) {
                if (s_[i] == '\n') {
                    ++line;
                    column = 1;
                } else if ((static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80) {
                    ++column;
                }
            }
            error_ = what + " at line " + std::to_string(line) + ", column " + std::to_string(column);
        }
        return false;
    }

    void skipBlanks() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
    }

    bool literal(std::string_view word) {
        // substr stops at the end of the text, so a cut-off "tru" compares unequal and fails here.
        if (s_.substr(at_, word.size()) != word) return fail("not a JSON value");
        at_ += word.size();
        return true;
    }

    bool value(Value& v, int depth) {
        // Depth starts at 1 for the top value and grows by one for each object or array, which
        // bounds the recursion of deeply nested input.
        if (depth > kMaxDepth) return fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
        if (at_ >= s_.size()) return fail("the text ends where a value should be");
        switch (s_[at_]) {
            case '{':
                return object(v, depth);
            case '[':
                return array(v, depth);
            case '"':
                v.kind = Value::string;
                return string(v.text);
            case 't':
                // The kind and flag are set before the word is checked. On failure the caller
                // discards the value, so this order does no harm.
                v.kind = Value::boolean;
                v.flag = true;
                return literal("true");
            case 'f':
                v.kind = Value::boolean;
                return literal("false");
            case 'n':
                v.kind = Value::null;
                return literal("null");
            // Every other first character goes to number, which reports "not a JSON value" for
            // text such as "x" or "+1".
            default:
                v.kind = Value::number;
                return number(v.text);
        }
    }

    bool object(Value& v, int depth) {
        v.kind = Value::object;
        ++at_;
        skipBlanks();
        // The empty object is handled before the loop, because the loop demands a key.
        if (at_ < s_.size() && s_[at_] == '}') {
            ++at_;
            return true;
        }
        // Records the keys seen so far in this object only. Nested objects get their own map, so
        // the same key at two levels is allowed.
        std::map<std::string, bool, std::less<>> seen;
        for (;;) {
            skipBlanks();
            if (at_ >= s_.size() || s_[at_] != '"') return fail("an object's key is not a string");
            std::string key;
            const std::size_t keyAt = at_;
            if (!string(key)) return false;
            if (!seen.emplace(key, true).second) {
                // Moves the position back so that the line and column point at the repeated key's
                // opening quote.
                at_ = keyAt;
                return fail("the key \"" + key + "\" is given twice in one object");
            }
            skipBlanks();
            if (at_ >= s_.size() || s_[at_] != ':') return fail("no \":\" after an object's key");
            ++at_;
            skipBlanks();
            Value member;
            if (!value(member, depth + 1)) return false;
            v.members.emplace_back(std::move(key), std::move(member));
            skipBlanks();
            // After a comma the loop requires another key, so a trailing comma as in {"a":1,}
            // fails as "an object's key is not a string".
            if (at_ < s_.size() && s_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < s_.size() && s_[at_] == '}') {
                ++at_;
                return true;
            }
            return fail("no \",\" or \"}\" after an object's member");
        }
    }

    bool array(Value& v, int depth) {
        v.kind = Value::array;
        ++at_;
        skipBlanks();
        // Handles the empty array. A trailing comma as in [1,] reaches value at ']', which fails
        // through number.
        if (at_ < s_.size() && s_[at_] == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            skipBlanks();
            Value item;
            if (!value(item, depth + 1)) return false;
            v.items.push_back(std::move(item));
            skipBlanks();
            if (at_ < s_.size() && s_[at_] == ',') {
                ++at_;
                continue;
            }
            if (at_ < s_.size() && s_[at_] == ']') {
                ++at_;
                return true;
            }
            return fail("no \",\" or \"]\" after an array's item");
        }
    }

    // Consumes a run of digits and reports whether there was at least one.
    bool digits() {
        const std::size_t from = at_;
        while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
        return at_ > from;
    }

    // RFC 8259's number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(std::string& out) {
        const std::size_t from = at_;
        // The caller has already checked that a character exists at `at_`.
        if (s_[at_] == '-') ++at_;
        // A leading 0 stands alone. In "01" only the 0 is taken, and the 1 is then left over and
        // fails in the caller.
        if (at_ < s_.size() && s_[at_] == '0') {
            ++at_;
        } else if (at_ >= s_.size() || s_[at_] < '1' || s_[at_] > '9' || !digits()) {
            // Resets the position so that the error points at the start of the bad token and not
            // after a lone '-'.
            at_ = from;
            return fail("not a JSON value");
        }
        if (at_ < s_.size() && s_[at_] == '.') {
            ++at_;
            if (!digits()) return fail("a number's fraction has no digits");
        }
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (!digits()) return fail("a number's exponent has no digits");
        }
        // Keeps the number as written, without converting it. Fields::integer later decides which
        // texts it accepts.
        out.assign(s_.substr(from, at_ - from));
        return true;
    }

    // Encodes one code point in 1 to 4 bytes. The caller passes values up to U+10FFFF and never a
    // surrogate.
    static void appendUtf8(std::string& out, std::uint32_t c) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }

    std::optional<std::uint32_t> hex4() {
        // Leaves `at_` unmoved when it fails, so the caller's error points at the digits.
        if (at_ + 4 > s_.size()) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_ + std::size_t(i)];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= std::uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f') v |= std::uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= std::uint32_t(c - 'A' + 10);
            else return std::nullopt;
        }
        at_ += 4;
        return v;
    }

    // The length of the well-formed UTF-8 sequence at `at_` (no overlong form, no
    // surrogate, nothing beyond U+10FFFF), 0 when there is none.
    std::size_t utf8Length() const {
        // The caller has made sure that `at_` is inside the text before the first byte is read
        // here.
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s_[k]); };
        const unsigned c = b(at_);
        // Lead bytes C0, C1 and F5 to FF are rejected, because each would start an overlong form
        // or a value beyond U+10FFFF.
        const std::size_t n = c < 0x80                   ? 1
                              : (c >= 0xC2 && c <= 0xDF) ? 2
                              : (c >= 0xE0 && c <= 0xEF) ? 3
                              : (c >= 0xF0 && c <= 0xF4) ? 4
                                                         : 0;
        if (n == 0 || at_ + n > s_.size()) return 0;
        for (std::size_t k = 1; k < n; ++k)
            if ((b(at_ + k) & 0xC0) != 0x80) return 0;
        // After E0 a second byte below A0 is an overlong form, and after ED a byte from A0 up
        // encodes a surrogate.
        if (n == 3 && ((c == 0xE0 && b(at_ + 1) < 0xA0) || (c == 0xED && b(at_ + 1) >= 0xA0))) return 0;
        // After F0 a second byte below 90 is overlong, and after F4 a byte from 90 up goes past
        // U+10FFFF.
        if (n == 4 && ((c == 0xF0 && b(at_ + 1) < 0x90) || (c == 0xF4 && b(at_ + 1) >= 0x90))) return 0;
        return n;
    }

    bool string(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            if (at_ >= s_.size()) return fail("a string is not closed");
            const unsigned char c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            // Raw bytes below 0x20, tab and newline among them, must be escaped inside a JSON
            // string.
            if (c < 0x20) return fail("a control character in a string");
            if (c != '\\') {
                // Copies whole valid UTF-8 sequences unchanged, so the decoded text stays valid
                // UTF-8.
                const std::size_t n = utf8Length();
                if (n == 0) return fail("a string holds bytes that are not UTF-8");
                out.append(s_.substr(at_, n));
                at_ += n;
                continue;
            }
            if (++at_ >= s_.size()) return fail("a string is not closed");
            const char e = s_[at_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::optional<std::uint32_t> u = hex4();
                    if (!u) return fail("a \\u escape without four hex digits");
                    std::uint32_t code = *u;
                    // A low surrogate may only follow a high one, so one on its own is an error.
                    if (code >= 0xDC00 && code <= 0xDFFF) return fail("a lone surrogate in a string");
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (s_.substr(at_, 2) != "\\u") return fail("a lone surrogate in a string");
                        at_ += 2;
                        const std::optional<std::uint32_t> low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("a lone surrogate in a string");
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    appendUtf8(out, code);
                    break;
                }
                default:
                    // Steps back so that the error position points at the unknown escape letter.
                    --at_;
                    return fail("an unknown escape in a string");
            }
        }
    }

    // Borrowed, not owned; see the class comment.
    std::string_view s_;
    std::size_t at_ = 0;
    std::string error_;
};

// ---------------------------------------------------------------------------
// The feed's fields, from the tree.

constexpr std::uint64_t kMaxInteger = (std::uint64_t(1) << 53) - 1;

// Reads the known fields of one object; the first failure names the field.
class Fields {
public:
    // `error` is a reference shared with the caller and with every other Fields built on the same
    // string. Once it is set, every getter returns nothing, so a caller can read many fields in a
    // row and check failed() once.
    Fields(const Value& object, std::string where, std::string& error)
        : object_(object), where_(std::move(where)), error_(error) {}

    bool failed() const { return !error_.empty(); }

    // Returns the member only when it exists and has the wanted kind. A missing optional member
    // returns null without an error, but a member of the wrong kind is always an error.
    const Value* get(std::string_view name, Value::Kind kind, const char* kindName, bool required) {
        if (failed()) return nullptr;
        const Value* v = object_.member(name);
        if (!v) {
            if (required) fail(name, "is missing");
            return nullptr;
        }
        if (v->kind != kind) {
            fail(name, std::string("is not ") + kindName);
            return nullptr;
        }
        return v;
    }

    std::optional<std::uint64_t> integer(std::string_view name) {
        const Value* v = get(name, Value::number, "an integer", true);
        if (!v) return std::nullopt;
        const std::string& t = v->text;
        // Accepts only plain digits. The Reader has already rejected leading zeros, so "-1", "1.0"
        // and "1e3" all land here. Sixteen digits at most keep stoull from overflowing 64 bits.
        if (t.empty() || t.size() > 16 || t.find_first_not_of("0123456789") != std::string::npos) {
            fail(name, "is not an integer from 0 to 2^53 - 1 (no sign, fraction or exponent)");
            return std::nullopt;
        }
        const std::uint64_t n = std::stoull(t);
        // 2^53 - 1 is 9007199254740991, which is itself sixteen digits long, so larger
        // sixteen-digit values are caught here.
        if (n > kMaxInteger) {
            fail(name, "is larger than 2^53 - 1");
            return std::nullopt;
        }
        return n;
    }

    std::optional<std::string> text(std::string_view name, bool required = true) {
        const Value* v = get(name, Value::string, "a string", required);
        if (!v) return std::nullopt;
        return v->text;
    }

    // An optional true or false, false when absent.
    bool flag(std::string_view name) {
        // A member that is present but not true or false still sets the error through get.
        const Value* v = get(name, Value::boolean, "true or false", false);
        return v && v->flag;
    }

    // The time is required, and it must match parseTime's fixed UTC form exactly.
    std::optional<std::int64_t> time(std::string_view name) {
        const std::optional<std::string> t = text(name);
        if (!t) return std::nullopt;
        const std::optional<std::int64_t> seconds = parseTime(*t);
        if (!seconds) fail(name, "\"" + *t + "\" is not a time in the form 2026-12-18T02:00:00Z");
        return seconds;
    }

    std::optional<std::string> version(std::string_view name, bool required = true) {
        // When the member is optional and absent, this returns nothing and sets no error.
        const std::optional<std::string> t = text(name, required);
        if (t && !isVersion(*t)) {
            fail(name, "\"" + *t + "\" is not a version (dotted decimal numbers, such as 0.8.156)");
            return std::nullopt;
        }
        return t;
    }

    // The strings of an optional array, each checked by `ok`.
    std::vector<std::string> strings(std::string_view name, bool (*ok)(std::string_view), const char* what) {
        std::vector<std::string> out;
        const Value* v = get(name, Value::array, "an array", false);
        if (!v) return out;
        for (const Value& item : v->items) {
            if (item.kind != Value::string || !ok(item.text)) {
                fail(name, std::string("holds an item that is not ") + what);
                return {};
            }
            out.push_back(item.text);
        }
        return out;
    }

    // Public so that callers can add their own checks in the same message form, for example:
    // release 2: "sha256" is not 64 lower-case hex digits.
    void fail(std::string_view name, const std::string& what) {
        if (error_.empty()) error_ = where_ + "\"" + std::string(name) + "\" " + what;
    }

private:
    const Value& object_;
    std::string where_;
    std::string& error_;
};

// Used both for sha256 and for each signer.
bool isLowerHex64(std::string_view t) {
    if (t.size() != 64) return false;
    for (const char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// Accepts 1 to 64 name characters.
bool isChannel(std::string_view t) {
    if (t.empty() || t.size() > 64) return false;
    for (const char c : t)
        if (!isNameChar(c)) return false;
    return true;
}

bool isFileName(std::string_view t) {
    // The length of at least 5 leaves room for one character before ".exe". The ban on a first '.'
    // and the character set leave no room for separators, so the name cannot hold a path.
    if (t.size() < 5 || t.size() > 255 || t.front() == '.') return false;
    for (const char c : t)
        if (!isNameChar(c)) return false;
    const std::string_view ext = t.substr(t.size() - 4);
    return ext == ".exe" || ext == ".EXE";
}

// An absolute URL without blanks or control characters: its scheme, "://", a host.
bool isUrl(std::string_view t) {
    const std::size_t colon = t.find("://");
    if (colon == std::string_view::npos || colon == 0 || colon + 3 >= t.size() || t.size() > 2048) return false;
    // The scheme must start with a letter, and only later characters may be digits, '+', '-' or
    // '.'.
    for (std::size_t i = 0; i < colon; ++i)
        if (!((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z') ||
              (i > 0 && t[i] >= '0' && t[i] <= '9') || (i > 0 && (t[i] == '+' || t[i] == '-' || t[i] == '.'))))
            return false;
    // Rejects spaces, control bytes and DEL. Bytes from 0x80 up are not rejected.
    for (const char c : t)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    return t[colon + 3] != '/';
}

// Reads the optional rollout array. Times must rise strictly and percents must never fall, so
// stages {10, T1} then {50, T2} pass when T2 is after T1, but a second stage with 5 percent fails.
// The error is written into `error` and an empty vector is returned.
std::vector<Stage> rollout(const Value* stages, const std::string& where, std::string& error) {
    std::vector<Stage> out;
    if (!stages) return out;
    for (std::size_t i = 0; i < stages->items.size(); ++i) {
        const Value& item = stages->items[i];
        const std::string here = where + "stage " + std::to_string(i + 1) + " of the rollout: ";
        if (item.kind != Value::object) {
            error = here + "is not an object";
            return {};
        }
        Fields f(item, here, error);
        const std::optional<std::uint64_t> percent = f.integer("percent");
        const std::optional<std::int64_t> from = f.time("from");
        // Both reads are checked before either optional is dereferenced.
        if (f.failed()) return {};
        if (*percent > 100) {
            error = here + "\"percent\" is above 100";
            return {};
        }
        const Stage stage{int(*percent), *from};
        // Compared only with the stage before, which suffices because each stage already passed
        // the same test against its own predecessor.
        if (!out.empty() && (stage.from <= out.back().from || stage.percent < out.back().percent)) {
            error = here + "its time is not later than the stage before it, or its percent is lower";
            return {};
        }
        out.push_back(stage);
    }
    return out;
}

// Reads every field before it checks for failure, so the first problem in field order is the one
// reported. The optionals are dereferenced only after both failed() and the rollout error show
// none.
std::optional<Entry> entry(const Value& item, std::size_t index, std::string& error) {
    const std::string where = "release " + std::to_string(index + 1) + ": ";
    if (item.kind != Value::object) {
        error = where + "is not an object";
        return std::nullopt;
    }
    Fields f(item, where, error);
    Entry e;
    const std::optional<std::string> version = f.version("version");
    const std::optional<std::string> file = f.text("file");
    if (file && !isFileName(*file))
        f.fail("file",
               "\"" + *file + "\" is not a plain file name (letters, digits, \".\", \"-\", \"_\"; ending in .exe)");
    const std::optional<std::uint64_t> size = f.integer("size");
    const std::optional<std::string> sha256 = f.text("sha256");
    if (sha256 && !isLowerHex64(*sha256)) f.fail("sha256", "is not 64 lower-case hex digits");
    e.urls = f.strings("urls", isUrl, "an absolute URL");
    // Only fetched here, so that its kind is checked together with the other fields. The stages
    // themselves are read after failed() passes.
    const Value* stages = f.get("rollout", Value::array, "an array", false);
    e.pulled = f.flag("pulled");
    if (f.failed()) return std::nullopt;
    e.rollout = rollout(stages, where, error);
    // parse clears `error` before any entry is read, so a non-empty string here can only come from
    // the rollout.
    if (!error.empty()) return std::nullopt;
    e.version = *version;
    e.file = *file;
    e.size = *size;
    e.sha256 = *sha256;
    return e;
}

// A string in JSON, with the escapes the writer needs (the feed's own texts are
// ASCII; whatever else a caller puts in stays UTF-8).
void appendString(std::string& out, std::string_view s) {
    out += '"';
    for (const char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char u[8];
                    std::snprintf(u, sizeof u, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
                    out += u;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// An empty list is written as "[]". Otherwise each item goes on its own line indented two past
// `indent`, and the closing bracket sits at `indent`. With indent "  " and ["a","b"] this writes
// [, then "a", and "b" at four spaces, then ] at two.
void appendStrings(std::string& out, const std::vector<std::string>& items, const std::string& indent) {
    out += "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += i ? ",\n" : "\n";
        out += indent + "  ";
        appendString(out, items[i]);
    }
    out += items.empty() ? "]" : "\n" + indent + "]";
}

}  // namespace

// Valid exactly when versionNumbers accepts the text.
bool isVersion(std::string_view text) { return versionNumbers(text).has_value(); }

int compareVersions(std::string_view a, std::string_view b) {
    // Invalid text compares as an empty list, that is, as all zeros.
    const std::vector<std::uint32_t> x = versionNumbers(a).value_or(std::vector<std::uint32_t>{});
    const std::vector<std::uint32_t> y = versionNumbers(b).value_or(std::vector<std::uint32_t>{});
    for (std::size_t i = 0; i < x.size() || i < y.size(); ++i) {
        // Missing parts count as 0, so "1.2" equals "1.2.0", and "1.10" is greater than "1.9"
        // because the parts compare as numbers.
        const std::uint32_t p = i < x.size() ? x[i] : 0, q = i < y.size() ? y[i] : 0;
        if (p != q) return p < q ? -1 : 1;
    }
    return 0;
}

std::optional<std::int64_t> parseTime(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
        t[19] != 'Z')
        return std::nullopt;
    // Reads n digits starting at `at`, and fails on any other character.
    const auto number = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
        unsigned v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + unsigned(t[i] - '0');
        }
        return v;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
               minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    // 29 February is accepted only in leap years: "2024-02-29T00:00:00Z" passes and
    // "2023-02-29T00:00:00Z" fails.
    if (*day > kDays[*month - 1] + (*month == 2 && isLeap(*year) ? 1 : 0)) return std::nullopt;
    // A leap second such as :60 is rejected.
    if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    // For example, "1970-01-02T00:00:01Z" gives 1 * 86400 + 1 = 86401.
    return daysFromCivil(*year, *month, *day) * 86400 + std::int64_t(*hour) * 3600 + std::int64_t(*minute) * 60 +
           std::int64_t(*second);
}

std::string formatTime(std::int64_t t) {
    // C++ division truncates toward zero, so a negative remainder is moved into the day before.
    // For t = -1 this gives days -1 and rest 86399, which is written as 1969-12-31T23:59:59Z.
    std::int64_t days = t / 86400, rest = t % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01.
    days += 719468;
    // The reverse of daysFromCivil. For days -1 it goes through era 4, doe 135079, yoe 369, doy
    // 305 and mp 9 to day 31, month 12 and year 1969.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = unsigned(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = std::int64_t(yoe) + era * 400 + (m <= 2);
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m, d,
                  unsigned(rest / 3600), unsigned(rest / 60 % 60), unsigned(rest % 60));
    return out;
}

std::optional<Feed> parse(std::string_view bytes, std::string& error) {
    error.clear();
    // Size is checked before any parsing, so oversized input costs no reading.
    if (bytes.size() > kMaxFeedSize) {
        error =
            "the feed has " + std::to_string(bytes.size()) + " bytes, more than " + std::to_string(kMaxFeedSize);
        return std::nullopt;
    }
    // A leading byte-order mark is rejected outright rather than skipped.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        error = "the feed starts with a UTF-8 byte-order mark";
        return std::nullopt;
    }
    std::optional<Value> root = Reader(bytes).document(error);
    if (!root) return std::nullopt;
    if (root->kind != Value::object) {
        error = "the feed is not a JSON object";
        return std::nullopt;
    }
    Fields f(*root, "", error);
    Feed feed;
    // The format is read and checked on its own first, so a feed in a newer format gets the
    // message about format rather than an error about a field it may have changed.
    const std::optional<std::uint64_t> format = f.integer("format");
    if (f.failed()) return std::nullopt;
    // Format 0 is rejected along with every format above kFormat.
    if (*format < 1 || *format > std::uint64_t(kFormat)) {
        error = "the feed's format is " + std::to_string(*format) + "; this client reads format " +
                std::to_string(kFormat) + (*format > std::uint64_t(kFormat) ? " (it is older than the feed)" : "");
        return std::nullopt;
    }
    feed.format = int(*format);
    const std::optional<std::string> channel = f.text("channel");
    if (channel && !isChannel(*channel))
        f.fail("channel", "\"" + *channel + "\" is not a channel name (letters, digits, \".\", \"-\", \"_\")");
    const std::optional<std::uint64_t> sequence = f.integer("sequence");
    const std::optional<std::int64_t> signedAt = f.time("signed");
    const std::optional<std::int64_t> expires = f.time("expires");
    feed.paused = f.flag("paused");
    // An absent minimum is kept as an empty string, and write then leaves the member out.
    const std::optional<std::string> minimum = f.version("minimum", false);
    feed.signers = f.strings("signers", isLowerHex64, "64 lower-case hex digits");
    // Members that are not named here are never read, so unknown keys in the feed are ignored.
    const Value* releases = f.get("releases", Value::array, "an array", true);
    if (f.failed()) return std::nullopt;
    // Requires expires to come strictly after signed. Equal times fail as well.
    if (*expires <= *signedAt) {
        error = "the feed expires (" + formatTime(*expires) + ") no later than it was signed (" +
                formatTime(*signedAt) + ")";
        return std::nullopt;
    }
    feed.channel = *channel;
    feed.sequence = *sequence;
    feed.signedAt = *signedAt;
    feed.expires = *expires;
    feed.minimum = minimum.value_or("");
    for (std::size_t i = 0; i < releases->items.size(); ++i) {
        std::optional<Entry> e = entry(releases->items[i], i, error);
        if (!e) return std::nullopt;
        // Each release must be strictly older than the one before it. Because equal versions fail
        // too, "1.0" followed by "1.0.0" is rejected as a repeat.
        if (!feed.releases.empty() && compareVersions(e->version, feed.releases.back().version) >= 0) {
            error = "release " + std::to_string(i + 1) + ": \"" + e->version +
                    "\" is not older than the release before it (the releases go newest first, no version twice)";
            return std::nullopt;
        }
        feed.releases.push_back(std::move(*e));
    }
    return feed;
}

std::string write(const Feed& feed) {
    // Writes the members in a fixed order with two-space indentation and one member per line.
    std::string out = "{\n  \"format\": " + std::to_string(feed.format) + ",\n  \"channel\": ";
    appendString(out, feed.channel);
    out += ",\n  \"sequence\": " + std::to_string(feed.sequence) + ",\n  \"signed\": \"" +
           formatTime(feed.signedAt) + "\",\n  \"expires\": \"" + formatTime(feed.expires) +
           "\",\n  \"paused\": " + (feed.paused ? "true" : "false") + ",\n";
    // An empty minimum, an empty signers list, empty urls and an empty rollout are all left out.
    // parse reads each of them back as empty, so leaving them out loses nothing.
    if (!feed.minimum.empty()) {
        out += "  \"minimum\": ";
        appendString(out, feed.minimum);
        out += ",\n";
    }
    if (!feed.signers.empty()) {
        out += "  \"signers\": ";
        appendStrings(out, feed.signers, "  ");
        out += ",\n";
    }
    out += "  \"releases\": [";
    for (std::size_t i = 0; i < feed.releases.size(); ++i) {
        const Entry& e = feed.releases[i];
        out += i ? ",\n    {\n" : "\n    {\n";
        out += "      \"version\": ";
        appendString(out, e.version);
        out += ",\n      \"file\": ";
        appendString(out, e.file);
        out += ",\n      \"size\": " + std::to_string(e.size) + ",\n      \"sha256\": ";
        appendString(out, e.sha256);
        out += ",\n";
        if (!e.urls.empty()) {
            out += "      \"urls\": ";
            appendStrings(out, e.urls, "      ");
            out += ",\n";
        }
        if (!e.rollout.empty()) {
            out += "      \"rollout\": [";
            // Each stage goes on one line. Its time is written through formatTime, so parse can
            // read it back for years 0000 to 9999.
            for (std::size_t k = 0; k < e.rollout.size(); ++k)
                out += std::string(k ? ",\n" : "\n") +
                       "        { \"percent\": " + std::to_string(e.rollout[k].percent) + ", \"from\": \"" +
                       formatTime(e.rollout[k].from) + "\" }";
            out += "\n      ],\n";
        }
        out += std::string("      \"pulled\": ") + (e.pulled ? "true" : "false") + "\n    }";
    }
    // A feed with no releases ends as "releases": [] rather than an empty pair of lines.
    out += feed.releases.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

}  // namespace quev::client::feed
