# The commit the tree is configured from, for pei-emu --version:
#   pei_git_commit(<variable>)
# sets <variable> to the abbreviated commit id of HEAD, or to PEI_GIT_COMMIT
# when that is given (a build from an exported tree: -DPEI_GIT_COMMIT=<id>),
# or to "unknown" outside a git checkout. CMake configures again when HEAD
# moves (a commit, a checkout): the files git keeps HEAD and its branch in are
# inputs of the configure step, so the id never goes stale and a build with
# nothing changed does no work. Only the tool carries the id; the PEIM images
# do not, and stay reproducible.
set(PEI_GIT_COMMIT "" CACHE STRING "Commit id pei-emu --version names (default: HEAD of the checkout)")

function(pei_git_commit OUT_VAR)
  if(PEI_GIT_COMMIT)
    set(${OUT_VAR} "${PEI_GIT_COMMIT}" PARENT_SCOPE)
    return()
  endif()
  find_package(Git QUIET)
  set(_commit unknown)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(_rc EQUAL 0)
      set(_commit "${_out}")
      _pei_git_watch(HEAD)
      execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} RESULT_VARIABLE _rc OUTPUT_VARIABLE _branch
                      ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(_rc EQUAL 0)
        _pei_git_watch("${_branch}")
        _pei_git_watch(packed-refs)
      endif()
    endif()
  endif()
  set(${OUT_VAR} "${_commit}" PARENT_SCOPE)
endfunction()

# Makes the git file that holds NAME (HEAD, a branch, packed-refs) an input
# of the configure step, when it exists.
function(_pei_git_watch NAME)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path "${NAME}"
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _path
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(_path "${_path}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
  if(EXISTS "${_path}")
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_path}")
  endif()
endfunction()
