// The notification fifos' bookkeeping: a waiter whose process exits is
// forgotten, so the next ring posts nothing; a resource request nobody
// handles is EOPNOTSUPP, a handler's answer comes back.
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/proc.h"
#include "sys/sfi_fifo.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "tests/ktest.h"

KTEST(SfiFifo, AnExitingWaitersProcessIsForgotten)
{
	struct sfi_fifo_state *sc = sfi_fifo_softc[1];
	KT_ASSERT_TRUE(sc != nullptr && sfi_fifo_softc[0] != nullptr);
	KT_EXPECT_EQ(sc->size, SFI_FIFO_SIZE);
	struct proc other = {};
	other.p_pid = 424242;
	mtx_lock(&sc->mtx);
	struct thread *was = sc->waiter;
	pid_t was_pid = sc->waiter_pid;
	sc->waiter = curthread;
	sc->waiter_pid = other.p_pid;
	mtx_unlock(&sc->mtx);
	using exit_fn = void (*)(void *, struct proc *);
	struct proc bystander = {};
	bystander.p_pid = other.p_pid + 1;
	eventhandler_invoke<exit_fn>("process_exit", &bystander);
	KT_EXPECT_EQ(sc->waiter_pid, other.p_pid);
	eventhandler_invoke<exit_fn>("process_exit", &other);
	KT_EXPECT_TRUE(sc->waiter == nullptr);
	KT_EXPECT_EQ(sc->waiter_pid, 0);
	mtx_lock(&sc->mtx);
	sc->waiter = was;
	sc->waiter_pid = was_pid;
	mtx_unlock(&sc->mtx);
}

// The products whose daemons do without doorbells get no fifo at all: an
// attach there leaves the units as they are (a second attach elsewhere
// would make both again).
KTEST(SfiFifo, ProductsWithoutFifosMakeNone)
{
	struct sfi_fifo_state *was[SFI_FIFO_UNITS] = {sfi_fifo_softc[0], sfi_fifo_softc[1]};
	uint32_t saved = qzv_product_type;
	static const uint32_t none[] = {142, 145, 148, 159};
	for (uint32_t product : none) {
		qzv_product_type = product;
		sfi_fifo_attach();
		KT_EXPECT_TRUE(sfi_fifo_softc[0] == was[0] && sfi_fifo_softc[1] == was[1]);
	}
	qzv_product_type = saved;
}

namespace {
int kt_request_seen;
void kt_request_handler(void *arg, void *request, int *result)
{
	kt_request_seen = *(int *)request;
	*result = *(int *)arg;
}
} // namespace

KTEST(SfiFifo, ResourceRequests)
{
	int request = 7;
	KT_EXPECT_EQ(resource_request(&request), EOPNOTSUPP);
	static int answer = 0;
	eventhandler_tag tag =
	    eventhandler_register(nullptr, "resource_request", eventhandler_fn(kt_request_handler), &answer, 0);
	KT_EXPECT_EQ(resource_request(&request), 0);
	KT_EXPECT_EQ(kt_request_seen, 7);
	eventhandler_deregister(eventhandler_find_list("resource_request"), tag);
	KT_EXPECT_EQ(resource_request(&request), EOPNOTSUPP);
}
