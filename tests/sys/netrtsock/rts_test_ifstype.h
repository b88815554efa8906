#ifndef _TESTS_SYS_NETRTSOCK_RTS_TEST_IFSTYPE_H_
#define _TESTS_SYS_NETRTSOCK_RTS_TEST_IFSTYPE_H_

// A test ifstate type pair for routing sockets reading the stream: parents
// (type 25, topic bit 12) and children (type 50, topic bit 50) that depend
// on them. Each record reaches a socket as a 32-byte plain message:
//   header type 17, operation 1 add / 2 change / 3 delete;
//   byte 24 the ifstate type, bytes 28..31 the object's id.
#include "lib/libifstate/rtsock_ifstate.h"

namespace rtst {

inline constexpr uint32_t T_PARENT = 25, T_CHILD = 50;
inline constexpr uint64_t FLAG_PARENT = 1ull << 12, FLAG_CHILD = 1ull << 50;
inline constexpr uint8_t MSG_TYPE = 17;
inline constexpr int MSG_LEN = 32;

struct obj {
	struct rts_ifstate *ifs;   // first: the record's owner field
	uint32_t id;
	uint32_t type;
	obj *parent;
};

// Registers both types (again after a registry rebuild; EBUSY is fine).
void register_types(void);
obj *make(uint32_t type, uint32_t id, obj *parent = nullptr);
int add(obj *o);
int change(obj *o);
int del(obj *o);    // the object is gone afterwards
// n parents, each with one child, every parent changed afterwards so that
// the chain holds each child before its parent. Ids: parent 2i+1, child
// 2i+2. Returns 0 or the first error.
int make_pairs(int n, uint32_t first_id = 1);

} // namespace rtst

#endif
