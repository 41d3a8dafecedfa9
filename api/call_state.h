// What a host may ask of this thread's last call that the lower layers do not keep:
// whether it ended because its port was lost.
#pragma once

namespace callstate {

// Forgotten at the start of every export that names a port.
void forgetPortLost();
// The call ended with its port gone (CRS232::Lost()).
void notePortLost();
// Whether this thread's last call ended so.
bool lastPortLost();

}  // namespace callstate
