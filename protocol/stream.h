// Streaming an image text to the loader, one program line per data record, by the
// walk of image/walk.h.
#pragma once
#include <cstdint>

class CRS232;

// Sets the first length bytes of buffer to 0xFF.
void eraseArray(std::uint8_t* buffer, int length);

// Walks the image text and programs every data record. 0, -1, -5, -6, -8, -19.
// After each line the loader confirmed, reports progress with the number of data
// records the walk sends in all.
int send_APP_File(CRS232* port);
