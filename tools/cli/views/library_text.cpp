#include "views/library_text.h"

#include <set>
#include <string>

#include "platform/platform.h"

namespace cli {
namespace {

struct Sequence {
  std::string_view gbk;
  std::string_view utf8;
};

// The GBK messages of the library's serial port, longest first: the longer ones end in
// the exclamation mark that stands alone in the others.
constexpr Sequence kKnown[] = {
    // "硬件系统可能不支持数据位和停止位这种配合！" (the line refused the data and stop bits)
    {"\xD3\xB2\xBC\xFE\xCF\xB5\xCD\xB3\xBF\xC9\xC4\xDC\xB2\xBB\xD6\xA7\xB3\xD6\xCA\xFD"
     "\xBE\xDD\xCE\xBB\xBA\xCD\xCD\xA3\xD6\xB9\xCE\xBB\xD5\xE2\xD6\xD6\xC5\xE4\xBA\xCF\xA3\xA1",
     "\xE7\xA1\xAC\xE4\xBB\xB6\xE7\xB3\xBB\xE7\xBB\x9F\xE5\x8F\xAF\xE8\x83\xBD\xE4\xB8\x8D\xE6\x94\xAF\xE6\x8C\x81"
     "\xE6\x95\xB0\xE6\x8D\xAE\xE4\xBD\x8D\xE5\x92\x8C\xE5\x81\x9C\xE6\xAD\xA2\xE4\xBD\x8D\xE8\xBF\x99\xE7\xA7\x8D"
     "\xE9\x85\x8D\xE5\x90\x88\xEF\xBC\x81"},
    // "！", the full-width exclamation mark of "com connected ！" and "com connected fail！"
    {"\xA3\xA1", "\xEF\xBC\x81"},
};

}  // namespace

std::string gbkToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    bool replaced = false;
    // Only a byte of 0x80 or more can begin a GBK sequence.
    if (static_cast<unsigned char>(text[at]) >= 0x80) {
      for (const Sequence& s : kKnown) {
        if (text.substr(at, s.gbk.size()) == s.gbk) {
          out += s.utf8;
          at += s.gbk.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

std::string forDisplay(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return terminalTakesGbk() ? std::string(text) : gbkToUtf8(text);
  }
  return std::string(text);
}

}  // namespace cli

namespace cli {
namespace {

struct SeenMessages {
  std::set<std::string> texts;
  std::size_t leftOut = 0;
};
thread_local SeenMessages* t_seen = nullptr;

}  // namespace

RepeatsShownOnce::RepeatsShownOnce() : m_owner(t_seen == nullptr) {
  if (m_owner) t_seen = new SeenMessages();
}

RepeatsShownOnce::~RepeatsShownOnce() {
  if (!m_owner) return;  // an inner scope: the outer one's messages go on
  delete t_seen;
  t_seen = nullptr;
}

bool RepeatsShownOnce::pass(std::string_view text) {
  if (t_seen == nullptr || text.find_first_not_of(" \r\n") == std::string_view::npos) return true;
  if (t_seen->texts.insert(std::string(text)).second) return true;
  ++t_seen->leftOut;
  return false;
}

std::size_t RepeatsShownOnce::leftOut() { return t_seen != nullptr ? t_seen->leftOut : 0; }

}  // namespace cli
