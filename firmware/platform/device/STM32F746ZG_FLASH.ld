/* Memory image of the STM32F746ZG firmware.
 *
 * Flash from 0x08000000: the vector table (114 words), code, constants, then the image of the
 * initialised data. RAM (the 64 KB DTCM) from 0x20000000: the initialised data in a fixed
 * order, the zero-initialised data with huart3 first, then the 1024-byte stack, whose top is
 * __initial_sp. There is no heap. __main copies the initialised data and clears everything from
 * its end up to __initial_sp, in whole words; it runs no constructors. */

ENTRY(Reset_Handler)

/* The clock queries stay in the image although the application asks only for HCLK and PCLK1:
 * a debugger (or a test on the simulated board) calls them to read the clock tree. */
EXTERN(HAL_RCC_GetSysClockFreq HAL_RCC_GetHCLKFreq HAL_RCC_GetPCLK1Freq HAL_RCC_GetPCLK2Freq)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 1024K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

Stack_Size = 0x400;

SECTIONS
{
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } > FLASH
  ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH), "the vector table must start the flash")
  ASSERT(SIZEOF(.isr_vector) == 114 * 4, "the vector table has 114 words")

  .text :
  {
    *(.text .text.*)
  } > FLASH

  .rodata :
  {
    *(.rodata .rodata.*)
  } > FLASH

  /* Constructor and destructor tables: nothing may need them, since __main runs none. */
  .init_array :
  {
    KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.* .fini_array .fini_array.* .dtors .dtors.*))
  } > FLASH
  ASSERT(SIZEOF(.init_array) == 0, "static constructors or destructors found: __main runs none")

  /* Initialised data, in this order; uwTick keeps its word alignment. */
  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data.SystemCoreClock)
    *(.data.pressed)
    *(.data.txBuffer)
    *(.data.txBuffer2)
    *(.data.uwTick)
    *(.data .data.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load = LOADADDR(.data);

  /* Zero-initialised data, directly after the initialised data. */
  .bss :
  {
    *(.bss.huart3)
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
  } > RAM

  /* The one stack, directly above the zero-initialised data. */
  .stack (NOLOAD) : ALIGN(8)
  {
    STACK = .;
    . = . + Stack_Size;
    __initial_sp = .;
  } > RAM
}
