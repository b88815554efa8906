// The routing-socket numbers the host world shares fit the kernel's tables,
// and every request type they name reaches a handler of the booted kernel.
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "tests/ktest.h"

namespace {

struct listed_type {
	const char *name;
	// Braces forbid narrowing, so a listed type above 255 stops the build instead of wrapping to a
	// smaller number.
	uint8_t type;
};

// Only RTS_MSGTYPE yields an entry; the other macros expand to nothing, so their lines in the list
// vanish. A new kind of entry there needs an empty macro here and in listed_topics.
constexpr listed_type listed_types[] = {
#define RTS_OP(name, value)
#define RTS_HDRFLAG(name, value)
#define RTS_MSGTYPE(name, value) {#name, value},
#define RTS_TOPIC(name, value)
#define RTS_SOCKOPT(name, value)
#define RTS_ASYNC(name, value)
#define RTS_LIMIT(name, value)
#define RTS_NTBL_KIND(name, value)
#define RTS_SUBFLAG(name, value)
#define RTS_MAGIC(name, value)
#define RTS_RTDATA(name, value)
#define RTS_IFDFLAG(name, value)
#define RTS_DDOS(name, value)
#include "sys/sys/abi/rtsock.def"
};

constexpr uint32_t listed_topics[] = {
#define RTS_OP(name, value)
#define RTS_HDRFLAG(name, value)
#define RTS_MSGTYPE(name, value)
#define RTS_TOPIC(name, value) value,
#define RTS_SOCKOPT(name, value)
#define RTS_ASYNC(name, value)
#define RTS_LIMIT(name, value)
#define RTS_NTBL_KIND(name, value)
#define RTS_SUBFLAG(name, value)
#define RTS_MAGIC(name, value)
#define RTS_RTDATA(name, value)
#define RTS_IFDFLAG(name, value)
#define RTS_DDOS(name, value)
#include "sys/sys/abi/rtsock.def"
};

// Types only the kernel sends.
bool kernel_sends_only(uint8_t type)
{
	// A type named here skips the handler check below, so a new type that no process may request
	// has to be added.
	return type == RTS_TYPE_RT_REDIRECT || type == RTS_TYPE_RESOLVE || type == RTS_TYPE_IFSCLI ||
	    type == RTS_TYPE_PKCSREPLY || type == RTS_TYPE_L2TP_EVENT || type == RTS_TYPE_CP_DST_UNAVAIL ||
	    type == RTS_TYPE_CP_FILE_FAIL || type == RTS_TYPE_CP_OVLOAD || type == RTS_TYPE_CP_MEM_OVLOAD ||
	    type == RTS_TYPE_ASP_IPSEC;
}

} // namespace

KTEST(rtsock_list, request_types_have_handlers)
{
	for (const listed_type &t : listed_types) {
		// Checked first because t.type indexes both handler tables below.
		KT_ASSERT_TRUE(t.type < RTS_N_TYPES);
		if (kernel_sends_only(t.type))
			continue;
		// A slot counts as empty when it is null or holds the table's not-supported stub; a
		// handler in either table is enough.
		bool plain = rts_msgproc[t.type].handler != rts_mproc_notsupp && rts_msgproc[t.type].handler != nullptr;
		bool encoded = rts_msgproc_idl[t.type].handler != rts_idl_mproc_notsupp &&
		    rts_msgproc_idl[t.type].handler != nullptr;
		// The expectation below shows no type, so the name is printed here.
		if (!plain && !encoded)
			printf("no handler for %s (%u)\n", t.name, t.type);
		KT_EXPECT_TRUE(plain || encoded);
	}
}

KTEST(rtsock_list, topics_fit_the_subscription_mask)
{
	for (uint32_t topic : listed_topics) {
		// A topic is a bit number in the mask: topic 17 is subscribed as 1ull << 17.
		KT_EXPECT_LT(topic, RTS_N_TOPICS);
		KT_EXPECT_NE(topic, RTS_TOPIC_NONE);
	}
}
