// The library's messages for display. A few of them are GBK (code page 936) text, which a
// UTF-8 terminal shows as garbage; the tool shows those in UTF-8 where the terminal is no
// GBK one. The library itself keeps printing them as they are.
#pragma once
#include <string>
#include <cstddef>
#include <string_view>

namespace cli {

// The text with the library's known GBK byte sequences in UTF-8.
std::string gbkToUtf8(std::string_view text);

// The text as the tool shows it: transcoded unless the terminal takes GBK (platform).
std::string forDisplay(std::string_view text);

}  // namespace cli

namespace cli {

// While one lives on a thread, a message of the library that this thread has already
// shown in the scope is left out (the log file, too): a wait that calls the library
// again and again, each time failing to open a port that is gone, shows the failure
// once. Messages of blanks and line ends alone always pass.
class RepeatsShownOnce {
 public:
  RepeatsShownOnce();
  ~RepeatsShownOnce();
  RepeatsShownOnce(const RepeatsShownOnce&) = delete;
  RepeatsShownOnce& operator=(const RepeatsShownOnce&) = delete;
  // Whether a message of this thread is shown (true outside every scope).
  static bool pass(std::string_view text);
  // How many messages were left out in this thread's scope.
  static std::size_t leftOut();

 private:
  bool m_owner;
};

}  // namespace cli
