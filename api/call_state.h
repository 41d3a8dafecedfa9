// What a host may ask of this thread's last call that the lower layers do not keep:
// whether it ended because its port was lost, and how many bytes its port brought.
#pragma once

namespace callstate {

// Forgotten at the start of every export that names a port.
void forgetPortLost();
// The call ended with its port gone (CRS232::Lost()).
void notePortLost();
// Whether this thread's last call ended so.
bool lastPortLost();

// The bytes this thread's last call read from its port (CRS232::Heard()); forgotten
// with the lost port.
void noteBytesHeard(unsigned long bytes);
unsigned long lastBytesHeard();

}  // namespace callstate
