/* Memory layout of the copy benchmark: code in the flash, the stack in the DTCM, the copies'
   buffers in SRAM1 (their addresses are the bench's). */
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 64K
}
ENTRY(Reset_Handler)
SECTIONS
{
  .text : { KEEP(*(.vectors)) . = ALIGN(0x400); *(.text*) *(.rodata*) . = ALIGN(4); } > FLASH
  .noinit (NOLOAD) : { *(.noinit*) } > RAM
  _estack = ORIGIN(RAM) + LENGTH(RAM);
}
