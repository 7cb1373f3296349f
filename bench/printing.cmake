# Benchmark helpers of the printing path (bench/print_*.sh build them on
# their own as well): a capture sink and the bare raw-TCP client.
add_executable(print_sink ${CMAKE_CURRENT_LIST_DIR}/print_sink.cpp)
target_link_libraries(print_sink PRIVATE rh_base)
add_executable(print_bare_client ${CMAKE_CURRENT_LIST_DIR}/print_bare_client.cpp)
target_link_libraries(print_bare_client PRIVATE rh_base)
