# bench_protocol: the hand-built agent protocol codecs beside libprotobuf's
# generated classes for the test schema (protobuf-compiler, libprotobuf-dev).
find_package(Protobuf)
if(NOT Protobuf_FOUND OR NOT Protobuf_PROTOC_EXECUTABLE)
    message(STATUS "bench_protocol skipped: protoc or libprotobuf not found")
    return()
endif()
protobuf_generate_cpp(VORLEX_AGENTWIRE_SRCS VORLEX_AGENTWIRE_HDRS ${PROJECT_SOURCE_DIR}/tests/protocol/agentwire.proto)
add_library(vorlex_bench_agentwire STATIC ${VORLEX_AGENTWIRE_SRCS} ${VORLEX_AGENTWIRE_HDRS})
set_target_properties(vorlex_bench_agentwire PROPERTIES AUTOMOC OFF)
target_include_directories(vorlex_bench_agentwire PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(vorlex_bench_agentwire PUBLIC protobuf::libprotobuf)
vorlex_add_bench(bench_protocol SOURCES bench_protocol.cpp LIBS vorlex_core vorlex_bench_agentwire)
