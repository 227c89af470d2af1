# The public keys whose signatures the updater accepts for a release, built into the program.
#
# Setting (cache variable, declared in app/CMakeLists.txt):
#   FERNWHEEL_RELEASE_KEYS  a list of PEM files, each one P-256 public key as "openssl pkey
#                           -pubout" writes it; a release signed by any one of them is accepted.
#                           Empty: no keys, and the updater checks no signature at all.
#                           A relative path is taken from the top of the source tree.
#
# Each key is read with the openssl command at configure time; a file that cannot be read as a
# public key, or a key that is not P-256, stops the configuration.
#
# Run as a script (cmake -DFERNWHEEL_RELEASE_KEYS=... -DOUTPUT=file.cpp -P release_keys.cmake) it
# checks the keys and writes the source.

# Sets out_var to the key's uncompressed point as hexadecimal digits, or stops with a message.
function(fernwheel_release_key_point path out_var)
  # The DER SubjectPublicKeyInfo of an uncompressed P-256 point, up to the point itself.
  set(p256_prefix "3059301306072a8648ce3d020106082a8648ce3d030107034200")
  find_program(FERNWHEEL_OPENSSL_PROGRAM openssl)
  if(NOT FERNWHEEL_OPENSSL_PROGRAM)
    message(FATAL_ERROR "FERNWHEEL_RELEASE_KEYS needs the openssl command to read the keys; install it first.")
  endif()
  string(MD5 tag "${path}")
  set(der "${FERNWHEEL_RELEASE_KEY_WORK_DIR}/release_key_${tag}.der")
  execute_process(COMMAND ${FERNWHEEL_OPENSSL_PROGRAM} pkey -pubin -in "${path}" -noout
                  RESULT_VARIABLE readable OUTPUT_QUIET ERROR_QUIET)
  if(NOT readable EQUAL 0)
    message(FATAL_ERROR "FERNWHEEL_RELEASE_KEYS: '${path}' cannot be read as a PEM public key "
                        "(make one with: openssl pkey -in PRIVATE.pem -pubout -out PUBLIC.pem).")
  endif()
  execute_process(COMMAND ${FERNWHEEL_OPENSSL_PROGRAM} ec -pubin -in "${path}" -pubout -outform DER
                          -conv_form uncompressed -out "${der}"
                  RESULT_VARIABLE converted OUTPUT_QUIET ERROR_QUIET)
  set(content "")
  if(converted EQUAL 0)
    file(READ "${der}" content HEX)
    file(REMOVE "${der}")
  endif()
  string(LENGTH "${p256_prefix}" prefix_length)
  string(LENGTH "${content}" length)
  if(length GREATER prefix_length)
    string(SUBSTRING "${content}" 0 ${prefix_length} prefix)
    string(SUBSTRING "${content}" ${prefix_length} -1 point)
  endif()
  if(NOT length EQUAL 182 OR NOT prefix STREQUAL p256_prefix)
    message(FATAL_ERROR "FERNWHEEL_RELEASE_KEYS: '${path}' is not a P-256 public key; the updater checks "
                        "ECDSA P-256 signatures only (make a key with: openssl genpkey -algorithm EC "
                        "-pkeyopt ec_paramgen_curve:P-256 -out PRIVATE.pem).")
  endif()
  set(${out_var} ${point} PARENT_SCOPE)
endfunction()

# Writes output, a source that defines vnt_release_keys and vnt_release_key_count
# (app/release_keys.h) for the keys in the list; rewritten only when they change.
function(fernwheel_write_release_keys output)
  get_filename_component(FERNWHEEL_RELEASE_KEY_WORK_DIR "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${FERNWHEEL_RELEASE_KEY_WORK_DIR}")
  set(points "")
  set(count 0)
  foreach(path IN LISTS ARGN)
    get_filename_component(path "${path}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
    fernwheel_release_key_point("${path}" point)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${point}")
    string(APPEND points "    ${bytes}// ${path}\n")
    math(EXPR count "${count} + 1")
  endforeach()
  if(count EQUAL 0)
    set(points "    0, // no keys: the array may not be empty\n")
  endif()
  file(CONFIGURE OUTPUT "${output}" @ONLY CONTENT
       "// Made by tools/release_keys.cmake from FERNWHEEL_RELEASE_KEYS; never edited by hand.
#include \"app/release_keys.h\"

const int32_t vnt_release_key_count = @count@;
const uint8_t vnt_release_keys[] = {
@points@};
")
endfunction()

# fernwheel_release_keys(OUT_SOURCE_VAR key.pem...): sets OUT_SOURCE_VAR to a source made in the
# calling folder's build directory for the given keys (a name of its own for each key list).
function(fernwheel_release_keys out_source_var)
  string(MD5 tag "${ARGN}")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/release_keys_${tag}.cpp)
  fernwheel_write_release_keys(${source} ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  set(${out_source_var} ${source} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  fernwheel_write_release_keys("${OUTPUT}" ${FERNWHEEL_RELEASE_KEYS})
endif()
