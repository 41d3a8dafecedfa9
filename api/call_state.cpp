#include "api/call_state.h"

namespace callstate {
namespace {
thread_local bool t_portLost = false;
thread_local unsigned long t_bytesHeard = 0;
}  // namespace

void forgetPortLost() {
  t_portLost = false;
  t_bytesHeard = 0;
}
void notePortLost() { t_portLost = true; }
bool lastPortLost() { return t_portLost; }
void noteBytesHeard(unsigned long bytes) { t_bytesHeard = bytes; }
unsigned long lastBytesHeard() { return t_bytesHeard; }

}  // namespace callstate
