// A small writer for the tool's one-line JSON reports.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// Collects fields in the order they are added; str() can be called at any point and more fields
// added after it.
class JsonObject {
 public:
  JsonObject& add(std::string_view key, std::string_view value);
  // Needed for string literals: without it a const char* would pick the bool overload, since a
  // built-in conversion beats one to string_view.
  JsonObject& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
  JsonObject& add(std::string_view key, const std::string& value) { return add(key, std::string_view(value)); }
  JsonObject& add(std::string_view key, bool value);
  // An int converts equally well to bool, long long and double, so without this exact match the
  // call would be ambiguous.
  JsonObject& add(std::string_view key, int value) { return add(key, static_cast<long long>(value)); }
  JsonObject& add(std::string_view key, long value) { return add(key, static_cast<long long>(value)); }
  JsonObject& add(std::string_view key, unsigned long value) { return add(key, static_cast<long long>(value)); }
  JsonObject& add(std::string_view key, unsigned long long value) { return add(key, static_cast<long long>(value)); }
  JsonObject& add(std::string_view key, unsigned value) { return add(key, static_cast<long long>(value)); }
  JsonObject& add(std::string_view key, long long value);
  JsonObject& add(std::string_view key, double value);
  JsonObject& addNull(std::string_view key);
  // value is already JSON (an object or an array).
  JsonObject& addRaw(std::string_view key, std::string_view json);
  // Appends every field of another object, in its order.
  JsonObject& addFields(const JsonObject& other);
  bool empty() const { return m_body.empty(); }
  std::string str() const { return "{" + m_body + "}"; }

 private:
  void key(std::string_view k);
  // Fields joined by commas, without the outer braces, so addFields can join two bodies directly.
  std::string m_body;
};

std::string jsonString(std::string_view text);

}  // namespace cli
