// Streaming an image text to the loader, one program line per data record.
#pragma once
#include <cstdint>

class CRS232;

// Sets the first length bytes of buffer to 0xFF.
void eraseArray(std::uint8_t* buffer, int length);
// Walks the image text and programs every data record. 0, -1, -5, -6, -8, -19.
int send_APP_File(CRS232* port);
