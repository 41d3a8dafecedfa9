// Checks the exports make before they open a port: the length of a password text, the
// bit rate, the image. A refusal prints its message and gives the export's code, and
// the device is never touched for it.
#pragma once
#include <cstddef>

struct ImageVerdict;
class CallImage;
class ProgramImage;
enum class ImageUse;
namespace f28 {
class CallReport;
}

namespace callcheck {

// The length of a NUL-terminated text, counted no further than limit characters (so
// never past limit bytes of the caller's buffer). A null text counts as empty.
std::size_t boundedLength(const char* text, std::size_t limit);

// Whether the one-shot upgrade takes this password text: 15 characters or fewer (or
// null) for the image's password, or exactly 32 hex characters.
bool passwordTextFits(const char* password);

// The polls of a probe's wait: wait_ms clamped to one poll of the loader's and the test
// command's own wait, rounded up to whole polls.
int probePolls(int waitMs);

// F28UP_OK when a program line can be confirmed at the baud index's bit rate; else
// says why to the report and gives F28UP_ERR_BAUD.
int refuseLowRate(int baudIndex, const f28::CallReport& report);

// F28UP_OK for an image without fault; else says the fault's message to the report and
// gives the verdict's code.
int refuseImage(const ImageVerdict& verdict, const f28::CallReport& report);

// Loads the call's image (a null path: a copy of the last load), reads its text once
// into program (its lines and password) and judges it again, for a file replaced since
// the first check. F28UP_OK, or the refusal's code after its message: the key stream of
// a file that did not open is never used.
int loadForCall(CallImage& image, ProgramImage& program, const char* path, ImageUse use,
                const f28::CallReport& report);

// Copies an enciphered image held in memory into a buffer of the call's, once,
// deciphers it there, reads it into program (its lines and password; the buffer is
// wiped then) and judges it as a loaded file: a null image gives F28UP_ERR_NULL, one
// larger than the image buffer F28UP_ERR_IMAGE without a byte copied. F28UP_OK, or the
// refusal's code after its message. The caller's bytes are never read again.
int loadBytesForCall(ProgramImage& program, const unsigned char* bytes, std::size_t size, ImageUse use,
                     const f28::CallReport& report);

}  // namespace callcheck
