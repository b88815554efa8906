#ifndef _HOST_ETHER_BACKEND_H_
#define _HOST_ETHER_BACKEND_H_

// Backends of the simulated Ethernet controllers that live in files of
// their own (host world only). Each works on a non-blocking descriptor the
// controller thread polls.
#include <cstddef>
#include <string>

// raw: a packet socket bound to the existing Linux interface IFNAME
// (needs CAP_NET_RAW). false with a message when it cannot be opened.
bool ether_raw_open(const std::string &ifname, int &fd, std::string &err);
// One received frame (its full length, which may exceed len), skipping
// the frames the interface sent itself; -1 with errno when none waits.
long ether_raw_recv(int fd, void *buf, size_t len);
// Sends one frame; the byte count or -1.
long ether_raw_send(int fd, const void *buf, size_t len);
// A raw port whose interface went: Linux leaves its socket bound to no
// interface. Once an interface of the name is there again and up, binds
// the socket to it: its index; 0 while it is not (gone, or down: one
// deleted while down tells the socket nothing); -1 when the socket is
// bound to the interface and it is up, nothing left to watch.
int ether_raw_rebind(int fd, const std::string &ifname);

#endif
