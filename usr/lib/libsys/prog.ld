/* A static program: text from 0x10000, data on the next page. */
ENTRY(_start)
PHDRS { text PT_LOAD FILEHDR PHDRS; data PT_LOAD; }
SECTIONS
{
	. = 0x10000 + SIZEOF_HEADERS;
	.text : { *(.text .text.*) } :text
	.rodata : { *(.rodata .rodata.*) } :text
	.ARM.exidx : { *(.ARM.exidx*) } :text
	. = ALIGN(0x1000) + (. & 0xfff);
	.data : { *(.data .data.*) } :data
	.bss : { *(.bss .bss.* COMMON) } :data
	/DISCARD/ : { *(.note.* .comment .ARM.attributes) }
}
