#ifndef _HOST_BRIDGE_H_
#define _HOST_BRIDGE_H_

// The system-call bridge's host side (host world only): the UNIX-domain
// socket host programs connect to. The kernel's bridge driver reaches it
// through the hostif_bridge_* calls.
#include <string>

// The directory of the running executable.
std::string host_exe_dir(void);
// The default socket: run/syscall.sock next to the executable.
std::string host_bridge_default_path(void);
// Binds and listens on path, creating its directory. A stale socket file is
// removed; false with a message when another live kernel listens there or
// the socket cannot be made. The socket is mode 0660, its group the named
// host group (a name or a number), or the kernel's own when group is empty.
bool host_bridge_open(const std::string &path, const std::string &group, std::string &err);
// Removes the socket file if it is still ours; called on every exit path.
void host_bridge_cleanup(void);
// The processor is about to block until an interrupt: the socket input it
// read itself while awake goes back to the bridge's thread.
void host_bridge_cpu_sleeps(void);

#endif
