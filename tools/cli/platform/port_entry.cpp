#include "platform/port_entry.h"

#include <cctype>

namespace cli {
namespace {

constexpr std::size_t kIdDigits = 4;  // a USB vendor or product id: four hexadecimal digits
constexpr char kUsbBus[] = "USB\\";
constexpr char kFtdiBus[] = "FTDIBUS\\";  // FTDI's own driver names its ports on a bus of its own

bool startsWith(const std::string& id, const char* prefix) {
  const std::size_t n = std::char_traits<char>::length(prefix);
  if (id.size() < n) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (std::toupper(static_cast<unsigned char>(id[k])) != prefix[k]) return false;
  }
  return true;
}

// The four hex digits after "VID_" (or "PID_"), upper case; empty when there are none.
std::string idAfter(const std::string& id, const char* key) {
  std::string upper;
  for (char c : id) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::size_t at = upper.find(key);
  if (at == std::string::npos) return std::string();
  const std::string digits = upper.substr(at + std::char_traits<char>::length(key), kIdDigits);
  if (digits.size() != kIdDigits) return std::string();
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string();
  }
  std::string lower;
  for (char c : digits) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

void readInstanceId(const std::string& id, PortEntry& e) {
  e.vendorId = idAfter(id, "VID_");
  e.productId = idAfter(id, "PID_");
  if (startsWith(id, kFtdiBus)) {
    // FTDIBUS\VID_xxxx+PID_xxxx+SERIAL\0000
    const std::size_t plus = id.find('+', id.find('+') + 1);
    const std::size_t slash = id.find('\\', std::char_traits<char>::length(kFtdiBus));
    if (plus != std::string::npos && slash != std::string::npos && slash > plus) {
      e.serial = id.substr(plus + 1, slash - plus - 1);
    }
    return;
  }
  // USB\VID_xxxx&PID_xxxx\SERIAL; other buses' last part is no serial number.
  if (!startsWith(id, kUsbBus)) return;
  const std::size_t last = id.rfind('\\');
  if (last != std::string::npos && last >= std::char_traits<char>::length(kUsbBus)) {
    const std::string tail = id.substr(last + 1);
    if (!tail.empty() && tail.find('&') == std::string::npos) e.serial = tail;
  }
}

}  // namespace cli
