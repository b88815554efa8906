// Kernel-world side of the acknowledgement benchmark: records of the
// acknowledged test type added and deleted in rounds; with peers, each
// engine's proxy takes the chain and acknowledges the last RRM it reached,
// and a record is freed at its last acknowledgement.
#include "sys/netrtsock/ifstate/rtsock_marker.h"
#include "sys/sys/mutex.h"
#include "tests/sys/netrtsock/kt_markers.h"

namespace {

constexpr int MAX_PEERS = 4;
ktm::mpeer peers[MAX_PEERS];
int npeers;
bool opened;

struct giant {
	bool mine;
	giant() : mine(!mtx_owned(&Giant))
	{
		if (mine)
			mtx_lock(&Giant);
	}
	~giant()
	{
		if (mine)
			mtx_unlock(&Giant);
	}
};

void close_all()
{
	for (int i = 0; i < npeers; i++)
		kta::peer_close(&peers[i].s);
	npeers = 0;
	if (opened)
		ktm::teardown();
	opened = false;
}

void take_and_ack()
{
	for (int i = 0; i < npeers; i++) {
		ktm::proxy(&peers[i]);
		if (peers[i].rrm_seq != 0 && peers[i].s.peer.pfe_cm_marker != nullptr &&
		    peers[i].s.peer.pfe_cm_marker->seq != peers[i].rrm_seq)
			ktm::ack(&peers[i]);
	}
}

} // namespace

extern "C" {

// A fresh chain in marker mode with n acknowledging engines.
void kbench_ack_setup(int n)
{
	giant g;
	close_all();
	ktm::setup();
	opened = true;
	npeers = n < MAX_PEERS ? n : MAX_PEERS;
	for (int i = 0; i < npeers; i++)
		ktm::open(&peers[i], 10, (uint32_t)i);
}

// n records added and deleted, the engines taking and acknowledging every
// `batch` records; returns the records freed by the end, after a last
// forced RRM has been acknowledged.
uint64_t kbench_ack_round(int n, int batch)
{
	giant g;
	int before = kta::freed;
	for (int i = 0; i < n; i++) {
		kta::del(kta::add(i));
		if (npeers != 0 && (i + 1) % batch == 0)
			take_and_ack();
	}
	if (npeers != 0) {
		rts_marker_register_callback(0, 0, 0, 1, nullptr, 0, 1);
		take_and_ack();
	}
	return (uint64_t)(kta::freed - before);
}

void kbench_ack_done(void)
{
	giant g;
	close_all();
}
}
