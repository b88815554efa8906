// The compression offload hooks: what is asked of a registered table, and
// what is answered without one.
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/zlib_hw.h"
#include "tests/ktest.h"

namespace {

struct fake {
	int calls, level, flush;
	uint32_t seen_context;
	int crc;                                    // what the predicate says for level 0
} hw;

int fake_supported(int level) { return level == 0 ? hw.crc : level >= 5; }

int fake_deflate(int level, struct kdeflate_io *io, int flush, uint32_t *context)
{
	hw.calls++;
	hw.level = level;
	hw.flush = flush;
	hw.seen_context = *context;
	*context = 0xdead;                          // a copy: the table keeps its word
	io->adler = 0x1234abcd;
	return flush == KZ_FINISH ? ZLIB_BS_FINISH_DONE : ZLIB_BS_NEED_MORE;
}

uintptr_t fake_attach(uintptr_t a, uintptr_t b) { return a + b; }

} // namespace

KTEST(ZlibHw, HooksAskTheRegisteredTableOrAnswerForIt)
{
	struct kdeflate_io io = {};
	int result = -1;
	// Nothing registered: the software does the work.
	zlib_hardware_register(nullptr);
	KT_EXPECT_EQ(zlib_support_hardware_deflate(&result, 6, &io, KZ_NO_FLUSH), 0);
	KT_EXPECT_EQ(zlib_support_hardware_crc(), 0);
	KT_EXPECT_EQ(zlib_attach_hardware(7, 1), 7u);
	KT_EXPECT_EQ(zlib_detach_hardware(9, 1), 9u);

	struct zlib_hw_handler table = {0x51, fake_deflate, fake_attach, nullptr, fake_supported};
	zlib_hardware_register(&table);
	KT_EXPECT_EQ(zlib_hardware_handler, &table);
	hw = {};
	// A level the hardware does not take stays with the software.
	KT_EXPECT_EQ(zlib_support_hardware_deflate(&result, 1, &io, KZ_NO_FLUSH), 0);
	KT_EXPECT_EQ(hw.calls, 0);
	KT_EXPECT_EQ(zlib_support_hardware_deflate(&result, 6, &io, KZ_FINISH), 1);
	KT_EXPECT_EQ(result, ZLIB_BS_FINISH_DONE);
	KT_EXPECT_EQ(hw.calls, 1);
	KT_EXPECT_EQ(hw.level, 6);
	KT_EXPECT_EQ(hw.flush, KZ_FINISH);
	KT_EXPECT_EQ(hw.seen_context, 0x51u);
	KT_EXPECT_EQ(table.context, 0x51u);
	// The step the writers take: the hardware's state as the library's result.
	KT_EXPECT_EQ(zlib_deflate_step(nullptr, &io, 6, KZ_FINISH), KZ_STREAM_END);
	KT_EXPECT_EQ(zlib_deflate_step(nullptr, &io, 6, KZ_NO_FLUSH), KZ_OK);
	KT_EXPECT_EQ(hw.calls, 3);
	KT_EXPECT_EQ(zlib_support_hardware_crc(), 0);
	hw.crc = 1;
	KT_EXPECT_EQ(zlib_support_hardware_crc(), 1);
	KT_EXPECT_EQ(zlib_attach_hardware(7, 1), 8u);
	KT_EXPECT_EQ(zlib_detach_hardware(9, 1), 9u);     // no detach function
	// A table without its predicate is asked nothing.
	table.supported = nullptr;
	KT_EXPECT_EQ(zlib_support_hardware_deflate(&result, 6, &io, KZ_NO_FLUSH), 0);
	KT_EXPECT_EQ(zlib_support_hardware_crc(), 0);
	zlib_hardware_register(nullptr);
	KT_EXPECT_EQ(zlib_hardware_handler, nullptr);
}

KTEST(ZlibHw, TheModuleTakesLoadAndUnloadOnly)
{
	KT_EXPECT_NE(module_lookupbyname("zlib"), nullptr);
	KT_EXPECT_EQ(zlib_modevent(nullptr, MOD_LOAD, nullptr), 0);
	KT_EXPECT_EQ(zlib_modevent(nullptr, MOD_UNLOAD, nullptr), 0);
	KT_EXPECT_EQ(zlib_modevent(nullptr, MOD_SHUTDOWN, nullptr), EINVAL);
	KT_EXPECT_EQ(zlib_modevent(nullptr, MOD_QUIESCE, nullptr), EINVAL);
}
