# The virtual printer's capture benchmark (see bench/proxy_capture.sh).
if(NOT WIN32)
  add_executable(proxy_capture ${CMAKE_CURRENT_LIST_DIR}/proxy_capture.cpp)
  target_link_libraries(proxy_capture PRIVATE rh_cloud)
endif()
