# The cluster node label lookup: its sources join the instance discovery
# library, and its tests are declared here.
find_package(OpenSSL REQUIRED)

# The node list reader's JSON parser. By default the few compiled parts of
# Boost.JSON it needs are built into the reader itself, so the daemon maps no
# extra shared library for its whole life (docs/performance.md compares the
# two); ON links libboost_json.so instead.
option(HBGEN_BOOST_JSON_SHARED "Link Boost.JSON as its shared library" OFF)
if(HBGEN_BOOST_JSON_SHARED)
  find_package(Boost 1.81 REQUIRED COMPONENTS json)
  target_link_libraries(hb_instancemetadata PRIVATE Boost::json)
  target_compile_definitions(hb_instancemetadata PRIVATE HBGEN_BOOST_JSON_SHARED)
else()
  find_package(Boost 1.81 REQUIRED)
  target_link_libraries(hb_instancemetadata PRIVATE Boost::headers)
endif()

target_sources(hb_instancemetadata PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/node_label.cc
  ${CMAKE_CURRENT_LIST_DIR}/node_list_reader.cc)
target_link_libraries(hb_instancemetadata PUBLIC
  hb_common PkgConfig::CURL OpenSSL::Crypto nlohmann_json::nlohmann_json)

hbgen_add_test(node_label_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/node_list_reader_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/node_label_test.cc
  LIBS hb_instancemetadata hb_test_support)
if(TARGET node_label_test)
  target_compile_definitions(node_label_test PRIVATE
    HBGEN_FAKE_KUBE_API="${CMAKE_SOURCE_DIR}/tests/e2e/fake_kube_api.py")
endif()
