# The deployment block built into the updater: the update server's host name, the root path on it
# and the update list's name, scrambled under key material (app/deployment_block.h).
#
# Settings (cache variables, declared in tools/CMakeLists.txt):
#   FERNWHEEL_UPDATE_HOST  host name (at most 223 bytes)
#   FERNWHEEL_UPDATE_ROOT  root path, empty or beginning with "/" (at most 255 bytes)
#   FERNWHEEL_UPDATE_LIST  update list name below the root (at most 511 bytes)
#   FERNWHEEL_BLOCK_KEY    32 hexadecimal digits of key material for a reproducible block, or
#                          empty: fresh random key material each time the build is configured
#
# Run as a script (cmake -D... -P deployment_block.cmake) it only checks the settings.

function(fernwheel_check_deployment_text name slot_size)
  string(LENGTH "${${name}}" length)
  if(NOT length LESS slot_size)
    math(EXPR longest "${slot_size} - 1")
    message(FATAL_ERROR "${name} is ${length} bytes long; the deployment block holds at most ${longest}.")
  endif()
endfunction()

function(fernwheel_check_deployment_settings)
  fernwheel_check_deployment_text(FERNWHEEL_UPDATE_HOST 224)
  fernwheel_check_deployment_text(FERNWHEEL_UPDATE_ROOT 256)
  fernwheel_check_deployment_text(FERNWHEEL_UPDATE_LIST 512)
  if("${FERNWHEEL_UPDATE_HOST}" STREQUAL "" OR "${FERNWHEEL_UPDATE_LIST}" STREQUAL "")
    message(FATAL_ERROR "FERNWHEEL_UPDATE_HOST and FERNWHEEL_UPDATE_LIST must not be empty.")
  endif()
  if(NOT "${FERNWHEEL_UPDATE_ROOT}" STREQUAL "" AND NOT "${FERNWHEEL_UPDATE_ROOT}" MATCHES "^/")
    message(FATAL_ERROR "FERNWHEEL_UPDATE_ROOT must be empty or begin with \"/\".")
  endif()
  string(LENGTH "${FERNWHEEL_BLOCK_KEY}" key_length)
  if(NOT key_length EQUAL 0 AND (NOT key_length EQUAL 32 OR NOT "${FERNWHEEL_BLOCK_KEY}" MATCHES "^[0-9A-Fa-f]+$"))
    message(FATAL_ERROR "FERNWHEEL_BLOCK_KEY must be empty or exactly 32 hexadecimal digits.")
  endif()
endfunction()

# fernwheel_deployment_block(OUT_SOURCE_VAR): sets OUT_SOURCE_VAR to a source file, made in the
# calling folder's build directory, that defines vnt_deployment_block for the current settings.
function(fernwheel_deployment_block out_source_var)
  set(source ${CMAKE_CURRENT_BINARY_DIR}/deployment_block.cpp)
  set(settings ${CMAKE_CURRENT_BINARY_DIR}/deployment_block.settings)
  # The block is made again when this file changes. Without given key material it changes at each
  # configuration (a new draw marks it), and the generator then takes fresh key material from the
  # system's random generator; with given key material only when a setting changes.
  set(configuration_draw "")
  if("${FERNWHEEL_BLOCK_KEY}" STREQUAL "")
    string(RANDOM LENGTH 32 ALPHABET 0123456789abcdef configuration_draw)
  endif()
  file(CONFIGURE OUTPUT ${settings} @ONLY CONTENT
       "host @FERNWHEEL_UPDATE_HOST@\nroot @FERNWHEEL_UPDATE_ROOT@\nlist @FERNWHEEL_UPDATE_LIST@\nkey @FERNWHEEL_BLOCK_KEY@\ndraw @configuration_draw@\n")
  add_custom_command(
    OUTPUT ${source}
    COMMAND fernwheel-make-deployment-block ${source} "${FERNWHEEL_UPDATE_HOST}" "${FERNWHEEL_UPDATE_ROOT}"
            "${FERNWHEEL_UPDATE_LIST}" ${FERNWHEEL_BLOCK_KEY}
    DEPENDS fernwheel-make-deployment-block ${settings}
    COMMENT "Making the deployment block for ${FERNWHEEL_UPDATE_HOST}"
    VERBATIM)
  set(${out_source_var} ${source} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  fernwheel_check_deployment_settings()
endif()
