# The cluster node label lookup: its sources join the instance discovery
# library, and its tests and benchmarks are declared here.
find_package(OpenSSL REQUIRED)

target_sources(hb_instancemetadata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/node_label.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_list_scanner.cc)
target_link_libraries(hb_instancemetadata PUBLIC
  hb_common PkgConfig::CURL OpenSSL::Crypto nlohmann_json::nlohmann_json)

hbgen_add_test(node_label_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/node_list_scanner_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/node_label_test.cc
  LIBS hb_instancemetadata)
if(TARGET node_label_test)
  target_compile_definitions(node_label_test PRIVATE
    HBGEN_FAKE_KUBE_API="${CMAKE_SOURCE_DIR}/tests/e2e/fake_kube_api.py")
endif()

if(HBGEN_BUILD_BENCHMARKS)
  add_executable(node_label_bench ${CMAKE_SOURCE_DIR}/bench/node_label_bench.cc)
  target_link_libraries(node_label_bench PRIVATE hb_instancemetadata benchmark::benchmark)
  target_include_directories(node_label_bench PRIVATE ${CMAKE_SOURCE_DIR})
  add_executable(node_label_probe ${CMAKE_SOURCE_DIR}/bench/node_label_probe.cc)
  target_link_libraries(node_label_probe PRIVATE hb_instancemetadata)
  target_include_directories(node_label_probe PRIVATE ${CMAKE_SOURCE_DIR})
endif()
