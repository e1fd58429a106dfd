/*
 * Builds JSON trees in memory and writes them out as one line. Members are kept in a vector of
 * pairs, which preserves their order and makes a lookup a linear scan. The editing methods don't
 * check the kind, while dumpTo() chooses what to write by the kind alone, so a container has to
 * start from array() or object(). They return the value itself, so calls can be chained.
 */
#include "ctl/JsonValue.h"

#include <cstdio>

namespace ctl {

namespace {

// Writes text as a quoted JSON string at the end of out; used for values and member names alike.
// The loop variable is unsigned so that bytes from 0x80 up are compared and printed as 128 to 255,
// not as negative numbers.
void quote(const std::string& text, std::string& out) {
    out += '"';
    for (unsigned char c : text) {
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
                if (c < 0x20 || c >= 0x7F) {
                    // Bytes outside printable ASCII come from devices, not from UTF-8 text.
                    char escaped[8];
                    std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

}  // namespace

JsonValue& JsonValue::push(JsonValue value) {
    items.push_back(std::move(value));
    return *this;
}

JsonValue& JsonValue::set(const std::string& name, JsonValue value) {
    for (auto& member : members) {
        if (member.first == name) {
            member.second = std::move(value);
            return *this;
        }
    }
    members.emplace_back(name, std::move(value));
    return *this;
}

JsonValue& JsonValue::setFirst(const std::string& name, JsonValue value) {
    // An older member of that name is removed first so that the name stays unique: with a and b
    // present, setting b gives b, a. The erase invalidates the iterator, hence the immediate
    // break.
    for (auto it = members.begin(); it != members.end(); ++it) {
        if (it->first == name) {
            members.erase(it);
            break;
        }
    }
    members.emplace(members.begin(), name, std::move(value));
    return *this;
}

// The pointer leads into members, so adding or removing a member of this object can leave it
// dangling.
const JsonValue* JsonValue::find(const std::string& name) const {
    for (const auto& member : members) {
        if (member.first == name) return &member.second;
    }
    return nullptr;
}

const std::string& JsonValue::asString() const {
    // A static empty string, because the result is a reference and must outlive the call.
    static const std::string none;
    return kind == Kind::STRING ? text : none;
}

const JsonValue& JsonValue::operator[](const std::string& name) const {
    // The shared null value makes chained lookups work: when a is missing, v["a"]["b"] looks b up
    // in this null and gets null again.
    static const JsonValue none;
    const JsonValue* found = find(name);
    return found != nullptr ? *found : none;
}

std::string JsonValue::dump() const {
    std::string out;
    dumpTo(out);
    return out;
}

// Nested values append to the same string, so no temporary text is built for each level. The
// recursion goes as deep as the tree does.
void JsonValue::dumpTo(std::string& out) const {
    switch (kind) {
        case Kind::NUL:
            out += "null";
            break;
        case Kind::BOOL:
            out += boolean ? "true" : "false";
            break;
        case Kind::NUMBER:
            out += std::to_string(number);
            break;
        case Kind::STRING:
            quote(text, out);
            break;
        case Kind::ARRAY:
            out += '[';
            for (size_t i = 0; i < items.size(); ++i) {
                if (i > 0) out += ',';
                items[i].dumpTo(out);
            }
            out += ']';
            break;
        case Kind::OBJECT:
            out += '{';
            for (size_t i = 0; i < members.size(); ++i) {
                if (i > 0) out += ',';
                quote(members[i].first, out);
                out += ':';
                members[i].second.dumpTo(out);
            }
            out += '}';
            break;
    }
}

}  // namespace ctl
