# The contexts whose stack use adds up, for the stack report of the firmware build and the
# stack check of the image tests: thread mode (the start-up's SystemInit, then main) and the
# three interrupt handlers with their pre-emption levels.
set(FIRMWARE_STACK_CONTEXTS
  --thread SystemInit --thread main
  --handler SysTick_Handler=0 --handler USART3_IRQHandler=0 --handler EXTI15_10_IRQHandler=3
)
