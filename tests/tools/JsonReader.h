/*
 * Turns JSON text into a tree of Value objects by recursive descent. value() picks a function by
 * the first character, and the functions for arrays and objects call value() again for their
 * parts. They share the position `at`: each starts on the first character of its part and, on
 * success, leaves `at` just past it. A false from one of them ends the whole parse, and parse()
 * then returns nothing, not a partial tree.
 */
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A small strict JSON reader for the tests, written apart from korvanctl's own writer so that
// a fault in the writer is not mirrored: objects, arrays, strings (with \uXXXX for one byte),
// integers, true, false and null. Anything else, or anything after the value, is refused.
class JsonReader {
  public:
    struct Value {
        // The kind tells which of the fields below was filled; the others keep their defaults. NUL
        // comes first as the default, so a fresh Value already is a JSON null.
        enum class Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT } kind = Kind::NUL;
        bool boolean = false;
        int64_t number = 0;
        std::string text;
        std::vector<Value> items;
        // Kept in the order of the text, with repeated names kept too; a lookup by name finds the
        // first.
        std::vector<std::pair<std::string, Value>> members;

        bool isNull() const { return kind == Kind::NUL; }
        // The member `name`; a null value when there is none.
        const Value& operator[](const std::string& name) const {
            // Static because a reference to it is returned. It also lets lookups be chained:
            // v["a"]["b"] gives a null value even when "a" is missing.
            static const Value none;
            for (const auto& member : members) {
                if (member.first == name) return member.second;
            }
            return none;
        }
        // Tells a missing member from one whose value is null, which operator[] shows alike.
        bool has(const std::string& name) const {
            for (const auto& member : members) {
                if (member.first == name) return true;
            }
            return false;
        }
    };

    static std::optional<Value> parse(const std::string& text) {
        JsonReader reader(text);
        Value value;
        if (!reader.value(value)) return std::nullopt;
        reader.blanks();
        // Blanks may follow the value, but anything else, as in "{} x", makes the whole text
        // invalid.
        if (reader.at != text.size()) return std::nullopt;
        return value;
    }

  private:
    explicit JsonReader(const std::string& text) : text(text) {}

    void blanks() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) {
            ++at;
        }
    }

    // `at` must not lie past the end, or compare() would throw; value() has checked that. A text
    // that stops early, such as "tru", just compares unequal.
    bool literal(const char* word) {
        const std::string expected(word);
        if (text.compare(at, expected.size(), expected) != 0) return false;
        at += expected.size();
        return true;
    }

    bool value(Value& out) {
        blanks();
        if (at >= text.size()) return false;
        const char c = text[at];
        if (c == '{') return object(out);
        if (c == '[') return array(out);
        if (c == '"') {
            out.kind = Value::Kind::STRING;
            return string(out.text);
        }
        if (c == 't' || c == 'f') {
            out.kind = Value::Kind::BOOL;
            out.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        // Sets nothing in `out`, so `out` has to be a fresh Value, as it is at each call here.
        if (c == 'n') return literal("null");
        return number(out);
    }

    // Takes a minus sign and digits only. In "[1.5]" it stops after the 1, and the array then
    // refuses the point because it is neither a comma nor a bracket.
    bool number(Value& out) {
        const size_t start = at;
        if (at < text.size() && text[at] == '-') ++at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        // No digits at all, or a lone minus. An unknown first character also ends up here, so a
        // bare word such as "korvan" is refused.
        if (at == start || (at == start + 1 && text[start] == '-')) return false;
        out.kind = Value::Kind::NUMBER;
        out.number = std::strtoll(text.substr(start, at - start).c_str(), nullptr, 10);
        return true;
    }

    bool string(std::string& out) {
        ++at;  // opening quote
        while (at < text.size() && text[at] != '"') {
            char c = text[at++];
            // Raw control characters must be escaped in JSON. The cast matters where char is
            // signed: bytes from 0x80 up, as in UTF-8 text, would be negative and be refused as
            // well.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c == '\\') {
                if (at >= text.size()) return false;
                const char escaped = text[at++];
                if (escaped == 'n')
                    c = '\n';
                else if (escaped == 't')
                    c = '\t';
                else if (escaped == 'r')
                    c = '\r';
                else if (escaped == '"' || escaped == '\\' || escaped == '/')
                    c = escaped;
                else if (escaped == 'u' && at + 4 <= text.size()) {
                    c = static_cast<char>(std::strtol(text.substr(at, 4).c_str(), nullptr, 16));
                    at += 4;
                } else
                    return false;
            }
            out += c;
        }
        if (at >= text.size()) return false;
        ++at;  // closing quote
        return true;
    }

    bool array(Value& out) {
        out.kind = Value::Kind::ARRAY;
        ++at;
        blanks();
        // The empty array is settled here because the loop below insists on an item. That is also
        // why "[1,]" fails: after the comma value() meets the bracket.
        if (at < text.size() && text[at] == ']') return ++at, true;
        while (true) {
            Value item;
            if (!value(item)) return false;
            out.items.push_back(std::move(item));
            blanks();
            if (at >= text.size()) return false;
            if (text[at++] == ']') return true;
            // `at` has already moved on, so the character just compared with the bracket is at `at
            // - 1`.
            if (text[at - 1] != ',') return false;
        }
    }

    bool object(Value& out) {
        out.kind = Value::Kind::OBJECT;
        ++at;
        blanks();
        if (at < text.size() && text[at] == '}') return ++at, true;
        while (true) {
            blanks();
            std::string name;
            // The order of the tests counts: string() skips one character unseen, so it may be
            // called only on a quote.
            if (at >= text.size() || text[at] != '"' || !string(name)) return false;
            blanks();
            if (at >= text.size() || text[at++] != ':') return false;
            Value member;
            if (!value(member)) return false;
            out.members.emplace_back(std::move(name), std::move(member));
            blanks();
            if (at >= text.size()) return false;
            if (text[at++] == '}') return true;
            if (text[at - 1] != ',') return false;
        }
    }

    // Refers to the caller's string, which is enough because a reader lives only inside parse();
    // the values hold copies.
    const std::string& text;
    size_t at = 0;
};
