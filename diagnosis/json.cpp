/*
 * Builds JSON text by appending to one string. Each add goes through key() for the separator and
 * the escaped name, then appends its value and returns the object so that calls can be chained.
 * Keys are not compared: adding one twice writes it twice.
 */
#include "json.h"

#include <cmath>
#include <cstdio>

namespace cli {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          // Bytes outside ASCII are escaped one by one: paths may not be UTF-8.
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

void JsonObject::key(std::string_view k) {
  if (!m_body.empty()) m_body += ',';
  m_body += jsonString(k);
  m_body += ':';
}

JsonObject& JsonObject::add(std::string_view k, std::string_view value) {
  key(k);
  m_body += jsonString(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, bool value) {
  key(k);
  m_body += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, long long value) {
  key(k);
  m_body += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, double value) {
  key(k);
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(value)) {
    m_body += "null";
  } else {
    char text[32];
    // 1.23456 is written as 1.235.
    std::snprintf(text, sizeof text, "%.3f", value);
    m_body += text;
  }
  return *this;
}

JsonObject& JsonObject::addNull(std::string_view k) {
  key(k);
  m_body += "null";
  return *this;
}

JsonObject& JsonObject::addFields(const JsonObject& other) {
  // Stopping here keeps an empty object from leaving a dangling comma.
  if (other.m_body.empty()) return *this;
  if (!m_body.empty()) m_body += ',';
  m_body += other.m_body;
  return *this;
}

JsonObject& JsonObject::addRaw(std::string_view k, std::string_view json) {
  key(k);
  m_body += json;
  return *this;
}

}  // namespace cli
