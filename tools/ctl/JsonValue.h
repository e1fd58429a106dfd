#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ctl {

// A JSON value as korvanctl prints it: null, a boolean, an integer, a string, an array, or an
// object whose members keep the order in which they were set.
class JsonValue {
  public:
    enum class Kind { NUL, BOOL, NUMBER, STRING, ARRAY, OBJECT };

    JsonValue() = default;
    JsonValue(bool value) : kind(Kind::BOOL), boolean(value) {}
    JsonValue(int64_t value) : kind(Kind::NUMBER), number(value) {}
    JsonValue(int value) : JsonValue(static_cast<int64_t>(value)) {}
    JsonValue(uint32_t value) : JsonValue(static_cast<int64_t>(value)) {}
    JsonValue(uint64_t value) : JsonValue(static_cast<int64_t>(value)) {}
    JsonValue(std::string value) : kind(Kind::STRING), text(std::move(value)) {}
    JsonValue(const char* value) : JsonValue(std::string(value)) {}

    static JsonValue array() { return JsonValue(Kind::ARRAY); }
    static JsonValue object() { return JsonValue(Kind::OBJECT); }

    Kind type() const { return kind; }
    // Appends to an array.
    JsonValue& push(JsonValue value);
    // Sets a member of an object, replacing one of the same name in its place.
    JsonValue& set(const std::string& name, JsonValue value);
    // Sets a member of an object as its first member.
    JsonValue& setFirst(const std::string& name, JsonValue value);
    // The member `name` of an object, or nullptr.
    const JsonValue* find(const std::string& name) const;
    size_t size() const { return kind == Kind::OBJECT ? members.size() : items.size(); }
    // Reading: the value as that type, or a default of it (false, 0, "") when it is another.
    bool asBool() const { return kind == Kind::BOOL && boolean; }
    int64_t asNumber() const { return kind == Kind::NUMBER ? number : 0; }
    const std::string& asString() const;
    const std::vector<JsonValue>& elements() const { return items; }
    const std::vector<std::pair<std::string, JsonValue>>& fields() const { return members; }
    // The member `name` of an object; a null value when there is none.
    const JsonValue& operator[](const std::string& name) const;

    // Compact text on one line, members in order, strings escaped as JSON requires.
    std::string dump() const;

  private:
    explicit JsonValue(Kind kind) : kind(kind) {}
    void dumpTo(std::string& out) const;

    Kind kind = Kind::NUL;
    bool boolean = false;
    int64_t number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;
};

}  // namespace ctl
