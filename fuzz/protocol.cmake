# Fuzz targets of the agent protocol codecs, included from this folder's
# CMakeLists.txt with the fuzzer flags already checked.
set(VORLEX_FUZZ_PROTOCOL_SOURCES
    ${VORLEX_FUZZ_ROOT}/core/protocol/agentv1codec_client.cpp
    ${VORLEX_FUZZ_ROOT}/core/protocol/agentv1codec_exec.cpp
    ${VORLEX_FUZZ_ROOT}/core/protocol/agentv1codec_server.cpp
    ${VORLEX_FUZZ_ROOT}/core/protocol/connectframing.cpp
    ${VORLEX_FUZZ_ROOT}/core/protocol/protowire.cpp)

foreach(target fuzz_protowire fuzz_connectframing fuzz_agentv1server)
    add_executable(${target} ${target}.cpp ${VORLEX_FUZZ_PROTOCOL_SOURCES})
    target_include_directories(${target} PRIVATE ${VORLEX_FUZZ_ROOT})
    target_link_libraries(${target} PRIVATE Qt6::Core)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endforeach()
