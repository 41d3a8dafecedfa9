// Streaming an image to the loader, one program line per data record, in the order and
// by the rules of the walk of image/walk.h (the image's program lines, image/program_image.h).
#pragma once
#include <cstdint>

class Call;

// Sets the first length bytes of buffer to 0xFF.
void eraseArray(std::uint8_t* buffer, int length);

// How a stream programs the image.
struct StreamOptions {
  // The check before the start. After the last line, a test frame (boot::barrier):
  // when any answer beyond those owed came in the stream or comes before the test's
  // answer, the loader answers more often than it is asked, and a line may have been
  // confirmed by another frame's answer. The flash is then erased again (with
  // eraseSelector) and the image streamed once more with a test frame after every
  // line; the stream succeeds only if every line of it was confirmed and every test
  // frame answered, else -5 (the erase's own result when the erase fails). Off in the
  // legacy exports, which keep their frame sequence: a test frame only after a resend.
  bool checkBeforeStart = false;
  int eraseSelector = 15;  // boot::kEraseBackSectors, the one-shot upgrade's erase
};

// Walks the image text and programs every data record. 0, -1, -5, -6, -8, -10, -19.
// After each line the loader confirmed, reports progress with the number of data
// records the walk sends in all.
// The call's image (its program lines, read once), on the call's port; a call without
// an image streams an empty one.
int streamImage(Call& call, const StreamOptions& options);
// streamImage with the default options.
int send_APP_File(Call& call);
