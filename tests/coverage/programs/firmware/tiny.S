@ A tiny image of known lines for the coverage mapping's tests: the tests find each marked
@ line by its marker, never by its number.
        .syntax unified
        .cpu cortex-m7
        .thumb
        .text

        .thumb_func
        .global pick
        .type pick, %function
pick:
        cmp r0, #0              @ m:cmp
        beq 1f                  @ m:beq
        movs r0, #1             @ m:one
        bx lr                   @ m:ret1
1:      movs r0, #2             @ m:two
        bx lr                   @ m:ret2
        .size pick, . - pick

        .thumb_func
        .global never
        .type never, %function
never:
        cbz r1, 2f              @ m:cbz
        ite eq                  @ m:ite
        moveq r0, #3            @ m:moveq
        movne r0, #4            @ m:movne
2:      ldr r0, =0xD000D000     @ m:literal (the pool word would decode as two beq)
        bx lr                   @ m:ret3
        .ltorg
        .size never, . - never

@ Referenced by nothing: the linker drops its section (--gc-sections); its rows stay in the
@ line table, at address 0.
        .section .text.dropped, "ax", %progbits
        .thumb_func
        .global dropped
        .type dropped, %function
dropped:
        movs r0, #9             @ m:dropped
        bx lr
        .size dropped, . - dropped
