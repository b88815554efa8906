// Installed memory of the board, as the loader's firmware reports it.
#include "machine/machdep.h"
#include "platform/ztseries/sys/platform.h"
#include "sys/kernel.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Sets the installed memory at boot, in 512-byte units, and exports it as a read-only sysctl.
uint64_t hw_512binstalledmem;
int platform_sysctl_hw_512bmem;

static void talvo_mach_setup(void *)
{
	quad_t kb;
	// The firmware's kilobyte figure counts only if it covers physmem; 4194304 kB gives 8388608
	// units.
	if (getenv_quad("smbios.memory.enabled", &kb) && (uint64_t)kb * 1024 >= (uint64_t)physmem * PAGE_SIZE) {
		hw_512binstalledmem = (uint64_t)kb * 1024 / 512;
		return;
	}
	// Otherwise a nonzero platform value wins over Maxmem, where 8 units make a 4096-byte page.
	hw_512binstalledmem = platform_sysctl_hw_512bmem != 0 ? (uint64_t)platform_sysctl_hw_512bmem
							     : (uint64_t)Maxmem * 8;
}
SYSINIT(talvo_mach_setup, SI_SUB_CPU, SI_ORDER_ANY, talvo_mach_setup, nullptr);
SYSCTL_QUAD(_hw, OID_AUTO, 512binstalledmem, CTLFLAG_RD, &hw_512binstalledmem, 0, "Installed RAM of System");
