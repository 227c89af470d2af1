# cmake -DGENERATOR=... -DBUILD_GENERATOR=... -DWORK=... -P block_key_renewal.cmake
#
# Configures and builds the project block_key_renewal/, which makes only the deployment block:
# without given key material every configuration gives the block fresh key material, which a build
# without a new configuration keeps; given key material is used as it is, at every configuration.

set(project ${CMAKE_CURRENT_LIST_DIR}/block_key_renewal)
set(given 00112233445566778899aabbccddeeff)

function(run_step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${output}")
  endif()
endfunction()

# configure_and_build(OUT_KEY [RECONFIGURE] [-D...]): the key material of the block after an
# optional configuration with the given settings and a build.
function(configure_and_build out_key)
  cmake_parse_arguments(ARG "RECONFIGURE" "" "" ${ARGN})
  if(ARG_RECONFIGURE)
    run_step(${CMAKE_COMMAND} -S ${project} -B ${WORK} -G "${BUILD_GENERATOR}" -DGENERATOR=${GENERATOR}
             ${ARG_UNPARSED_ARGUMENTS})
  endif()
  run_step(${CMAKE_COMMAND} --build ${WORK})
  file(READ ${WORK}/deployment_block.cpp source)
  string(REGEX MATCHALL "0x[0-9a-f][0-9a-f]" bytes "${source}")
  list(SUBLIST bytes 0 16 key)
  string(REPLACE "0x" "" key "${key}")
  string(REPLACE ";" "" key "${key}")
  set(${out_key} ${key} PARENT_SCOPE)
endfunction()

function(expect what)
  if(NOT (${ARGN}))
    message(FATAL_ERROR "${what}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
configure_and_build(first RECONFIGURE)
configure_and_build(built_again)
configure_and_build(configured_again RECONFIGURE)
configure_and_build(given_first RECONFIGURE -DFERNWHEEL_BLOCK_KEY=${given})
configure_and_build(given_again RECONFIGURE)
configure_and_build(random_again RECONFIGURE -DFERNWHEEL_BLOCK_KEY=)
file(REMOVE_RECURSE ${WORK})

message(STATUS "key material: ${first} ${built_again} ${configured_again} ${given_first} ${given_again} ${random_again}")
string(LENGTH "${first}" length)
expect("the block holds no key material" length EQUAL 32)
expect("a build without a new configuration made new key material" first STREQUAL built_again)
expect("configuring again kept the key material" NOT configured_again STREQUAL first)
expect("the given key material was not used" given_first STREQUAL given)
expect("configuring again changed the given key material" given_again STREQUAL given)
expect("without given key material again the block kept old key material"
       NOT random_again STREQUAL given AND NOT random_again STREQUAL configured_again)
