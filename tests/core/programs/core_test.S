@ Test program of the core tests: a vector table whose device lines all share one logging
@ handler, a SysTick handler counting ticks, fault handlers that park, and small functions
@ the tests call through the harness.
        .syntax unified
        .cpu cortex-m7
        .fpu fpv5-sp-d16
        .thumb

        .section .vectors, "a"
        .global vectors
vectors:
        .word _estack
        .word Reset_Handler
        .word NMI_Handler
        .word HardFault_Handler
        .word MemManage_Handler
        .word BusFault_Handler
        .word UsageFault_Handler
        .word 0, 0, 0, 0
        .word SVC_Handler
        .word DebugMon_Handler
        .word 0
        .word PendSV_Handler
        .word SysTick_Handler
        .rept 98
        .word Irq_Handler
        .endr

        .bss
        .align 3
        .global log, log_pos, actions, ticks, irq_count, lr_seen, svc_count, ack
log:        .space 4 * 64      @ IPSR on entry, IPSR | 0x100 on exit
log_pos:    .space 4
actions:    .space 4 * 114     @ per exception: a word stored to NVIC ISPR0 on entry
ticks:      .space 4
irq_count:  .space 4
lr_seen:    .space 4           @ EXC_RETURN of the last device interrupt
svc_count:  .space 4
ack:        .space 4
        .global wakes
wakes:      .space 4           @ wake-ups from WFE counted by wfe_loop

        .text
        .thumb_func
        .global Reset_Handler
Reset_Handler:
        .global idle
idle:   b idle

        .thumb_func
NMI_Handler:            b NMI_Handler
        .thumb_func
        .global HardFault_Handler
HardFault_Handler:
        .global hardfault_park
hardfault_park:         b hardfault_park
        .thumb_func
MemManage_Handler:      b MemManage_Handler
        .thumb_func
        .global BusFault_Handler
BusFault_Handler:       b BusFault_Handler
        .thumb_func
        .global UsageFault_Handler
UsageFault_Handler:     b UsageFault_Handler
        .thumb_func
PendSV_Handler:         b PendSV_Handler

        .thumb_func
        .global SVC_Handler
SVC_Handler:
        ldr r1, =svc_count
        ldr r0, [r1]
        adds r0, #1
        str r0, [r1]
        bx lr

        .thumb_func
        .global SysTick_Handler
SysTick_Handler:
        ldr r1, =ticks
        ldr r0, [r1]
        adds r0, #1
        str r0, [r1]
        bx lr

@ DebugMonitor: logs its entry and exit and returns past the BKPT that raised it (the stacked
@ return address is the BKPT itself).
        .thumb_func
        .global DebugMon_Handler
