#ifndef _TOOLS_FESIM_FESIM_MS_H_
#define _TOOLS_FESIM_FESIM_MS_H_

// The IFD ioctl of a service card's device (860 bytes): its command and
// fields. The password the configuration command carries is shown only by
// its length; its bytes are zeroed in the record's body.
#include "tools/fesim/fesim_state.h"

namespace fesim {

// False for any other message.
bool decode_ms_ioctl(const ipc_msg &m, state_record &r);

} // namespace fesim

#endif
