/*
 * A recursive descent over one string: at is the shared read position, and the private readers
 * move it forward past what they accept. value() looks at the next character and hands over to
 * string(), literal() or number(), calling itself for members and elements. A false from a reader
 * ends the whole parse and at is not restored, so a failed parser can't be used again.
 */
#include "ctl/JsonParser.h"

#include <cstdlib>
#include <cstring>

namespace ctl {

// The parser keeps a reference to text, so it lives only inside this call. Blanks after the value
// are skipped before the end check; without that a trailing newline would be refused.
std::optional<JsonValue> JsonParser::parse(const std::string& text) {
    JsonParser parser(text);
    JsonValue result;
    if (!parser.value(result, 0)) return std::nullopt;
    parser.blanks();
    if (parser.at != text.size()) return std::nullopt;
    return result;
}

void JsonParser::blanks() {
    // strchr also finds the terminating NUL of its list, so a NUL byte in the text would pass as a
    // blank without the last test.
    while (at < text.size() && std::strchr(" \t\r\n", text[at]) != nullptr && text[at] != '\0') {
        ++at;
    }
}

bool JsonParser::literal(const char* word) {
    const size_t length = std::strlen(word);
    // compare() throws when at lies beyond the end; value() has checked that at is inside the
    // text. A text that ends early, such as "tru", just compares unequal and at stays put for the
    // next attempt.
    if (text.compare(at, length, word) != 0) return false;
    at += length;
    return true;
}

bool JsonParser::value(JsonValue& out, int depth) {
    blanks();
    // The outermost value has depth 0 and the limit itself is allowed, so 65 nested brackets are
    // read and a 66th is refused. This bounds the recursion, and with it the stack, whatever the
    // input.
    if (at >= text.size() || depth > MAX_DEPTH) return false;
    const char c = text[at];
    if (c == '{') {
        ++at;
        out = JsonValue::object();
        blanks();
        // The empty object is settled here because the loop below demands a name, both at the
        // start and after a comma. That is also why {"a":1,} is refused.
        if (at < text.size() && text[at] == '}') {
            ++at;
            return true;
        }
        while (true) {
            blanks();
            std::string name;
            if (!string(name)) return false;
            blanks();
            if (at >= text.size() || text[at] != ':') return false;
            ++at;
            JsonValue member;
            if (!value(member, depth + 1)) return false;
            // A repeated name replaces the earlier value: {"a":1,"b":2,"a":3} gives a=3, still in
            // front of b.
            out.set(name, std::move(member));
            blanks();
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == '}') {
                ++at;
                return true;
            }
            return false;
        }
    }
    if (c == '[') {
        ++at;
        out = JsonValue::array();
        blanks();
        if (at < text.size() && text[at] == ']') {
            ++at;
            return true;
        }
        while (true) {
            JsonValue item;
            if (!value(item, depth + 1)) return false;
            out.push(std::move(item));
            blanks();
            if (at < text.size() && text[at] == ',') {
                ++at;
                continue;
            }
            if (at < text.size() && text[at] == ']') {
                ++at;
                return true;
            }
            return false;
        }
    }
    if (c == '"') {
        std::string content;
        if (!string(content)) return false;
        out = JsonValue(std::move(content));
        return true;
    }
    if (literal("true")) {
        out = JsonValue(true);
        return true;
    }
    if (literal("false")) {
        out = JsonValue(false);
        return true;
    }
    if (literal("null")) {
        out = JsonValue();
        return true;
    }
    // What is left must be an integer. number() refuses a stray character, which is how [1,]
    // fails: after the comma value() meets the bracket and ends up here.
    return number(out);
}

// Appends the unescaped content to out without clearing it, so callers pass an empty string. On
// success at is just past the closing quote.
bool JsonParser::string(std::string& out) {
    if (at >= text.size() || text[at] != '"') return false;
    ++at;
    while (at < text.size()) {
        const char c = text[at++];
        if (c == '"') return true;
        // The cast keeps bytes from 0x80 up out of this test where char is signed; they are copied
        // as they are.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (at >= text.size()) return false;
        const char escape = text[at++];
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                out += escape;
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                if (at + 4 > text.size()) return false;
                const std::string digits = text.substr(at, 4);
                char* end = nullptr;
                const long code = std::strtol(digits.c_str(), &end, 16);
                // The conversion must reach the fourth character, so 00g1 is refused, and the code
                // must fit in one byte: 00e9 becomes the byte 0xE9, while 0100 is refused.
                if (end != digits.c_str() + 4 || code > 0xFF) return false;
                out += static_cast<char>(code);
                at += 4;
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

bool JsonParser::number(JsonValue& out) {
    const size_t start = at;
    if (at < text.size() && text[at] == '-') ++at;
    const size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) return false;
    // strtoll starts again at the sign and stops at the same character as the loop above. For 12.5
    // it yields 12 and at rests on the point, which the caller then refuses as neither a separator
    // nor the end.
    out = JsonValue(static_cast<int64_t>(std::strtoll(text.c_str() + start, nullptr, 10)));
    return true;
}

}  // namespace ctl
