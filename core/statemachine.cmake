# Trigger state machine.
add_library(tessun_statemachine STATIC
    ${CMAKE_CURRENT_LIST_DIR}/StateMachine.cpp
)
target_link_libraries(tessun_statemachine PUBLIC tessun_common)
