// Code-security unlock: the 16-byte CSM password in one unlock frame (command 0x01).
#pragma once

class Call;

// Password text of 32 hex characters, or 15 or fewer (null counts as empty) to take
// the password from the call's image (-3 without one). 0, -3, -8, -13, -19. Never
// prints the password.
int send_CSM(Call& call, const char* password);
