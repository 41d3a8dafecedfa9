#include "api/call_state.h"

namespace callstate {
namespace {
thread_local bool t_portLost = false;
}  // namespace

void forgetPortLost() { t_portLost = false; }
void notePortLost() { t_portLost = true; }
bool lastPortLost() { return t_portLost; }

}  // namespace callstate