DebugMon_Handler:
        push {r4, lr}
        mrs r0, ipsr
        bl log_r0
        ldr r0, [sp, #8 + 24]   @ the frame's return address, above the 8 bytes pushed here
        adds r0, #2
        str r0, [sp, #8 + 24]
        mrs r0, ipsr
        orr r0, r0, #0x100
        bl log_r0
        pop {r4, pc}

@ Logs its exception number, stores actions[n] into ISPR0 (pending other lines), logs again
@ on the way out. Counts its entries and remembers its EXC_RETURN. If `ack` holds an
@ address, the third entry stores 1 there (a test model drops its interrupt line on it).
        .thumb_func
        .global Irq_Handler
Irq_Handler:
        push {r4, lr}
        ldr r1, =lr_seen
        str lr, [r1]
        mrs r0, ipsr
        bl log_r0
        ldr r1, =irq_count
        ldr r2, [r1]
        adds r2, #1
        str r2, [r1]
        cmp r2, #3
        bne 1f
        ldr r1, =ack
        ldr r1, [r1]
        cbz r1, 1f
        movs r3, #1
        str r3, [r1]
1:      mrs r0, ipsr
        ldr r1, =actions
        ldr r3, [r1, r0, lsl #2]
        cbz r3, 2f
        ldr r2, =0xE000E200
        str r3, [r2]
        dsb
        isb
        nop
        nop
2:      mrs r0, ipsr
        orr r0, r0, #0x100
        bl log_r0
        pop {r4, pc}

@ appends r0 to the log (clobbers r1-r3; lr preserved by the caller's use of bl)
        .thumb_func
log_r0:
        ldr r1, =log_pos
        ldr r2, [r1]
        ldr r3, =log
        str r0, [r3, r2, lsl #2]
        adds r2, #1
        str r2, [r1]
        bx lr

@ --- functions for Machine::call ---
        .thumb_func
        .global poke
poke:   str r1, [r0]
        bx lr

        .thumb_func
        .global peek
peek:   ldr r0, [r0]
        bx lr

        .thumb_func
        .global peek8
peek8:  ldrb r0, [r0]
        bx lr

        .thumb_func
        .global peek16
peek16: ldrh r0, [r0]
        bx lr

        .thumb_func
        .global add3
add3:   adds r0, r0, r1
        adds r0, r0, r2
        movs r1, #0x55       @ clobbers a register the call restores
        bx lr

@ Loads from an address that holds nothing.
        .thumb_func
        .global load_nothing
load_nothing:
        movs r2, #5
        .global fault_insn
fault_insn:
        ldr r0, [r0]
        movs r2, #7
        bx lr

@ Eight memory accesses in one straight run of code, each through a base register of its own
@ (r1..r7, r10): loads, stores, a peripheral's register, an exclusive pair, a double load and a
@ push. The test points one base at an address that holds nothing; that access faults, after
@ every one before it completed.
        .thumb_func
        .global fault_chain
fault_chain:
        mov r11, sp
        .global chain_0, chain_1, chain_2, chain_3, chain_4, chain_5, chain_6, chain_7, chain_end
chain_0: ldr r0, [r1]
chain_1: str r0, [r2], #4
chain_2: ldr r8, [r3, #4]
chain_3: ldrex r9, [r4]
chain_4: strex r12, r9, [r4]
chain_5: str r0, [r5, #8]!
chain_6: ldrd r8, r9, [r6]
chain_7: ldr r0, [r7, #0]
chain_end:
        movs r0, #1
        bx lr

@ Sets s0..s15 from r0 + i, makes the FP state live, then spins: an interrupt taken here must
@ stack the extended frame.
        .thumb_func
        .global fp_spin
fp_spin:
        vmov s0, r0
        .irp i, 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        adds r0, #1
        vmov s\i, r0
        .endr
        vadd.f32 s16, s0, s0
        .global fp_spin_loop
fp_spin_loop:
        b fp_spin_loop

@ An interrupt handler that uses the FPU: s0-s15 take 7 (the interrupted FP state must be saved
@ before its first floating-point instruction), then it returns.
        .thumb_func
        .global Fp_Irq_Handler
Fp_Irq_Handler:
        movs r0, #7
        .irp i, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
        vmov s\i, r0
        .endr
        bx lr

@ Executes BKPT, then returns (when a DebugMonitor handler steps over it).
        .thumb_func
        .global do_bkpt
do_bkpt: bkpt #1
        bx lr

@ Doubles r0 as a float: floating-point instructions in a function that returns.
        .thumb_func
        .global fp_double
fp_double:
        vmov s0, r0
        vadd.f32 s0, s0, s0
        vmov r0, s0
        bx lr

@ Executes SVC, then returns.
        .thumb_func
        .global do_svc
do_svc: svc #0
        bx lr

@ Waits for an interrupt with WFI, then returns the tick count.
        .thumb_func
        .global sleep_once
sleep_once:
        wfi
        ldr r0, =ticks
        ldr r0, [r0]
        bx lr

@ The hints. YIELD in both encodings does nothing: returns r0 + 2.
        .thumb_func
        .global yield_twice
yield_twice:
        yield
        adds r0, #1
        yield.w
        adds r0, #1
        bx lr

@ SEV then WFE in one block, and SEV.W then WFE.W in two: each WFE finds the event registered
@ and goes on. Returns the tick count.
        .thumb_func
        .global sev_then_wfe
sev_then_wfe:
        sev
        wfe
        sev.w
        b 1f
1:      wfe.w
        ldr r0, =ticks
        ldr r0, [r0]
        bx lr

@ WFE (r0 0) or WFE.W (r0 not 0) once, then returns the tick count.
        .thumb_func
        .global wfe_once
wfe_once:
        cbnz r0, 1f
        wfe
        b 2f
1:      wfe.w
2:      ldr r0, =ticks
        ldr r0, [r0]
        bx lr

@ WFE under IT, executed only when r0 is 0. Returns the tick count.
        .thumb_func
        .global wfe_if_zero
wfe_if_zero:
        cmp r0, #0
        it eq
        wfeeq
        ldr r0, =ticks
        ldr r0, [r0]
        bx lr

@ Counts the core's wake-ups from WFE in `wakes`, forever.
        .thumb_func
        .global wfe_loop
wfe_loop:
        ldr r1, =wakes
1:      wfe
        ldr r0, [r1]
        adds r0, #1
        str r0, [r1]
        b 1b

@ HAL_Delay-like wait: spins until `ticks` has grown by r0, calling a leaf that reads it.
        .thumb_func
        .global get_tick
get_tick:
        ldr r0, =ticks
        ldr r0, [r0]
        bx lr

        .thumb_func
        .global delay
delay:  push {r4, r5, lr}
        mov r5, r0
        bl get_tick
        mov r4, r0
1:      bl get_tick
        subs r0, r0, r4
        cmp r0, r5
        bcc 1b
        pop {r4, r5, pc}

@ Spins until the word at r0 has any of the bits in r1 set (a status flag), then returns it.
        .thumb_func
        .global wait_flag
wait_flag:
1:      ldr r2, [r0]
        tst r2, r1
        beq 1b
        mov r0, r2
        bx lr

@ A firmware-like main loop: forever { delay(r0 ticks); wait for the flag (r1 address, r2
@ mask); store the flag word and the tick count to the log }.
        .thumb_func
        .global main_loop
main_loop:
        mov r6, r0
        mov r7, r1
        mov r8, r2
1:      mov r0, r6
        bl delay
        mov r0, r7
        mov r1, r8
        bl wait_flag
        bl log_r0
        bl get_tick
        bl log_r0
        b 1b


@ Watchpoint targets: a loop storing a counter to the word at r0, and a spin reading it.
        .bss
        .align 2
        .global watched, watched_next
watched:      .space 4
watched_next: .space 4

        .text
        .thumb_func
        .global store_loop
store_loop:
        movs r1, #0
        movs r2, #0
1:      adds r1, #1
        str r1, [r0]
        .global after_store
after_store:
        adds r2, #1
        b 1b

@ Spins while the word at r0 is zero: a loop the run loop may skip.
        .thumb_func
        .global read_spin
read_spin:
1:      ldr r1, [r0]
        .global after_load
after_load:
        cmp r1, #0
        beq 1b
        bx lr

@ A push of three registers, then a store inside an IT block to the word at r0.
        .thumb_func
        .global push_and_it
push_and_it:
        movs r1, #1
        movs r2, #2
        movs r3, #3
        push {r1, r2, r3}
        .global after_push
after_push:
        add sp, #12
        cmp r1, #1
        ite eq
        streq r2, [r0]
        strne r3, [r0]
        .global after_it
after_it:
        movs r3, #0
        bx lr

@ Breakpoint targets. A call through a 32-bit BL, which ends its block; the breakpoint tests
@ set one on its second halfword. Returns r0 + 3.
        .thumb_func
        .global call_leaf
call_leaf:
        push {r4, lr}
        .global bl_insn
bl_insn:
        bl leaf_add
        .global after_bl
after_bl:
        adds r0, #1
        pop {r4, pc}

        .thumb_func
leaf_add:
        adds r0, #2
        bx lr

@ An IT block of four (eq, eq, ne, eq) after cmp r0, #0: with r0 = 0 the three eq ones pass, with
@ any other r0 the ne one alone. Returns r1 | r2 << 8 | r3 << 16 (0x000111 or 0x010000).
        .thumb_func
        .global it_mix
it_mix:
        movs r1, #0
        movs r2, #0
        movs r3, #0
        cmp r0, #0
        .global it_insn, it_first, it_second, it_third, it_fourth, after_it_mix
it_insn:
        ittet eq
it_first:
        addeq r1, #1
it_second:
        addeq r2, #1
it_third:
        addne r3, #1
it_fourth:
        addeq r1, #0x10
after_it_mix:
        lsls r2, r2, #8
        lsls r3, r3, #16
        orrs r1, r2
        orrs r1, r3
        mov r0, r1
        bx lr

@ Code in RAM, put there and changed by the core's own stores. A page of RAM of its own (the
@ engine's pages are 1 KB), so that no other test's data shares it.
        .bss
        .balign 1024
        .global ram_code
ram_code:     .space 1024
        .balign 1024
        .global store_buffer
store_buffer: .space 1024

        .text
@ store_words(r0 = address, r1 = count): count word stores to [r0], [r0 + 4], ... (wrapping
@ within 256 words).
        .thumb_func
        .global store_words
store_words:
        movs r2, #0
1:      and r3, r2, #0xFF
        str r2, [r0, r3, lsl #2]
        adds r2, #1
        cmp r2, r1
        bne 1b
        bx lr

@ mask_loop(r0 = count > 0): a critical section run count times: PRIMASK set and cleared around
@ an increment of r1, no memory access.
        .thumb_func
        .global mask_loop
mask_loop:
1:      cpsid i
        adds r1, #1
        cpsie i
        subs r0, #1
        bne 1b
        bx lr

@ count_down(r0 = count > 0): a loop of two instructions, no memory access, run count times.
        .thumb_func
        .global count_down
count_down:
1:      subs r0, #1
        bne 1b
        bx lr

@ copy_halfwords(r0 = destination, r1 = source, r2 = count > 0): halfword loads and stores.
        .thumb_func
        .global copy_halfwords
copy_halfwords:
1:      ldrh r3, [r1], #2
        strh r3, [r0], #2
        subs r2, #1
        bne 1b
        bx lr

@ A function to copy into RAM: returns 1. Changed there to `movs r0, #2` (0x2002) by a store.
        .balign 4
        .global return_one
return_one:
        movs r0, #1
        bx lr

@ Self-modifying code in RAM, as a flash driver or a boot loader has it. smc_run(r0 = a RAM
@ page, r1 = runs > 0) copies smc_body there and calls the copy r1 times; returns r2, the sum
@ the copy accumulates. Each call adds the immediate of the copy's own first instruction
@ (movs r3, #imm) and then rewrites that immediate to imm + 1 (mod 256): the n-th call (from 0)
@ adds n mod 256. The page is DTCM, which the Cortex-M7 does not cache: the DSB and ISB after
@ the store are all the architecture asks before the rewritten instruction runs.
        .bss
        .balign 1024
        .global smc_page
smc_page:     .space 1024

        .text
        .thumb_func
        .global smc_run
smc_run:
        push {r4, r5, lr}
        mov r4, r0
        mov r5, r1
        ldr r1, =smc_body
        movs r2, #(smc_body_end - smc_body) / 2
        bl copy_halfwords
        dsb
        isb
        movs r2, #0
1:      mov r0, r4
        adds r1, r4, #1
        blx r1
        subs r5, #1
        bne 1b
        mov r0, r2
        pop {r4, r5, pc}

        .balign 4
smc_body:
        movs r3, #0          @ the immediate the copy rewrites
        adds r2, r2, r3
        ldrb r3, [r0]
        adds r3, #1
        strb r3, [r0]
        dsb
        isb
        bx lr
smc_body_end:
        .ltorg
