@ Test program of the coverage recorder: small functions whose instructions, branches and IT
@ blocks the tests count, a SysTick handler counting ticks, a HardFault handler that parks.
        .syntax unified
        .cpu cortex-m7
        .thumb

        .section .vectors, "a"
vectors:
        .word _estack
        .word Reset_Handler
        .word Park_Handler      @ NMI
        .word HardFault_Handler
        .rept 11
        .word Park_Handler
        .endr
        .word SysTick_Handler
        .rept 98
        .word Park_Handler
        .endr

        .bss
        .align 2
        .global ticks
ticks:  .space 4

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        .global idle
idle:   b idle

        .thumb_func
Park_Handler:
        b Park_Handler

        .thumb_func
        .global HardFault_Handler
HardFault_Handler:
        b HardFault_Handler

        .thumb_func
        .global SysTick_Handler
SysTick_Handler:
        ldr r0, =ticks
        ldr r1, [r0]
        adds r1, #1
        str r1, [r0]
        bx lr
        .ltorg

@ Four instructions in one block.
        .thumb_func
        .global straight
straight:
        movs r1, #1
        adds r1, #2
        adds r1, #3
        bx lr

@ 1 when r0 is 0, else 0: a 16-bit B<cond>.
        .thumb_func
        .global is_zero
is_zero:
        cmp r0, #0
        .global is_zero_branch
is_zero_branch:
        beq 1f
        movs r0, #0
        bx lr
1:      movs r0, #1
        bx lr

@ The same with CBZ.
        .thumb_func
        .global cbz_zero
cbz_zero:
        .global cbz_zero_branch
cbz_zero_branch:
        cbz r0, 1f
        movs r0, #0
        bx lr
1:      movs r0, #1
        bx lr

@ The same with a 32-bit B<cond> over a gap the 16-bit form cannot span.
        .thumb_func
        .global far_zero
far_zero:
        cmp r0, #0
        .global far_zero_branch
far_zero_branch:
        beq.w 1f
        movs r0, #0
        bx lr
        .rept 200
        nop
        .endr
        .global far_zero_target
far_zero_target:
1:      movs r0, #1
        bx lr

@ 5 when r0 is 0, else 6: an IT block.
        .thumb_func
        .global it_select
it_select:
        cmp r0, #0
        ite eq
        moveq r0, #5
        movne r0, #6
        bx lr

@ r0 + 32, in one block of 33 instructions.
        .thumb_func
        .global long_block
long_block:
        .rept 32
        adds r0, #1
        .endr
        bx lr

@ Calls long_block r0 times.
        .thumb_func
        .global repeat_long
repeat_long:
        push {r4, lr}
        mov r4, r0
1:      movs r0, #0
        bl long_block
        subs r4, #1
        bne 1b
        pop {r4, pc}

@ Spins until the word at r0 has a bit of r1 set.
        .thumb_func
        .global wait_flag
wait_flag:
1:      ldr r2, [r0]
        tst r2, r1
        .global wait_flag_branch
wait_flag_branch:
        beq 1b
        bx lr

@ Two instructions, a load from r0, one more: the load from nothing faults.
        .thumb_func
        .global fault_mid
fault_mid:
        movs r1, #1
        movs r2, #2
        .global fault_mid_load
fault_mid_load:
        ldr r3, [r0]
        movs r1, #3
        bx lr

@ Three moves and a return, with room after it: a test writes other code over it.
        .thumb_func
        .global patch_me
patch_me:
        movs r1, #1
        movs r1, #2
        movs r1, #3
        bx lr
        nop
        nop
