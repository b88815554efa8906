// The boot report of the processor: its name, revision and class from the
// identification register, the control register's cache and write-buffer
// bits, and hw.model.
#include "machine/cpufunc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/errno.h"
#include "sys/kernel.h"

// The board's core: the system-on-chip's Feroceon, revision 1.
static constexpr uint32_t BOARD_CPU_ID = 0x56251311;

// These masks are tested against ctrl in identify_arm_cpu; several can be set at once, so each is
// checked on its own.
static constexpr uint32_t CPU_CONTROL_DC_ENABLE = 0x0004;
static constexpr uint32_t CPU_CONTROL_WBUF_ENABLE = 0x0008;
static constexpr uint32_t CPU_CONTROL_LABT_ENABLE = 0x0040;
static constexpr uint32_t CPU_CONTROL_BPRD_ENABLE = 0x0800;
static constexpr uint32_t CPU_CONTROL_IC_ENABLE = 0x1000;

// The order carries meaning: a value indexes cpu_classes, and identify_arm_cpu compares ranges of
// values to choose which cache bits to print. A new class needs its name at the same position
// there and a place on the right side of those bounds.
enum cpu_class {
	CPU_CLASS_NONE, CPU_CLASS_ARM2, CPU_CLASS_ARM2AS, CPU_CLASS_ARM3, CPU_CLASS_ARM6, CPU_CLASS_ARM7,
	CPU_CLASS_ARM7TDMI, CPU_CLASS_ARM8, CPU_CLASS_ARM9TDMI, CPU_CLASS_ARM9ES, CPU_CLASS_ARM9EJS,
	CPU_CLASS_ARM10E, CPU_CLASS_ARM10EJ, CPU_CLASS_SA1, CPU_CLASS_XSCALE, CPU_CLASS_ARM11J, CPU_CLASS_MARVELL,
};

static const char *const cpu_classes[] = {"unknown", "ARM2", "ARM2as", "ARM3", "ARM6", "ARM7", "ARM7TDMI",
	"ARM8", "ARM9TDMI", "ARM9E-S", "ARM9EJ-S", "ARM10E", "ARM10EJ", "SA-1", "XScale", "ARM11J", "Marvell"};

// Sixteen entries cover each value of the identification's low four bits, so the lookup needs no
// bounds check.
static const char *const generic_steppings[16] = {"rev 0", "rev 1", "rev 2", "rev 3", "rev 4", "rev 5", "rev 6",
	"rev 7", "rev 8", "rev 9", "rev 10", "rev 11", "rev 12", "rev 13", "rev 14", "rev 15"};

// The cores this kernel runs on, with their rows' places in the full
// catalogue (the report numbers the core by it).
struct cpuid_row {
	// Stored with the low four bits clear, because the search masks the revision away; zero ends
	// the table.
	uint32_t id;
	enum cpu_class cls;
	const char *name;
	const char *const *steppings;
	int index;
};
static const struct cpuid_row cpuids[] = {
	{0x41069260, CPU_CLASS_ARM9EJS, "ARM926EJ-S", generic_steppings, 19},
	{0x4106a260, CPU_CLASS_ARM10EJ, "ARM1026EJ-S", generic_steppings, 27},
	{0x56251310, CPU_CLASS_MARVELL, "Feroceon 88FR131", generic_steppings, 53},
	{0x56155710, CPU_CLASS_MARVELL, "Feroceon 88FR571-VD", generic_steppings, 54},
	{0x41159260, CPU_CLASS_MARVELL, "Early Feroceon 88FR571", generic_steppings, 55},
	{0, CPU_CLASS_NONE, nullptr, nullptr, 0},
};

// Stays empty until identify_arm_cpu finds a row, and so also when the probe fails or the core is
// unknown.
static char model[64];
SYSCTL_STRING(_hw, OID_AUTO, model, CTLFLAG_RD, model, 0, "Machine model");

uint32_t cpufunc_id(void) { return BOARD_CPU_ID; }
uint32_t cpufunc_control_value(void) { return ctrl; }

int cpu_est_clockrate(int, uint64_t *) { return ENXIO; }

// Write policies by the cache type register's type field.
static const char *const wtnames[] = {"write-through", "write-back", "write-back", "**unknown 3**",
	"**unknown 4**", "write-back-locking", "write-back-locking-A", "write-back-locking-B", "**unknown 8**",
	"**unknown 9**", "**unknown 10**", "**unknown 11**", "**unknown 12**", "**unknown 13**",
	"write-back-locking-C", "**unknown 15**"};

void identify_arm_cpu(void)
{
	uint32_t id = cpufuncs.cf_id();
	if (id == 0) {
		printf("Processor failed probe - no CPU ID\n");
		return;
	}
	const struct cpuid_row *row = cpuids;
	// For 0x56251311 the mask leaves 0x56251310, which stops at the 88FR131 row; the low digit 1
	// then picks "rev 1". Without a match the walk stops on the zero row, whose class is
	// CPU_CLASS_NONE, so cls is valid either way.
	while (row->id != 0 && row->id != (id & ~0xfu))
		row++;
	enum cpu_class cls = row->cls;
	if (row->id != 0) {
		printf("CPU: %s %s (%s core)\n", row->name, row->steppings[id & 0xf], cpu_classes[cls]);
		strlcpy(model, row->name, sizeof(model));
		printf("cpu%d: %s revision ", row->index, row->name);
		printf(" ");
	} else {
		printf("unknown CPU (ID = 0x%x)\n", id);
	}
	// Classes up to ARM8 report a single combined cache bit, later ones separate data and
	// instruction bits. CPU_CLASS_MARVELL lies past ARM11J and CPU_CLASS_NONE before ARM6, so
	// those two print neither and go straight to the write buffer.
	if (cls >= CPU_CLASS_ARM6 && cls <= CPU_CLASS_ARM8)
		printf(" IDC %sabled", (ctrl & CPU_CONTROL_DC_ENABLE) ? "en" : "dis");
	else if (cls >= CPU_CLASS_ARM9TDMI && cls <= CPU_CLASS_ARM11J) {
		printf(" DC %sabled", (ctrl & CPU_CONTROL_DC_ENABLE) ? "en" : "dis");
		printf(" IC %sabled", (ctrl & CPU_CONTROL_IC_ENABLE) ? "en" : "dis");
	}
	printf(" WB %sabled", (ctrl & CPU_CONTROL_WBUF_ENABLE) ? "en" : "dis");
	printf((ctrl & CPU_CONTROL_LABT_ENABLE) ? " LABT" : " EABT");
	if (ctrl & CPU_CONTROL_BPRD_ENABLE)
		printf(" branch prediction enabled");
	printf("\n");
	// The simulated core has no cache type register, so no geometry.
	if (arm_picache_line_size == 0 && arm_pdcache_line_size == 0)
		return;
	// The mask keeps the index within the sixteen names.
	const char *policy = wtnames[arm_pcache_type & 0xf];
	// A unified cache is described by the data-cache variables alone; the instruction-cache ones
	// are not read.
	if (arm_pcache_unified) {
		printf("  %dKB/%dB %d-way %s unified cache\n", arm_pdcache_size / 1024, arm_pdcache_line_size,
		    arm_pdcache_ways, policy);
	} else {
		printf("  %dKB/%dB %d-way Instruction cache\n", arm_picache_size / 1024, arm_picache_line_size,
		    arm_picache_ways);
		printf("  %dKB/%dB %d-way %s Data cache\n", arm_pdcache_size / 1024, arm_pdcache_line_size,
		    arm_pdcache_ways, policy);
	}
}
