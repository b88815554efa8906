#ifndef _FUZZ_KFUZZ_STATE_H_
#define _FUZZ_KFUZZ_STATE_H_

// The state every kernel-booted target starts from: before its first
// input, the host side hands over a file of routing-socket requests (runs
// of records, see kfuzz_records.h) as a daemon writes them at start-up,
// and they are sent one by one with the kernel's own handlers, so devices,
// units, families, addresses, next hops of each kind and routes are there
// for the handlers the inputs reach.
#include "sys/sys/types.h"

struct socket;

extern "C" void kfuzz_state_load(const uint8_t *data, size_t size);

// Set by a target when its input had the kernel handle a request that may
// change its state (the host side keeps a journal of those inputs).
extern "C" int kfuzz_changed;

// A forwarding engine online from the start (type 5, index 9, its records
// dropped), an ifstate client without record acknowledgements: what the
// state and every later request change is downloaded to it when a target
// calls kfuzz_engine_download (the host side does after every input), so the
// download encoders see the objects.
struct pfe_peer_t *kfuzz_engine(void);
extern "C" void kfuzz_engine_download(void);

// The privileged routing socket the state was made on.
struct socket *kfuzz_rts_socket(void);

// Writes one message to a routing socket: the first buffer holds cut bytes
// (0: the whole message in one, at most a cluster), the rest buffers of at
// most 64 bytes. The send's result.
int kfuzz_rts_send(struct socket *so, const uint8_t *msg, size_t size, size_t cut);

#endif
