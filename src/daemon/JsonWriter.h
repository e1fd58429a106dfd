#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes JSON text, indented two blanks a level, members in the order they are written.
// Strings are escaped as JSON requires; bytes outside printable ASCII (device names come from
// the devices) are written as \u00XX, so the text is always plain ASCII.
class JsonWriter {
  public:
    // Objects and arrays: `name` only inside an object.
    void beginObject(const char* name = nullptr);
    void endObject();
    void beginArray(const char* name = nullptr);
    void endArray();

    void field(const char* name, const std::string& value);
    void field(const char* name, const char* value) { field(name, std::string(value)); }
    void field(const char* name, uint64_t value);
    void field(const char* name, int64_t value);
    void field(const char* name, bool value);
    // A string, or null when `value` is empty.
    void optionalField(const char* name, const std::string& value);
    void nullField(const char* name);

    // The text so far, with a line end once the outermost value is closed.
    const std::string& text() const { return out; }

  private:
    // Separator, line end and indent before a value, then its name when it has one.
    void startValue(const char* name);
    void close(char bracket);

    std::string out;
    // One entry per open object or array: whether it holds a value yet.
    std::vector<bool> has_values;
};
