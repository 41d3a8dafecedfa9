// The library's messages for display. A few of them are GBK (code page 936) text, which a
// UTF-8 terminal shows as garbage; the tool shows those in UTF-8 where the terminal is no
// GBK one. The library itself keeps printing them as they are.
#pragma once
#include <string>
#include <string_view>

namespace cli {

// The text with the library's known GBK byte sequences in UTF-8.
std::string gbkToUtf8(std::string_view text);

// The text as the tool shows it: transcoded unless the terminal takes GBK (platform).
std::string forDisplay(std::string_view text);

}  // namespace cli
