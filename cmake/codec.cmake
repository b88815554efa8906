# Generated TLV and IDR codecs.
#
# tools/idlgen reads every schema file of schema/ and writes one header and
# one source per file into ${CMAKE_BINARY_DIR}/gen/schema. The sources are
# built once, with the kernel's flags (kw_codecs): they use only the codec
# runtime's headers and explicit builtins, so the same objects go into the
# kernel and, with the codec runtime of lib/libidl built for the host, into
# the host library host_codecs that host tools and host tests link.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(CODEC_GEN_DIR ${CMAKE_BINARY_DIR}/gen/schema)
set(CODEC_TEST_GEN_DIR ${CMAKE_BINARY_DIR}/gen/schema_test)
file(GLOB CODEC_SCHEMAS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/schema/*.idl)
file(GLOB CODEC_TEST_SCHEMAS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/schema/*.idl)
file(GLOB CODEC_GENERATOR CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/idlgen/idl*.py)
file(GLOB CODEC_RUNTIME CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/lib/libidl/*.cc)

set(CODEC_GEN_SRCS)
set(CODEC_GEN_HDRS)
foreach(schema ${CODEC_SCHEMAS})
  get_filename_component(stem ${schema} NAME_WE)
  list(APPEND CODEC_GEN_SRCS ${CODEC_GEN_DIR}/${stem}.cc)
  list(APPEND CODEC_GEN_HDRS ${CODEC_GEN_DIR}/${stem}.h)
endforeach()
set(CODEC_TEST_GEN_SRCS)
set(CODEC_TEST_GEN_HDRS)
foreach(schema ${CODEC_TEST_SCHEMAS})
  get_filename_component(stem ${schema} NAME_WE)
  list(APPEND CODEC_TEST_GEN_SRCS ${CODEC_TEST_GEN_DIR}/${stem}.cc)
  list(APPEND CODEC_TEST_GEN_HDRS ${CODEC_TEST_GEN_DIR}/${stem}.h)
endforeach()

# The generator rewrites only files whose text changed; the stamp carries
# the rule, so an unchanged schema file rebuilds nothing.
add_custom_command(
  OUTPUT ${CODEC_GEN_DIR}/.stamp
  BYPRODUCTS ${CODEC_GEN_SRCS} ${CODEC_GEN_HDRS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/idlgen/idlgen.py
          --out ${CODEC_GEN_DIR} --stamp ${CODEC_GEN_DIR}/.stamp ${CODEC_SCHEMAS}
  DEPENDS ${CODEC_SCHEMAS} ${CODEC_GENERATOR}
  COMMENT "Generating codecs from the schema files"
  VERBATIM)
set(CODEC_STAMPS ${CODEC_GEN_DIR}/.stamp)
if(CODEC_TEST_SCHEMAS)
  # The registry lists every schema, so the host tests round-trip each one.
  list(APPEND CODEC_TEST_GEN_SRCS ${CODEC_TEST_GEN_DIR}/idl_registry.cc)
  add_custom_command(
    OUTPUT ${CODEC_TEST_GEN_DIR}/.stamp
    BYPRODUCTS ${CODEC_TEST_GEN_SRCS} ${CODEC_TEST_GEN_HDRS}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/idlgen/idlgen.py
            --out ${CODEC_TEST_GEN_DIR} --include-prefix schema_test
            --registry ${CODEC_TEST_GEN_DIR}/idl_registry.cc
            --stamp ${CODEC_TEST_GEN_DIR}/.stamp ${CODEC_TEST_SCHEMAS}
            --ref ${CODEC_SCHEMAS}
    DEPENDS ${CODEC_TEST_SCHEMAS} ${CODEC_SCHEMAS} ${CODEC_GENERATOR}
    COMMENT "Generating the codec test schemas"
    VERBATIM)
  list(APPEND CODEC_STAMPS ${CODEC_TEST_GEN_DIR}/.stamp)
endif()
add_custom_target(codecs_generated DEPENDS ${CODEC_STAMPS})

# Every kernel directory may include the generated headers.
foreach(lib ${KERNEL_OBJECT_LIBS})
  add_dependencies(${lib} codecs_generated)
endforeach()

# The generated codecs are a few large functions a record: the optimiser's
# share of their build grows with them. Under the sanitizers they build at
# -O0 (the largest file 1.6 processor-s against 11.5 at -O1, the codecs a
# quarter of that tree's build at -O1); so in the armel tree, which checks
# the data model (a quarter of that tree's build at -O1, 4.2 s its largest
# file, a third of that at -O0). The kernel's own tree keeps the build
# type's level.
set(CODEC_OPT)
if(KERNEL_SANITIZE OR KERNEL_ARMEL)
  set(CODEC_OPT -O0)
endif()
if(CODEC_OPT)
  set_source_files_properties(${CODEC_TEST_GEN_SRCS} PROPERTIES COMPILE_OPTIONS "${CODEC_OPT}")
endif()

if(CODEC_GEN_SRCS)
  add_library(kw_codecs OBJECT ${CODEC_GEN_SRCS})
  target_compile_options(kw_codecs PRIVATE ${KERNEL_FLAGS} ${FUZZ_FLAGS} ${KERNEL_INCLUDES} ${CODEC_OPT})
  add_dependencies(kw_codecs codecs_generated)
  list(APPEND KERNEL_OBJECT_LIBS kw_codecs)
endif()

# Host world: the runtime, the schemas (the kernel's objects) and the test
# schemas in one archive (a tool pulls only the members it references), with
# the hand-written device-route codecs.
set(HOST_CODEC_SCHEMA_OBJS)
if(TARGET kw_codecs)
  set(HOST_CODEC_SCHEMA_OBJS $<TARGET_OBJECTS:kw_codecs>)
endif()
add_library(host_codecs STATIC ${CODEC_RUNTIME} ${HOST_CODEC_SCHEMA_OBJS} ${CODEC_TEST_GEN_SRCS}
  ${CMAKE_SOURCE_DIR}/sys/netdevrt/devrt_idl.cc)
target_compile_options(host_codecs PRIVATE ${HOST_FLAGS} ${FUZZ_FLAGS})
target_compile_options(host_codecs PUBLIC -iquote${CMAKE_SOURCE_DIR} -iquote${CMAKE_BINARY_DIR}/gen)
add_dependencies(host_codecs codecs_generated)

# The generator checks itself against layouts the schema tables state.
enable_testing()
add_test(NAME idlgen_selftest
  COMMAND ${Python3_EXECUTABLE} -m unittest discover -s ${CMAKE_SOURCE_DIR}/tools/idlgen -p "test_*.py")
set_tests_properties(idlgen_selftest PROPERTIES COST 20)
