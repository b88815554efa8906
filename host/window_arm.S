// The memory window's addresses on ARM: a section of the image at the
// window's fixed address (linked there by --section-start), so that the
// loader, or a user-mode emulator, places nothing there before the
// machine maps the window. As large as the largest board's memory.
	.section .board_window,"aw",%nobits
	.balign 4096
	.globl host_window_reserve
	.type host_window_reserve, %object
host_window_reserve:
	.space 0x40000000
	.size host_window_reserve, .-host_window_reserve

	.section .note.GNU-stack,"",%progbits
