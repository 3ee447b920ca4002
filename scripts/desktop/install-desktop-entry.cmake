# Run by "cmake --install": writes the desktop entry where the desktop finds it,
# pointing at the program in the install prefix. PU_DESKTOP_DIR (environment)
# chooses the folder; otherwise the system's applications folder for root and
# the user's own for everyone else.
set(dir "$ENV{PU_DESKTOP_DIR}")
if(NOT dir)
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid STREQUAL "0")
        set(dir "/usr/local/share/applications")
    elseif(DEFINED ENV{XDG_DATA_HOME} AND NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
        set(dir "$ENV{XDG_DATA_HOME}/applications")
    else()
        set(dir "$ENV{HOME}/.local/share/applications")
    endif()
endif()
set(PREFIX "${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${dir}")
configure_file("${PU_DESKTOP_TEMPLATE}" "${dir}/patchupdate.desktop" @ONLY)
message(STATUS "Installing: ${dir}/patchupdate.desktop")
