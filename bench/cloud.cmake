# The cloud service's load client (see bench/cloud_bench.sh); include this
# from bench/CMakeLists.txt. It talks to a running relayharbor-cloud.
if(NOT WIN32)
  add_executable(cloud_bench ${CMAKE_CURRENT_LIST_DIR}/cloud_bench.cpp)
  target_link_libraries(cloud_bench PRIVATE rh_http)
endif()
