/*
 * Builds indented JSON by appending to one string. Values, named or not, start in startValue,
 * which uses the stack of open containers to place the comma, line end and indent. The begin
 * methods push an entry on that stack and close pops it, so begin and end calls must pair up.
 */
#include "daemon/JsonWriter.h"

namespace {

void quote(const std::string& text, std::string& out) {
    static const char HEX[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7F) {
            out += "\\u00";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

}  // namespace

void JsonWriter::startValue(const char* name) {
    // The outermost value finds the stack empty and gets no comma or indent.
    if (!has_values.empty()) {
        if (has_values.back()) out += ',';
        has_values.back() = true;
        out += '\n';
        out.append(2 * has_values.size(), ' ');
    }
    if (name != nullptr) {
        quote(name, out);
        out += ": ";
    }
}

// Needs an open container. The indent is computed after the pop, so the bracket lines up with the
// line that opened it; an empty container closes at once, as {} or [].
void JsonWriter::close(char bracket) {
    const bool had_values = has_values.back();
    has_values.pop_back();
    if (had_values) {
        out += '\n';
        out.append(2 * has_values.size(), ' ');
    }
    out += bracket;
    if (has_values.empty()) out += '\n';
}

void JsonWriter::beginObject(const char* name) {
    startValue(name);
    out += '{';
    has_values.push_back(false);
}

void JsonWriter::endObject() {
    close('}');
}

void JsonWriter::beginArray(const char* name) {
    startValue(name);
    out += '[';
    has_values.push_back(false);
}

void JsonWriter::endArray() {
    close(']');
}

void JsonWriter::field(const char* name, const std::string& value) {
    startValue(name);
    quote(value, out);
}

void JsonWriter::field(const char* name, uint64_t value) {
    startValue(name);
    out += std::to_string(value);
}

void JsonWriter::field(const char* name, int64_t value) {
    startValue(name);
    out += std::to_string(value);
}

void JsonWriter::field(const char* name, bool value) {
    startValue(name);
    out += value ? "true" : "false";
}

void JsonWriter::optionalField(const char* name, const std::string& value) {
    if (value.empty()) {
        nullField(name);
    } else {
        field(name, value);
    }
}

void JsonWriter::nullField(const char* name) {
    startValue(name);
    out += "null";
}
