// A serial port as 'f28upgrade ports' lists it: the name to give to --port and, where the
// system knows it, the USB adapter behind it, so that ports of a bench of devices can be
// told apart.
#pragma once
#include <string>
#include <vector>

namespace cli {

struct PortEntry {
  std::string name;    // what to give to --port
  std::string detail;  // the driver, or the device the name stands for; may be empty
  // The USB adapter behind the port; each empty when not known.
  std::string vendorId;   // four hexadecimal digits, "0403"
  std::string productId;  // "6001"
  std::string serial;     // the adapter's serial number
  std::string manufacturer;
  std::string description;  // the product's name, or the system's name for the port
  std::string byId;         // Linux: the port's stable /dev/serial/by-id/ name
};

// What a Windows device instance ID tells of the adapter: "USB\VID_0403&PID_6001\A50285BI"
// (a serial number unless Windows made the last part up, which it marks with '&') or
// "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000".
void readInstanceId(const std::string& id, PortEntry& e);

}  // namespace cli
